#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace qx::audio {

// What `AudioBackend::open_meeting_capture` captures: every process of the
// application with a bundle identifier, or one process.
struct MeetingTarget {
    struct BundleId {
        std::string id;
        friend bool operator==(const BundleId&, const BundleId&) = default;
    };
    struct Pid {
        std::int32_t pid;
        friend bool operator==(const Pid&, const Pid&) = default;
    };

    std::variant<BundleId, Pid> value;

    friend bool operator==(const MeetingTarget&, const MeetingTarget&) = default;
};

}  // namespace qx::audio

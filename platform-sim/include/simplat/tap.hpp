#pragma once

// Process taps and the aggregate devices built over them.
//
// A tap is a mixdown of the audio that some process objects play: stereo (or mono) 32-bit
// float at the tap's rate, which is the default output device's nominal rate (48000 Hz
// without one) unless a test sets it. When the rate changes, listeners of the tap's
// format hear of it. An aggregate device lists taps by UUID; its input stream carries
// the taps' channels, and each of its I/O cycles hears what the tapped processes play
// over that cycle, converted from each process's rate to the device's.
//
//     simplat::TapDescription tap{.processes = {zoom_object}, .uuid = uuid,
//                                 .name = "meeting", .is_private = true,
//                                 .mute = simplat::MuteBehavior::kMutedWhenTapped};
//     simplat::ObjectId tap_id{};
//     world.create_process_tap(tap, &tap_id);
//     simplat::AggregateDescription agg{.name = "Tap", .uid = "tap.1", .is_private = true,
//                                       .taps = {{.uid = uuid, .drift_compensation = true}}};
//     simplat::ObjectId device{};
//     world.create_aggregate_device(agg, &device);   // then an I/O procedure as usual
//
// The tap description property is set with an 8-byte pointer to a TapDescription, which
// the world copies; the tap keeps its UUID whatever the new description says.

#include <cstdint>
#include <string>
#include <vector>

#include "simplat/types.hpp"

namespace simplat {

enum class MuteBehavior : std::uint32_t {
    kUnmuted = 0,
    kMuted = 1,            // the processes' own output is silent while the tap exists
    kMutedWhenTapped = 2,  // silent while an aggregate device over the tap runs I/O
};

struct TapDescription {
    std::vector<ObjectId> processes;  // process objects to mix down
    bool mono = false;                // mono mixdown instead of stereo
    std::string uuid;                 // names the tap for aggregate devices
    std::string name;
    bool is_private = false;
    MuteBehavior mute = MuteBehavior::kUnmuted;
};

struct SubTap {
    std::string uid;                  // the tap's UUID
    bool drift_compensation = false;
};

struct AggregateDescription {
    std::string name;
    std::string uid;                  // must be unique among devices
    bool is_private = false;
    bool is_stacked = false;
    bool tap_auto_start = false;
    std::vector<SubTap> taps;
};

// Tap properties (global scope, main element).
namespace prop {
inline constexpr std::uint32_t kTapFormat = fourcc("tfmt");       // StreamFormat
inline constexpr std::uint32_t kTapDescription = fourcc("tdsc");  // set only: const TapDescription*
inline constexpr std::uint32_t kTapUid = fourcc("tuid");          // StringRef (caller releases)
}  // namespace prop

}  // namespace simplat

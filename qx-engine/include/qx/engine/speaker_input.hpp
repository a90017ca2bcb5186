#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qx/rt/mpsc.hpp"

namespace qx::engine {

// One message to the speaker labeller, sent by the "them" stream task.
struct SpeakerInput {
    // The speech boundary of one item as the provider reported it, with the item id as
    // the stream rewrote it. Times are ms from the start of the current provider session.
    struct Boundary {
        std::optional<std::uint64_t> end_ms;
        std::string item_id;
        std::uint64_t start_ms = 0;
        friend bool operator==(const Boundary&, const Boundary&) = default;
    };
    // A block of meeting audio as it was queued for the provider, mono at 48000 Hz.
    struct Samples {
        std::vector<float> samples;
        friend bool operator==(const Samples&, const Samples&) = default;
    };
    // A provider session opened: later boundary times count from this point of the audio.
    struct Reset {
        friend bool operator==(const Reset&, const Reset&) = default;
    };

    using Variant = std::variant<Boundary, Samples, Reset>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    SpeakerInput(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit from a message

    Variant value;

    friend bool operator==(const SpeakerInput&, const SpeakerInput&) = default;
};

// The "them" stream's way to the speaker labeller: the labeller's unbounded queue and
// its labels-active flag (set while the labeller names the speakers itself, so the
// provider's speaker labels are not passed on).
struct SpeakerLink {
    rt::MpscSender<SpeakerInput> sender;
    std::shared_ptr<std::atomic<bool>> labels_active = std::make_shared<std::atomic<bool>>(false);

    // Sends without waiting; a labeller that has ended drops the message.
    void send(SpeakerInput message) { (void)sender.try_send(std::move(message)); }
};

}  // namespace qx::engine

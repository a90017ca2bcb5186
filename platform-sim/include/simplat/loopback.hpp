#pragma once

// A loopback device pair: a hidden output (the feed) whose played samples come back as
// the input of a second device (the microphone), frame for frame on one timeline of
// 48000 Hz mono samples. A backend keeps the samples between the two: by default a ring
// of the world's own; a test may hand in another, such as the real audio-server plug-in
// loaded in its test host.
//
//     simplat::LoopbackPair pair = world.add_loopback_pair({});
//     // play into pair.feed with an I/O procedure; a process recording pair.mic hears it
//
// Both devices run at 48000 Hz with one channel. Their cycles call the backend on the
// world's I/O thread, one call at a time.

#include <cstdint>
#include <memory>
#include <string>

#include "simplat/types.hpp"

namespace simplat {

class LoopbackBackend {
public:
    virtual ~LoopbackBackend() = default;
    // Keeps `frames` mono samples for the times [sample_time, sample_time + frames).
    virtual void write(std::int64_t sample_time, const float* samples, std::uint32_t frames) = 0;
    // Fills `frames` mono samples for the times [sample_time, sample_time + frames);
    // times never written are silent.
    virtual void read(std::int64_t sample_time, float* samples, std::uint32_t frames) = 0;
};

struct LoopbackPairSpec {
    std::string feed_uid = "io.orvandelle.desktop.feed";
    std::string feed_name = "Orvandelle Feed";
    std::string mic_uid = "io.orvandelle.desktop.virtualmic";
    std::string mic_name = "Orvandelle Microphone";
    std::shared_ptr<LoopbackBackend> backend;  // null: the world's own ring
};

struct LoopbackPair {
    ObjectId feed = kNoObject;
    ObjectId mic = kNoObject;
};

}  // namespace simplat

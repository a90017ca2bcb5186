#pragma once

// Turns what a device or engine node delivers (32-bit float buffers, interleaved or not,
// any channel count and rate) into the application's stream: mono 48000 Hz, stamped with
// the host time of its first frame in nanoseconds, handed to the capture callback.
//
//     auto capture = std::make_shared<qxak::CaptureProcessor>(false, callback, 44100.0);
//     capture->ingest(*input, input_time);   // in the I/O procedure, real-time thread
//
// Work goes in chunks of at most 4096 frames: each chunk is mixed down to mono (the plain
// average of all channels, or channel 0 of the first buffer), converted when the source is
// not within 0.5 Hz of 48000, and delivered with the host time of its first source frame.
// The callback runs synchronously on the calling thread; the samples are valid during the
// call only. A conversion that yields nothing makes no call.

#include <cstdint>
#include <optional>
#include <vector>

#include "qxak/audio_buffers.hpp"
#include "qxak/resampler.hpp"

namespace qxak {

class CaptureProcessor {
public:
    // Throws QXAKError -8 "capture sample rate is <rate>" for a rate that is not positive,
    // or the resampler's error.
    CaptureProcessor(bool first_channel_only, CaptureCallback callback, double source_rate);
    CaptureProcessor(const CaptureProcessor&) = delete;
    CaptureProcessor& operator=(const CaptureProcessor&) = delete;

    // Uses the time stamp's host time when it is valid and nonzero, else the host clock now.
    void ingest(const simplat::BufferList& list, const simplat::TimeStamp* time);
    // Processes `list`, whose first frame was at `host_time_ns`.
    void process(const simplat::BufferList& list, std::uint64_t host_time_ns);

    [[nodiscard]] double source_rate() const { return source_rate_; }
    [[nodiscard]] bool converts() const { return resampler_.has_value(); }
    [[nodiscard]] const PushResampler* resampler() const { return resampler_ ? &*resampler_ : nullptr; }

private:
    double source_rate_;
    CaptureCallback callback_;
    bool first_channel_only_;
    HostClock clock_;
    std::vector<float> mono_;
    std::optional<PushResampler> resampler_;
};

// An I/O procedure whose client is a CaptureProcessor: hands it the device's input.
simplat::Status capture_io_proc(simplat::ObjectId device, const simplat::TimeStamp* now,
                                const simplat::BufferList* input, const simplat::TimeStamp* input_time,
                                simplat::BufferList* output, const simplat::TimeStamp* output_time, void* client);

}  // namespace qxak

/*
 * Gives the tests audio input they can damage on purpose, by changing a buffer's size or data
 * pointer, and records what the code under test delivers.
 */
#pragma once

// Buffer lists over owned sample storage, and a capture callback that keeps every call.

#include <cstdint>
#include <vector>

#include "qxak/audio_buffers.hpp"

namespace qxak::testing {

class Buffers {
public:
    // One buffer per entry of `channels`, each holding `frames` interleaved frames.
    Buffers(std::vector<std::uint32_t> channels, std::uint32_t frames) {
        for (const std::uint32_t c : channels) {
            // A buffer declared with 0 channels still gets one float per frame, so it has data
            // while its channel count stays 0.
            storage_.emplace_back(static_cast<std::size_t>(frames) * (c == 0 ? 1 : c), 0.0f);
        }
        for (std::size_t i = 0; i < channels.size(); ++i) {
            buffers_.push_back({channels[i], static_cast<std::uint32_t>(storage_[i].size() * 4), storage_[i].data()});
        }
    }

    // Change values only: resizing the vector could leave the data pointer in buffers_ stale.
    std::vector<float>& samples(std::size_t buffer) { return storage_[buffer]; }
    simplat::Buffer& buffer(std::size_t i) { return buffers_[i]; }
    // Points into this object, which must outlive the list.
    simplat::BufferList list() { return {static_cast<std::uint32_t>(buffers_.size()), buffers_.data()}; }

private:
    std::vector<std::vector<float>> storage_;
    std::vector<simplat::Buffer> buffers_;
};

struct CaptureCall {
    std::vector<float> samples;
    std::uint64_t host_time_ns = 0;
};

struct CaptureLog {
    std::vector<CaptureCall> calls;

    // The samples are copied, so the log stays valid when the caller reuses its buffer.
    static void record(void* context, const float* samples, std::uint32_t frames, std::uint64_t host_time_ns) {
        static_cast<CaptureLog*>(context)->calls.push_back({{samples, samples + frames}, host_time_ns});
    }
    // Holds the address of this log, so the log must stay in place while the callback is in use.
    CaptureCallback callback() { return {&record, this}; }

    // The recorded samples are mono, so their number is the number of frames.
    std::size_t frames() const {
        std::size_t total = 0;
        for (const CaptureCall& call : calls) {
            total += call.samples.size();
        }
        return total;
    }
};

}  // namespace qxak::testing

/*
 * Basic arithmetic on buffer lists and host time. Frame counting, fan-out and silencing walk a
 * list the same way and skip buffers without memory, so a partly filled list needs no special
 * case. Samples are taken to be Float32, which is_float32_pcm lets a caller check first. Host
 * ticks become nanoseconds through a timebase that is read once and kept in a HostClock value.
 */
#include "qxak/audio_buffers.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "simplat/host_clock.hpp"

namespace qxak {

bool is_float32_pcm(const simplat::StreamFormat& format) {
    return format.format_id == simplat::kFormatLinearPcm && (format.format_flags & simplat::format_flag::kFloat) != 0 &&
           format.bits_per_channel == 32;
}

bool is_canonical_rate(double rate) { return std::fabs(rate - kCanonicalRate) < kRateTolerance; }

HostClock HostClock::read() {
    HostTimebase base{1, 1};
    // base starts at 1/1, so a call that leaves it untouched makes one tick count as one
    // nanosecond. The max below keeps a zero denominator out of to_ns.
    mach_timebase_info(&base);
    return HostClock{std::max<std::uint64_t>(base.numer, 1), std::max<std::uint64_t>(base.denom, 1)};
}

std::uint64_t HostClock::to_ns(std::uint64_t ticks) const {
    if (numer == denom) {
        return ticks;
    }
    // The product can pass 64 bits long before the quotient does, hence the wide type. With a
    // 125/3 timebase, 24 ticks give 3000 / 3 = 1000 ns.
    const unsigned __int128 ns = static_cast<unsigned __int128>(ticks) * numer / denom;
    if (ns > std::numeric_limits<std::uint64_t>::max()) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(ns);
}

std::uint32_t frame_count(const simplat::BufferList& list) {
    bool any = false;
    std::uint32_t smallest = 0;
    for (std::uint32_t b = 0; b < list.count; ++b) {
        const simplat::Buffer& buffer = list.buffers[b];
        if (buffer.data == nullptr) {
            continue;
        }
        const std::uint32_t channels = std::max<std::uint32_t>(buffer.channels, 1);
        // The shortest buffer decides, so that many frames can be read from each buffer that has
        // data: 4096 bytes hold 1024 mono frames but only 512 stereo ones.
        const auto frames = static_cast<std::uint32_t>(buffer.bytes / (4ull * channels));
        smallest = any ? std::min(smallest, frames) : frames;
        any = true;
    }
    return smallest;
}

void fan_out(const float* mono, std::uint32_t frames, simplat::BufferList& list, std::uint32_t frame_offset) {
    for (std::uint32_t b = 0; b < list.count; ++b) {
        simplat::Buffer& buffer = list.buffers[b];
        if (buffer.data == nullptr) {
            continue;
        }
        auto* data = static_cast<float*>(buffer.data);
        if (buffer.channels > 1) {
            const std::uint32_t channels = buffer.channels;
            // mono must not overlap an interleaved target: with two channels, writing frame 0
            // already covers the place of the second sample.
            for (std::uint32_t i = 0; i < frames; ++i) {
                float* frame = data + static_cast<std::size_t>(frame_offset + i) * channels;
                std::fill(frame, frame + channels, mono[i]);
            }
        } else if (data + frame_offset != mono) {
            std::memmove(data + frame_offset, mono, static_cast<std::size_t>(frames) * sizeof(float));
        }
    }
}

void silence(simplat::BufferList& list) {
    for (std::uint32_t b = 0; b < list.count; ++b) {
        if (list.buffers[b].data != nullptr) {
            std::memset(list.buffers[b].data, 0, list.buffers[b].bytes);
        }
    }
}

}  // namespace qxak

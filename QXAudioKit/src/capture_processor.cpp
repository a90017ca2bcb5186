/*
 * Turns the buffers of an input cycle into mono 48 kHz chunks and hands each one, with its host
 * time in nanoseconds, to the capture callback. The I/O procedure passes its cycle to ingest,
 * which settles the time stamp, and process then mixes, converts and delivers on the same thread
 * before returning. All chunks share one mono buffer and, for other source rates, one resampler
 * whose history runs on from chunk to chunk, so cycles must arrive in order and from one thread at
 * a time.
 */
#include "qxak/capture_processor.hpp"

#include <algorithm>

#include "qxak/error.hpp"
#include "simplat/host_clock.hpp"

namespace qxak {

CaptureProcessor::CaptureProcessor(bool first_channel_only, CaptureCallback callback, double source_rate)
    : source_rate_(source_rate),
      callback_(callback),
      first_channel_only_(first_channel_only),
      clock_(HostClock::read()) {
    // Written as a negation so that NaN is refused along with zero and negative rates; the rate is
    // a divisor later on.
    if (!(source_rate > 0)) {
        throw QXAKError(QXAK_E_FORMAT, "capture sample rate is " + rate_text(source_rate));
    }
    // Allocated here at full chunk size, so process can reuse it without allocating.
    mono_.assign(kChunkFrames, 0.0f);
    if (!is_canonical_rate(source_rate)) {
        resampler_.emplace(kChunkFrames, source_rate, kCanonicalRate);
    }
}

void CaptureProcessor::ingest(const simplat::BufferList& list, const simplat::TimeStamp* time) {
    std::uint64_t ticks = 0;
    // A stamp counts only when it is flagged valid and is not zero. Otherwise the current host
    // time is used, which is the time of delivery and not of the first sample.
    if (time != nullptr && (time->flags & simplat::time_flag::kHostTimeValid) != 0 && time->host_time != 0) {
        ticks = time->host_time;
    } else {
        ticks = mach_absolute_time();
    }
    process(list, clock_.to_ns(ticks));
}

void CaptureProcessor::process(const simplat::BufferList& list, std::uint64_t host_time_ns) {
    const std::uint32_t n = frame_count(list);
    float* mono = mono_.data();
    // A cycle may hold more frames than mono_ does, so it is worked off in pieces of at most
    // kChunkFrames. The last piece is the remainder, and an empty list makes no callback.
    for (std::uint32_t offset = 0; offset < n; offset += kChunkFrames) {
        const std::uint32_t d = std::min(n - offset, kChunkFrames);
        std::fill(mono, mono + d, 0.0f);
        if (first_channel_only_) {
            for (std::uint32_t b = 0; b < list.count; ++b) {
                const simplat::Buffer& buffer = list.buffers[b];
                if (buffer.data == nullptr) {
                    continue;
                }
                const std::size_t c = std::max<std::uint32_t>(buffer.channels, 1);
                const auto* data = static_cast<const float*>(buffer.data);
                for (std::uint32_t i = 0; i < d; ++i) {
                    mono[i] = data[(offset + i) * c];
                }
                // Only the first buffer with data counts. Without the break a later buffer would
                // overwrite its samples.
                break;
            }
        } else {
            std::uint32_t total = 0;
            for (std::uint32_t b = 0; b < list.count; ++b) {
                const simplat::Buffer& buffer = list.buffers[b];
                if (buffer.data == nullptr) {
                    continue;
                }
                const std::uint32_t c = std::max<std::uint32_t>(buffer.channels, 1);
                const auto* data = static_cast<const float*>(buffer.data);
                for (std::uint32_t k = 0; k < c; ++k) {
                    for (std::uint32_t i = 0; i < d; ++i) {
                        mono[i] += data[static_cast<std::size_t>(offset + i) * c + k];
                    }
                }
                total += c;
            }
            // The sum becomes an average over the channels of all buffers with data, which keeps
            // full-scale input within full scale: a stereo buffer plus a mono one is scaled by
            // 1/3.
            if (total > 1) {
                const float scale = 1.0f / static_cast<float>(total);
                for (std::uint32_t i = 0; i < d; ++i) {
                    mono[i] *= scale;
                }
            }
        }
        // Moves the stamp to the first frame of this chunk, counted at the source rate: 480 frames
        // at 48000 Hz are 10,000,000 ns.
        const auto shift = static_cast<std::uint64_t>(static_cast<double>(offset) * 1e9 / source_rate_);
        const std::uint64_t t = host_time_ns + shift;  // wraps
        if (resampler_) {
            const std::uint32_t m = resampler_->process(mono, d);
            // The converter may keep a whole chunk as history and yield nothing, in which case
            // there is no callback. What does come out carries the time of the input chunk just
            // pushed.
            if (m > 0) {
                callback_.function(callback_.context, resampler_->output(), m, t);
            }
        } else {
            // The pointer is good only during the call, as the next chunk is mixed into the same
            // memory.
            callback_.function(callback_.context, mono, d, t);
        }
    }
}

// Input side only: the output list is ignored, and a cycle without client or input is passed over
// with kOk.
simplat::Status capture_io_proc(simplat::ObjectId, const simplat::TimeStamp*, const simplat::BufferList* input,
                                const simplat::TimeStamp* input_time, simplat::BufferList*, const simplat::TimeStamp*,
                                void* client) {
    if (client != nullptr && input != nullptr) {
        static_cast<CaptureProcessor*>(client)->ingest(*input, input_time);
    }
    return simplat::Status::kOk;
}

}  // namespace qxak

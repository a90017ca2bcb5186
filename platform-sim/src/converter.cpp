/*
 * Converts 32-bit float audio between formats in a pull loop: fill serves frames from pending_
 * and, once those are used up, calls the caller's input procedure for more. take_input maps
 * incoming channels to the destination's count first, so pending_ and the soxr resampler both work
 * in interleaved destination channels, and write_output spreads the result over the caller's
 * buffers. With equal rates there is no resampler and pending frames are copied straight out.
 * restart builds the resampler and clears the stream state, so it has to run before the first fill
 * when the rates differ.
 */
#include "simplat/converter.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core.hpp"

namespace simplat {

namespace {

bool non_interleaved(const StreamFormat& f) { return (f.format_flags & format_flag::kNonInterleaved) != 0; }

// Buffers a list of this format has, and channels in each.
std::uint32_t buffer_count(const StreamFormat& f) { return non_interleaved(f) ? f.channels_per_frame : 1; }
std::uint32_t channels_per_buffer(const StreamFormat& f) { return non_interleaved(f) ? 1 : f.channels_per_frame; }

// Frames that every buffer of `list` can hold (or holds) in format `f`; 0 when a buffer
// is missing or has no data.
std::uint32_t frames_in(const BufferList& list, const StreamFormat& f) {
    // Checked before any buffer is read, because a list with fewer buffers than the format needs
    // would be read past its end.
    if (list.buffers == nullptr || list.count < buffer_count(f)) {
        return 0;
    }
    const std::uint32_t bytes_per_frame = 4 * channels_per_buffer(f);
    std::uint32_t frames = UINT32_MAX;
    for (std::uint32_t b = 0; b < buffer_count(f); ++b) {
        const Buffer& buffer = list.buffers[b];
        // Once a null buffer makes this 0, the minimum keeps it 0 for the rest. Two mono buffers
        // of 2048 and 1024 bytes hold 512 and 256 frames, so the answer is 256.
        frames = buffer.data == nullptr ? 0 : std::min(frames, buffer.bytes / bytes_per_frame);
    }
    return frames;
}

// Each quality constant is the lower edge of a band, so a value between two constants takes the
// recipe of the lower one.
unsigned long recipe_for(std::uint32_t q) {
    if (q < quality::kLow) {
        return SOXR_QQ;
    }
    if (q < quality::kMedium) {
        return SOXR_LQ;
    }
    if (q < quality::kHigh) {
        return SOXR_MQ;
    }
    return q < quality::kMax ? SOXR_HQ : SOXR_VHQ;
}

}  // namespace

// Sizes the input list once, with one slot per source buffer; the resampler is left to restart,
// which can report failure.
Converter::Converter(std::shared_ptr<detail::Core> core, const StreamFormat& from, const StreamFormat& to)
    : core_(std::move(core)), from_(from), to_(to), input_buffers_(buffer_count(from)) {}

Converter::~Converter() { soxr_delete(resampler_); }

// Throws away input not yet converted, the resampler's filter history and the end-of-stream mark,
// so the next fill begins a new stream.
Status Converter::restart() {
    soxr_delete(resampler_);
    resampler_ = nullptr;
    pending_.clear();
    pending_at_ = 0;
    ended_ = false;
    if (from_.sample_rate == to_.sample_rate) {
        return Status::kOk;
    }
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(recipe_for(quality_), 0);
    soxr_error_t error = nullptr;
    // Uses the destination's channel count because channels are mapped before resampling.
    resampler_ = soxr_create(from_.sample_rate, to_.sample_rate, to_.channels_per_frame, &error, &io, &q, nullptr);
    return error == nullptr && resampler_ != nullptr ? Status::kOk : Status::kUnspecified;
}

// A new quality needs a new resampler, so setting it in mid-stream drops pending input through
// restart. Values above the maximum are lowered to it, not refused.
Status Converter::set_property(std::uint32_t selector, std::uint32_t size, const void* data) {
    if (selector != converter_prop::kQuality) {
        return Status::kUnknownProperty;
    }
    if (size != sizeof(std::uint32_t) || data == nullptr) {
        return Status::kBadPropertySize;
    }
    std::uint32_t q = 0;
    std::memcpy(&q, data, sizeof q);
    quality_ = std::min(q, quality::kMax);
    return restart();
}

// The caller passes the room it has in io_size and gets back the bytes written; on an error
// neither is touched.
Status Converter::get_property(std::uint32_t selector, std::uint32_t* io_size, void* data) const {
    if (selector != converter_prop::kQuality) {
        return Status::kUnknownProperty;
    }
    if (io_size == nullptr || data == nullptr || *io_size < sizeof(std::uint32_t)) {
        return Status::kBadPropertySize;
    }
    std::memcpy(data, &quality_, sizeof quality_);
    *io_size = sizeof quality_;
    return Status::kOk;
}

// Appends frames to pending_ in destination channels. Many to one is averaged, so 0.2 and 0.6 give
// 0.4; one to many is repeated; otherwise channels are copied by index and extra source channels
// are dropped.
void Converter::take_input(const BufferList& data, std::uint32_t frames) {
    const std::uint32_t in_ch = from_.channels_per_frame;
    const std::uint32_t out_ch = to_.channels_per_frame;
    const bool split = non_interleaved(from_);
    auto sample = [&](std::uint32_t frame, std::uint32_t channel) {
        const auto* buffer = static_cast<const float*>(data.buffers[split ? channel : 0].data);
        return split ? buffer[frame] : buffer[static_cast<std::size_t>(frame) * in_ch + channel];
    };
    const std::size_t base = pending_.size();
    // The zero fill matters: destination channels beyond the source's are not written below and
    // stay silent.
    pending_.resize(base + static_cast<std::size_t>(frames) * out_ch, 0.0f);
    float* out = pending_.data() + base;
    for (std::uint32_t f = 0; f < frames; ++f, out += out_ch) {
        if (out_ch == 1 && in_ch > 1) {
            float sum = 0;
            for (std::uint32_t c = 0; c < in_ch; ++c) {
                sum += sample(f, c);
            }
            out[0] = sum / static_cast<float>(in_ch);
        } else if (in_ch == 1) {
            std::fill(out, out + out_ch, sample(f, 0));
        } else {
            for (std::uint32_t c = 0; c < std::min(in_ch, out_ch); ++c) {
                out[c] = sample(f, c);
            }
        }
    }
}

// Writes at frame offset `at`, which in an interleaved buffer is sample at * ch: frame 100 of a
// stereo buffer is sample 200. There is no bounds check here; fill keeps at + frames within what
// frames_in measured.
std::uint32_t Converter::write_output(const float* interleaved, std::uint32_t frames, BufferList* output,
                                      std::uint32_t at) {
    const std::uint32_t ch = to_.channels_per_frame;
    if (frames == 0) {
        return 0;
    }
    if (non_interleaved(to_)) {
        for (std::uint32_t c = 0; c < ch; ++c) {
            auto* buffer = static_cast<float*>(output->buffers[c].data) + at;
            for (std::uint32_t f = 0; f < frames; ++f) {
                buffer[f] = interleaved[static_cast<std::size_t>(f) * ch + c];
            }
        }
    } else {
        std::memcpy(static_cast<float*>(output->buffers[0].data) + static_cast<std::size_t>(at) * ch, interleaved,
                    static_cast<std::size_t>(frames) * ch * sizeof(float));
    }
    return frames;
}

// Returns the frames made in io_frames together with the status, so an input error after some
// output still reports those frames. The input procedure's error does not end the stream, and a
// later fill asks it again.
Status Converter::fill(ConverterInputProc input, void* user, std::uint32_t* io_frames, BufferList* output) {
    if (io_frames == nullptr || output == nullptr || input == nullptr) {
        return Status::kIllegalOperation;
    }
    const std::uint32_t want = std::min(*io_frames, frames_in(*output, to_));
    *io_frames = 0;
    {
        // The lock covers just the fault check, so the input procedure runs without it.
        std::lock_guard lock(core_->mutex);
        if (const Status s = core_->take_fault(Call::kConvert, std::nullopt); s != Status::kOk) {
            return s;
        }
    }
    const std::uint32_t ch = to_.channels_per_frame;
    std::uint32_t produced = 0;
    Status result = Status::kOk;
    while (produced < want) {
        // First whatever the input taken so far yields.
        const std::size_t avail = (pending_.size() / ch) - pending_at_;
        const float* in = pending_.data() + pending_at_ * ch;
        if (resampler_ == nullptr) {
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(avail, want - produced));
            produced += write_output(in, n, output, produced);
            pending_at_ += n;
            if (n > 0) {
                continue;
            }
        } else {
            // While the stream is open but nothing is pending, soxr gets this address with length
            // 0, since a null pointer would tell it that input has ended.
            static const float kNoInput = 0;
            std::size_t used = 0;
            std::size_t made = 0;
            scratch_.resize(static_cast<std::size_t>(want - produced) * ch);
            // A null input flushes the resampler once the stream has ended.
            const float* feed = avail > 0 ? in : (ended_ ? nullptr : &kNoInput);
            soxr_process(resampler_, feed, avail, &used, scratch_.data(), want - produced, &made);
            pending_at_ += used;
            produced += write_output(scratch_.data(), static_cast<std::uint32_t>(made), output, produced);
            // Input taken without output is still progress, because the filter may need more
            // frames before it yields any.
            if (made > 0 || used > 0) {
                continue;
            }
            if (avail > 0) {
                break;  // the resampler takes nothing more now
            }
        }
        // Reached with nothing left to copy or flush. The mark stays set, so later fills return 0
        // frames until restart.
        if (ended_) {
            break;
        }
        // Then more input.
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_at_ * ch));
        pending_at_ = 0;
        // Rounded up so that one request usually suffices: 512 frames at 48000 Hz from 44100 Hz
        // need 470.4, so 471 are asked for.
        const double ask = std::ceil(static_cast<double>(want - produced) * from_.sample_rate / to_.sample_rate);
        std::uint32_t given = static_cast<std::uint32_t>(std::max(1.0, ask));
        std::fill(input_buffers_.begin(), input_buffers_.end(), Buffer{});
        BufferList list{static_cast<std::uint32_t>(input_buffers_.size()), input_buffers_.data()};
        const Status status = input(&given, &list, user);
        if (status != Status::kOk) {
            result = status;
            break;
        }
        // Zero frames with an ok status means end of stream; the loop goes round once more to
        // flush the resampler.
        if (given == 0) {
            ended_ = true;
            continue;
        }
        // Trusts the buffers over the count, so a procedure that claims more frames than it
        // supplied is cut to what is there.
        const std::uint32_t frames = std::min(given, frames_in(list, from_));
        if (frames == 0) {
            result = Status::kIllegalOperation;  // frames promised without samples
            break;
        }
        take_input(list, frames);
    }
    *io_frames = produced;
    return result;
}

}  // namespace simplat

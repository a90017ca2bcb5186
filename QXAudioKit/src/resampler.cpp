/*
 * Converts mono float audio between two sample rates in two directions. The push side is handed
 * input and returns what the converter could make of it; the pull side is asked for output and
 * calls a render callback for the input it needs. Both allocate their buffers in the constructor
 * and pass a State object through the converter to a static input callback, which is how the
 * converter reaches the samples.
 */
#include "qxak/resampler.hpp"

#include <algorithm>
#include <cmath>

#include "qxak/error.hpp"
#include "qxak/platform.hpp"

namespace qxak {

namespace {

constexpr const char* kArrow = " \u2192 ";

bool positive(double rate) { return rate > 0; }  // false for NaN

// Frames needed on the other side of a conversion, rounded up, plus headroom. 4096 frames from
// 44100 to 48000 Hz come to 4458.2, so 4459 and the headroom.
std::uint32_t capacity(std::uint32_t frames, double to_rate, double from_rate) {
    return static_cast<std::uint32_t>(std::ceil(frames * to_rate / from_rate)) + kConverterHeadroom;
}

// A mono converter between two rates at high quality; `call` names it in the error.
std::unique_ptr<simplat::Converter> make_converter(double from, double to, const std::string& call) {
    std::unique_ptr<simplat::Converter> converter;
    const simplat::Status status = platform().new_converter(simplat::float32_format(from, 1, false),
                                                            simplat::float32_format(to, 1, false), &converter);
    if (status != simplat::Status::kOk) {
        throw os_call_error(call, simplat::code(status));
    }
    // A success status without a converter counts as a failure too, so callers can use the result
    // unchecked.
    if (!converter) {
        throw os_call_error("AudioConverterNew", -1);
    }
    // The result of setting the quality is ignored: a converter that refuses it is still used.
    const std::uint32_t quality = kConverterQuality;
    (void)converter->set_property(simplat::converter_prop::kQuality, sizeof quality, &quality);
    return converter;
}

}  // namespace

PushResampler::PushResampler(std::uint32_t max_input_frames, double input_rate, double output_rate)
    : input_rate_(input_rate), output_rate_(output_rate), max_input_frames_(max_input_frames) {
    // Checked before the capacity is worked out, which divides by the input rate.
    if (max_input_frames == 0 || !positive(input_rate) || !positive(output_rate)) {
        throw QXAKError(QXAK_E_ARGUMENT,
                        "invalid resampler rates " + rate_text(input_rate) + kArrow + rate_text(output_rate));
    }
    converter_ = make_converter(input_rate, output_rate,
                                "AudioConverterNew(" + rate_text(input_rate) + kArrow + rate_text(output_rate) + ")");
    output_capacity_ = capacity(max_input_frames, output_rate, input_rate);
    output_.assign(output_capacity_, 0.0f);
    state_ = std::make_unique<State>();
}

// Called by the converter during fill, possibly more than once. The first call hands over the
// whole chunk, the next finds the state empty and answers kNoMoreData.
simplat::Status PushResampler::input_proc(std::uint32_t* io_frames, simplat::BufferList* data, void* user) {
    auto* state = static_cast<State*>(user);
    if (state->data == nullptr || state->frames == 0 || data->count < 1) {
        *io_frames = 0;
        return static_cast<simplat::Status>(kNoMoreData);
    }
    // Everything at once: the converter keeps what it cannot use yet.
    data->buffers[0] = simplat::Buffer{1, state->frames * 4, const_cast<float*>(state->data)};
    *io_frames = state->frames;
    // Marks the chunk as consumed; otherwise the same samples would be supplied again.
    state->data = nullptr;
    state->frames = 0;
    return simplat::Status::kOk;
}

// Returns the number of frames now in output_, which the next call overwrites. At most
// max_input_frames_ of the input is used, so longer input has to be split by the caller. Zero
// means no input, a failed conversion or nothing produced yet.
std::uint32_t PushResampler::process(const float* samples, std::uint32_t count) {
    if (count < 1) {
        return 0;
    }
    *state_ = State{samples, std::min(count, max_input_frames_)};
    simplat::Buffer buffer{1, output_capacity_ * 4, output_.data()};
    simplat::BufferList list{1, &buffer};
    // Room on the way in, frames produced on the way out.
    std::uint32_t frames = output_capacity_;
    const simplat::Status status = converter_->fill(&input_proc, state_.get(), &frames, &list);
    *state_ = State{};
    // Running out of input is the normal end of a push, so kNoMoreData still delivers the frames
    // made so far.
    if (status != simplat::Status::kOk && simplat::code(status) != kNoMoreData) {
        return 0;
    }
    return frames;
}

PullResampler::PullResampler(std::uint32_t max_output_frames, RenderCallback render, double output_rate)
    : output_rate_(output_rate) {
    if (max_output_frames == 0 || !positive(output_rate)) {
        throw QXAKError(QXAK_E_ARGUMENT, "invalid output rate " + rate_text(output_rate));
    }
    converter_ =
        make_converter(kCanonicalRate, output_rate, "AudioConverterNew(48000" + std::string(kArrow) + rate_text(output_rate) + ")");
    state_ = std::make_unique<State>();
    state_->render = render;
    // The scratch buffer holds input, so the rates are swapped compared with the push side: it is
    // sized for the 48 kHz frames that the largest output request consumes.
    state_->scratch_capacity = capacity(max_output_frames, kCanonicalRate, output_rate);
    state_->scratch.assign(state_->scratch_capacity, 0.0f);
}

simplat::Status PullResampler::input_proc(std::uint32_t* io_frames, simplat::BufferList* data, void* user) {
    auto* state = static_cast<State*>(user);
    if (state == nullptr || data->count < 1) {
        *io_frames = 0;
        return static_cast<simplat::Status>(kNoMoreData);
    }
    // Never more than the scratch buffer holds and never zero, so a success status always comes
    // with at least one frame.
    const std::uint32_t k = std::max<std::uint32_t>(std::min(*io_frames, state->scratch_capacity), 1);
    float* scratch = state->scratch.data();
    const std::uint32_t wrote = state->render.function(state->render.context, scratch, k);
    // A short render is padded with silence. If 512 frames are wanted and 500 are written, the
    // last 12 become zero and the converter still gets 512.
    if (wrote < k) {
        std::fill(scratch + wrote, scratch + k, 0.0f);
    }
    data->buffers[0] = simplat::Buffer{1, k * 4, scratch};
    *io_frames = k;
    return simplat::Status::kOk;
}

// `out` must have room for `frames` floats; `made` receives the number actually produced.
simplat::Status PullResampler::fill(float* out, std::uint32_t frames, std::uint32_t* made) {
    simplat::Buffer buffer{1, frames * 4, out};
    simplat::BufferList list{1, &buffer};
    *made = frames;
    return converter_->fill(&input_proc, state_.get(), made, &list);
}

}  // namespace qxak

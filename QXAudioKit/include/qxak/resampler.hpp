#pragma once

// The two sample-rate converters of the kit, both mono 32-bit float over the platform's
// audio converter at high quality.
//
// PushResampler (capture): the caller pushes up to maxInputFrames samples and gets back
// what the converter made of them at the output rate. The converter keeps history between
// calls, so output lags input and the frames out per call vary around
// count * outputRate / inputRate (none at all for the first calls).
//
// PullResampler (playback): the converter pulls 48000 Hz input from the render callback
// whenever the renderer asks it for output; a callback that gives less is padded with
// silence, so the converter is always fed.
//
// Construction allocates everything; process() and the input procedures do not allocate
// or lock. One thread drives a converter at a time.

#include <cstdint>
#include <memory>
#include <vector>

#include "qxak/audio_buffers.hpp"
#include "simplat/converter.hpp"

namespace qxak {

class PushResampler {
public:
    // Throws QXAKError: -1 for a rate or frame count that is not positive, -7 when the
    // converter cannot be made.
    PushResampler(std::uint32_t max_input_frames, double input_rate, double output_rate);
    PushResampler(const PushResampler&) = delete;
    PushResampler& operator=(const PushResampler&) = delete;

    // Converts `count` samples (at most maxInputFrames are taken); returns the frames now
    // in output(), 0 when nothing came out or the conversion failed.
    std::uint32_t process(const float* samples, std::uint32_t count);

    [[nodiscard]] const float* output() const { return output_.data(); }
    // ceil(maxInputFrames * outputRate / inputRate) + headroom, in frames.
    [[nodiscard]] std::uint32_t output_capacity() const { return output_capacity_; }
    [[nodiscard]] double input_rate() const { return input_rate_; }
    [[nodiscard]] double output_rate() const { return output_rate_; }

private:
    struct State {
        const float* data = nullptr;  // samples still to hand to the converter
        std::uint32_t frames = 0;
    };
    static simplat::Status input_proc(std::uint32_t* io_frames, simplat::BufferList* data, void* user);

    double input_rate_;
    double output_rate_;
    std::uint32_t max_input_frames_;
    std::uint32_t output_capacity_ = 0;
    std::vector<float> output_;
    std::unique_ptr<simplat::Converter> converter_;
    std::unique_ptr<State> state_;
};

class PullResampler {
public:
    // Throws QXAKError: -1 "invalid output rate" for a rate or frame count that is not
    // positive, -7 when the converter cannot be made.
    PullResampler(std::uint32_t max_output_frames, RenderCallback render, double output_rate);
    PullResampler(const PullResampler&) = delete;
    PullResampler& operator=(const PullResampler&) = delete;

    // Fills `out` with `frames` samples at the output rate; returns the converter's
    // status and sets *made to the frames it wrote.
    simplat::Status fill(float* out, std::uint32_t frames, std::uint32_t* made);

    // ceil(maxOutputFrames * 48000 / outputRate) + headroom, in frames.
    [[nodiscard]] std::uint32_t scratch_capacity() const { return state_->scratch_capacity; }
    [[nodiscard]] double output_rate() const { return output_rate_; }

private:
    struct State {
        RenderCallback render;
        std::vector<float> scratch;
        std::uint32_t scratch_capacity = 0;
    };
    static simplat::Status input_proc(std::uint32_t* io_frames, simplat::BufferList* data, void* user);

    double output_rate_;
    std::unique_ptr<simplat::Converter> converter_;
    std::unique_ptr<State> state_;
};

}  // namespace qxak

#pragma once

// The audio converter of the simulated platform: 32-bit float linear PCM from one rate
// and channel count to another, pulling its input through a callback as the platform's
// converter does. Rates are converted by libsoxr; channels are mapped before that (many
// to one: the average; one to many: the same sample in each; otherwise channel by
// channel, extra channels silent). Equal rates skip the resampler.
//
//     std::unique_ptr<simplat::Converter> conv;
//     world.new_converter(simplat::float32_format(44100, 1, false),
//                         simplat::float32_format(48000, 1, false), &conv);
//     std::uint32_t quality = simplat::quality::kHigh;
//     conv->set_property(simplat::converter_prop::kQuality, sizeof quality, &quality);
//     std::uint32_t frames = 4096;                  // in: wanted; out: written
//     conv->fill(pull_input, &state, &frames, &out);
//
// The input procedure is asked for a number of frames; it points the buffers of the
// list it is given at its own samples (valid until it is called again), sets the count
// it gives and returns kOk. A count of 0 with kOk ends the stream: what the resampler
// still holds is flushed and later fills give nothing. Any other status stops this fill
// with that status and the frames made so far, and keeps the converter's history for the
// next fill (the way a caller says "nothing more for now").
//
// A converter is driven by one thread at a time; it is not safe to share between threads
// without a lock.

#include <cstdint>
#include <memory>
#include <vector>

#include "simplat/types.hpp"

struct soxr;

namespace simplat {

class World;

namespace detail {
class Core;
}

namespace converter_prop {
// uint32, one of quality::; changing it restarts the resampler (its history is dropped).
inline constexpr std::uint32_t kQuality = fourcc("srcq");
}  // namespace converter_prop

namespace quality {
inline constexpr std::uint32_t kMin = 0;
inline constexpr std::uint32_t kLow = 0x20;
inline constexpr std::uint32_t kMedium = 0x40;
inline constexpr std::uint32_t kHigh = 0x60;
inline constexpr std::uint32_t kMax = 0x7F;
}  // namespace quality

// Asked for *io_frames frames of input: sets the buffers of `data` and *io_frames to the
// frames given.
using ConverterInputProc = Status (*)(std::uint32_t* io_frames, BufferList* data, void* user);

class Converter {
public:
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    ~Converter();

    // kQuality only; kBadPropertySize when `size` is not 4, kUnknownProperty otherwise.
    Status set_property(std::uint32_t selector, std::uint32_t size, const void* data);
    Status get_property(std::uint32_t selector, std::uint32_t* io_size, void* data) const;

    // Fills `output` (the destination format's buffers: one interleaved buffer, or one per
    // channel) with up to *io_frames frames, bounded by the buffers' sizes; *io_frames
    // becomes the number written. Returns kOk, or the input procedure's status.
    Status fill(ConverterInputProc input, void* user, std::uint32_t* io_frames, BufferList* output);

    [[nodiscard]] const StreamFormat& source_format() const { return from_; }
    [[nodiscard]] const StreamFormat& destination_format() const { return to_; }

private:
    friend class World;
    friend class VoiceEngine;
    Converter(std::shared_ptr<detail::Core> core, const StreamFormat& from, const StreamFormat& to);
    Status restart();
    void take_input(const BufferList& data, std::uint32_t frames);
    std::uint32_t write_output(const float* interleaved, std::uint32_t frames, BufferList* output,
                               std::uint32_t at);

    std::shared_ptr<detail::Core> core_;  // for injected failures
    StreamFormat from_;
    StreamFormat to_;
    std::uint32_t quality_ = quality::kMedium;
    soxr* resampler_ = nullptr;           // null when the rates are equal
    std::vector<float> pending_;          // mapped input not yet taken by the resampler, interleaved
    std::size_t pending_at_ = 0;          // frames of pending_ already taken
    std::vector<float> scratch_;          // resampler output, interleaved
    std::vector<Buffer> input_buffers_;   // the list handed to the input procedure
    bool ended_ = false;                  // the input procedure ended the stream
};

}  // namespace simplat

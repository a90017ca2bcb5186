#include "qx/audio/resampler.hpp"

#include <algorithm>

#include "fft_resampler.hpp"

namespace qx::audio {

std::expected<Resampler, AudioError> Resampler::create(std::uint32_t input_rate, std::uint32_t output_rate) {
    const std::size_t per_10ms = input_rate / 100;
    const std::size_t chunk = per_10ms < 2 ? 1 : per_10ms;
    if (input_rate == output_rate && input_rate != 0) return Resampler(chunk, nullptr);
    auto converter = detail::FftResampler::create(input_rate, output_rate, chunk);
    if (!converter) return std::unexpected(AudioError{AudioError::Resampler{std::move(converter.error())}});
    return Resampler(chunk, std::move(*converter));
}

Resampler::Resampler(std::size_t chunk, std::unique_ptr<detail::FftResampler> converter)
    : chunk_(chunk), converter_(std::move(converter)) {
    if (converter_) pending_.reserve(chunk_);
}

Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;
Resampler::~Resampler() = default;

std::expected<void, AudioError> Resampler::process(std::span<const float> input, std::vector<float>& output) {
    if (!converter_) {
        output.insert(output.end(), input.begin(), input.end());
        return {};
    }
    // The converter writes straight into `output`, grown by the most one step can give
    // and cut back to what it gave.
    const auto convert = [&](const float* chunk) {
        const std::size_t at = output.size();
        output.resize(at + converter_->max_output());
        const std::size_t n = converter_->process(chunk, output.data() + at);
        output.resize(at + n);
    };
    // Complete the chunk begun by earlier calls, then convert whole chunks straight from
    // the input; what is left waits in `pending_`.
    std::size_t used = 0;
    if (!pending_.empty()) {
        used = std::min(chunk_ - pending_.size(), input.size());
        pending_.insert(pending_.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(used));
        if (pending_.size() < chunk_) return {};
        convert(pending_.data());
        pending_.clear();
    }
    for (; input.size() - used >= chunk_; used += chunk_) convert(input.data() + used);
    pending_.assign(input.begin() + static_cast<std::ptrdiff_t>(used), input.end());
    return {};
}

}  // namespace qx::audio

#pragma once

// What the speaker tests share: tones and silence, an extractor that tells loud from
// soft audio, and the generated model and voices.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "qx/speaker/embedding_extractor.hpp"

namespace qx::speaker::test {

// A sine of `amplitude` at `hz`, `seconds` long at `rate`.
inline std::vector<float> tone(double seconds, float amplitude, std::uint32_t rate = 16000, double hz = 220.0) {
    std::vector<float> out(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    }
    return out;
}
inline std::vector<float> silence(double seconds, std::uint32_t rate = 16000) {
    return std::vector<float>(static_cast<std::size_t>(seconds * rate), 0.0F);
}
inline void append(std::vector<float>& to, const std::vector<float>& more) { to.insert(to.end(), more.begin(), more.end()); }

// Loud audio (rms above 0.15) is one voice, (1, 0); softer audio another, (0, 1).
class LoudnessExtractor : public EmbeddingExtractor {
public:
    [[nodiscard]] std::int32_t dimension() const override { return 2; }
    [[nodiscard]] std::expected<std::vector<float>, std::string> embed(std::span<const float> samples) override {
        ++calls;
        double sum = 0.0;
        for (float s : samples) sum += double{s} * s;
        const double rms = samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
        return rms > 0.15 ? std::vector<float>{1.0F, 0.0F} : std::vector<float>{0.0F, 1.0F};
    }
    int calls = 0;
};

// The folder of the generated model and voices; nullopt when the build could not make them.
inline std::optional<std::filesystem::path> assets() {
#ifdef QX_SPEAKER_ASSETS
    return std::filesystem::path(QX_SPEAKER_ASSETS);
#else
    return std::nullopt;
#endif
}

// The samples of a mono 16-bit PCM WAV file, scaled to [-1, 1].
inline std::vector<float> read_wav(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out;
    std::size_t at = 12;  // after "RIFF" size "WAVE"
    while (at + 8 <= bytes.size()) {
        std::uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            const std::size_t n = std::min<std::size_t>(size, bytes.size() - at - 8) / 2;
            out.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                std::int16_t v = 0;
                std::memcpy(&v, bytes.data() + at + 8 + 2 * i, 2);
                out[i] = static_cast<float>(v) / 32768.0F;
            }
            break;
        }
        at += 8 + size + (size & 1);
    }
    return out;
}

}  // namespace qx::speaker::test

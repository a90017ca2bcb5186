#include "qx/audio/pcm.hpp"

namespace qx::audio {

void pcm16_to_f32(std::span<const std::uint8_t> bytes, std::vector<float>& output) {
    const std::size_t count = bytes.size() / 2;
    output.reserve(output.size() + count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto raw = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        output.push_back(static_cast<float>(static_cast<std::int16_t>(raw)) / 32768.0F);
    }
}

}  // namespace qx::audio

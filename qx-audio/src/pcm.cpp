/*
 * Appends 16-bit little-endian PCM to a float vector, keeping what the vector already holds.
 */
#include "qx/audio/pcm.hpp"

namespace qx::audio {

void pcm16_to_f32(std::span<const std::uint8_t> bytes, std::vector<float>& output) {
    // An odd last byte is dropped.
    const std::size_t count = bytes.size() / 2;
    const std::size_t at = output.size();
    output.resize(at + count);
    float* out = output.data() + at;
    const std::uint8_t* in = bytes.data();
    for (std::size_t i = 0; i < count; ++i) {  // written by index, so that it vectorises
        const auto raw = static_cast<std::uint16_t>(in[2 * i] | (in[2 * i + 1] << 8));
        // Bytes 00 80 give -32768, hence -1.0; the largest result is 32767/32768.
        out[i] = static_cast<float>(static_cast<std::int16_t>(raw)) / 32768.0F;
    }
}

}  // namespace qx::audio

#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qx::audio {

// Appends one float per complete pair of `bytes`, read as little-endian signed 16-bit
// samples and divided by 32768 (so -32768 gives -1.0 and 32767 gives 0.999969...); a
// final odd byte is ignored.
void pcm16_to_f32(std::span<const std::uint8_t> bytes, std::vector<float>& output);

}  // namespace qx::audio

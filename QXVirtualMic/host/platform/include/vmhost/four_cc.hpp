#pragma once

#include <cstdint>

namespace hal {

// Packs a four-character code such as "lpcm" into the big-endian 32-bit value the
// audio server uses for codes, selectors and status values.
constexpr std::uint32_t FourCC(const char (&code)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

}  // namespace hal

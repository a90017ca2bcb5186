#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qx {

// Fills the buffer from the kernel's secure random source (getrandom). A failure of the
// source is a fatal fault (qx::panic): no caller can go on without randomness.
void random_bytes(std::span<std::uint8_t> out);
[[nodiscard]] std::vector<std::uint8_t> random_bytes(std::size_t count);
// A uniformly random 64-bit number from the same source.
[[nodiscard]] std::uint64_t random_u64();

}  // namespace qx

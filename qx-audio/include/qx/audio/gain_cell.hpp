#pragma once

#include <atomic>
#include <bit>
#include <cstdint>

namespace qx::audio {

// A gain shared between the engine (which stores) and a render thread (which loads),
// held as the bits of one atomic 32-bit word so that no update can be torn and no
// lock is needed. Shared by reference count.
class GainCell {
public:
    explicit GainCell(float value = 1.0F) noexcept : bits_(std::bit_cast<std::uint32_t>(value)) {}
    GainCell(const GainCell&) = delete;
    GainCell& operator=(const GainCell&) = delete;

    void store(float value) noexcept { bits_.store(std::bit_cast<std::uint32_t>(value), std::memory_order_relaxed); }
    [[nodiscard]] float load() const noexcept { return std::bit_cast<float>(bits_.load(std::memory_order_relaxed)); }

private:
    std::atomic<std::uint32_t> bits_;
};

}  // namespace qx::audio

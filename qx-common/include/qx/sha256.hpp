#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qx {

// SHA-256 (OpenSSL EVP), incremental.
class Sha256 {
public:
    using Digest = std::array<std::uint8_t, 32>;

    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    // The digest of everything given; the object is then reset for a new message.
    [[nodiscard]] Digest finish();

    // One-shot digests: raw bytes and lower-case hex (64 characters).
    [[nodiscard]] static Digest digest(std::string_view bytes);
    [[nodiscard]] static Digest digest(std::span<const std::uint8_t> bytes);
    [[nodiscard]] static std::string hex(std::string_view bytes);
    [[nodiscard]] static std::string hex(std::span<const std::uint8_t> bytes);

private:
    void* ctx_;  // EVP_MD_CTX
};

// Lower-case hex of bytes.
[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace qx

/*
 * Makes, parses and prints UUIDs held as 16 bytes. v4 and v7 start from random bytes and stamp the
 * version and variant last, so that neither the random data nor the timestamp of v7 can overwrite
 * them. parse takes hex digits of either case, while to_string writes lowercase.
 */
#include "qx/uuid.hpp"

#include "qx/random.hpp"

namespace qx {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void set_version_and_variant(Uuid::Bytes& b, int version) {
    // The version fills the high four bits: 0xFF becomes 0x4F for version 4.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | (version << 4));
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
}

}  // namespace

Uuid Uuid::v4() {
    Bytes b;
    random_bytes(std::span<std::uint8_t>(b));
    set_version_and_variant(b, 4);
    return Uuid(b);
}

Uuid Uuid::v7(std::int64_t unix_ms) {
    Bytes b;
    random_bytes(std::span<std::uint8_t>(b));
    // Times before 1970 count as 0, and only the low 48 bits fit the field.
    const auto ms = static_cast<std::uint64_t>(unix_ms < 0 ? 0 : unix_ms) & 0xFFFF'FFFF'FFFFull;
    // Most significant byte first, so comparing bytes orders by time.
    for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
    set_version_and_variant(b, 7);
    return Uuid(b);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Bytes b{};
    std::size_t out = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int hi = hex_value(text[i]);
        // Each group has an even number of digits, so i is at most 34 here and i + 1 stays in
        // range.
        const int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        b[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return Uuid(b);
}

std::string Uuid::to_string() const {
    std::string s;
    s.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(kHex[bytes_[i] >> 4]);
        s.push_back(kHex[bytes_[i] & 0x0F]);
    }
    return s;
}

}  // namespace qx

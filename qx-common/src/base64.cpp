/*
 * Encodes and decodes base64 in two alphabets: the standard one with `=` padding and the URL one
 * without. Both directions share one routine each, and the public functions pick the alphabet and
 * the padding rule. Decoding returns nullopt for text that the matching encoder could not have
 * produced.
 */
#include "qx/base64.hpp"

#include <array>

namespace qx::base64 {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte to its 6-bit value, or -1 outside the alphabet: `-` is 62 in the URL table and -1
// in the standard one. `=` is in neither, so stray padding fails as a bad character.
constexpr std::array<std::int8_t, 256> make_table(const char* alphabet) {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}

constexpr auto kStdTable = make_table(kStd);
constexpr auto kUrlTable = make_table(kUrl);

std::string encode_with(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const std::uint32_t v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
        out.push_back(alphabet[v >> 18 & 63]);
        out.push_back(alphabet[v >> 12 & 63]);
        out.push_back(alphabet[v >> 6 & 63]);
        out.push_back(alphabet[v & 63]);
    }
    const std::size_t rest = in.size() - i;
    if (rest == 1) {
        // One byte fills two characters, the second with four zero bits at its end: 0x01 gives
        // `AQ==`.
        const std::uint32_t v = in[i] << 16;
        out.push_back(alphabet[v >> 18 & 63]);
        out.push_back(alphabet[v >> 12 & 63]);
        if (pad) out += "==";
    } else if (rest == 2) {
        // Two bytes fill three characters, the last with two zero bits at its end: 0x01 0x02 gives
        // `AQI=`.
        const std::uint32_t v = in[i] << 16 | in[i + 1] << 8;
        out.push_back(alphabet[v >> 18 & 63]);
        out.push_back(alphabet[v >> 12 & 63]);
        out.push_back(alphabet[v >> 6 & 63]);
        if (pad) out.push_back('=');
    }
    return out;
}

// Decodes unpadded text (length % 4 != 1) with zero trailing bits.
std::optional<std::vector<std::uint8_t>> decode_unpadded(std::string_view text,
                                                         const std::array<std::int8_t, 256>& table) {
    // A single leftover character carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = table[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            // Drops the bits already written, so that acc holds just the 0, 2 or 4 spare bits at
            // the end. `AQ` leaves 0 and decodes to 0x01; `AR` leaves 1 and is refused.
            acc &= (1u << bits) - 1;
        }
    }
    if (acc != 0) return std::nullopt;  // non-canonical: unused bits set
    return out;
}

// A view, not a copy: it is valid as long as the characters behind s.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) { return encode_with(bytes, kStd, true); }
std::string encode(std::string_view bytes) { return encode(as_bytes(bytes)); }
std::string encode_url(std::span<const std::uint8_t> bytes) { return encode_with(bytes, kUrl, false); }
std::string encode_url(std::string_view bytes) { return encode_url(as_bytes(bytes)); }

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    // Padding is mandatory here; without it the length would not be a multiple of 4. Empty text
    // passes and decodes to no bytes.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') ++pad;
    if (text.size() >= 2 && text[text.size() - 2] == '=') {
        if (pad == 0) return std::nullopt;  // "=x"
        ++pad;
    }
    // At most two `=` are removed, so `====` still holds `==` here and fails in the table lookup.
    return decode_unpadded(text.substr(0, text.size() - pad), kStdTable);
}

std::optional<std::vector<std::uint8_t>> decode_url(std::string_view text) {
    return decode_unpadded(text, kUrlTable);
}

}  // namespace qx::base64

/*
 * Works on UTF-8 text that may be ill-formed: repair, lower-casing, trimming, counting, and
 * conversion between UTF-8 and UTF-16 offsets. The walks share decode_utf8, which moves a byte
 * position past one character or one ill-formed piece. Such a piece counts as one character and
 * one UTF-16 unit, just like the U+FFFD that to_well_formed puts in its place. Case mapping and
 * character properties come from ICU.
 */
#include "qx/unicode.hpp"

#include <memory>

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include "qx/panic.hpp"
#include "utf8_decode.hpp"

namespace qx::unicode {
namespace {

using detail::decode_utf8;
using detail::kInvalidScalar;

struct CaseMapDeleter {
    void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

}  // namespace

// The result is a view into text and keeps ill-formed bytes as they are. cut is true when
// characters remain after the limit.
std::string_view first_chars(std::string_view text, std::size_t max_chars, bool& cut) {
    std::size_t i = 0;
    for (std::size_t chars = 0; i < text.size() && chars < max_chars; ++chars) {
        (void)next_scalar(text, i);
    }
    cut = i < text.size();
    return text.substr(0, i);
}

std::string to_well_formed(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        if (decode_utf8(text, i) == kInvalidScalar) {
            // U+FFFD takes three bytes, so one bad byte can make the output longer than the space
            // reserved.
            detail::append_utf8(out, 0xFFFD);
        } else {
            out.append(text.substr(start, i - start));
        }
    }
    return out;
}

bool is_well_formed(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (decode_utf8(text, i) == kInvalidScalar) return false;
    }
    return true;
}

std::string to_lower(std::string_view input) {
    std::string owned;
    std::string_view text = input;
    if (!is_well_formed(text)) {
        owned = to_well_formed(text);  // ICU would otherwise make its own choices
        // text now views owned, which must stay unchanged until ICU has read it.
        text = owned;
    }
    if (text.empty()) return {};

    // The map is opened once for each thread. On later calls status keeps this value, and the
    // check below rests on the map alone.
    UErrorCode status = U_ZERO_ERROR;
    // The root locale: no language-specific rules (Turkish dotless i and so on).
    thread_local std::unique_ptr<UCaseMap, CaseMapDeleter> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
    if (!map || U_FAILURE(status)) panic("cannot open the ICU case map");

    // Lower-casing can lengthen UTF-8, hence the spare room: 10 bytes of text get a buffer of 23.
    std::string out(text.size() + text.size() / 2 + 8, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = U_ZERO_ERROR;
        const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                               static_cast<int32_t>(text.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow ICU returns the length it needs, so the second attempt has a buffer that
            // fits.
            out.resize(static_cast<std::size_t>(n));
            continue;
        }
        // An exact fit leaves no room for a NUL, which ICU reports as a warning; U_FAILURE is
        // false for warnings.
        if (U_FAILURE(status)) panic("ICU lower-casing failed");
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    panic("ICU lower-casing failed");
}

bool is_white_space(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

bool is_alphabetic(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool is_uppercase(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE) != 0;
}

char32_t next_scalar(std::string_view text, std::size_t& pos) {
    const char32_t c = decode_utf8(text, pos);
    return c == kInvalidScalar ? char32_t{0xFFFD} : c;
}

std::string_view trim_start(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // Decodes with a copy of the position, so that i still points at the first character to
        // keep when the loop breaks.
        std::size_t next = i;
        const char32_t c = decode_utf8(text, next);
        if (c == kInvalidScalar || !is_white_space(c)) break;
        i = next;
    }
    return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
    // Walk forward (UTF-8 cannot be decoded backwards safely when ill-formed) and
    // remember where the last non-space character ends.
    std::size_t end = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t c = decode_utf8(text, i);
        // An ill-formed piece is kept like a non-space character. Text of nothing but white space
        // leaves end at 0 and gives an empty view.
        if (c == kInvalidScalar || !is_white_space(c)) end = i;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::size_t count_scalars(std::string_view text) {
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        decode_utf8(text, i);
        ++n;
    }
    return n;
}

std::size_t utf16_length(std::string_view text) {
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t c = decode_utf8(text, i);
        // Characters from U+10000 up take a surrogate pair. kInvalidScalar is numerically larger
        // still, so it has to be excluded by name.
        n += (c != kInvalidScalar && c >= 0x10000) ? 2 : 1;
    }
    return n;
}

std::optional<std::size_t> utf8_to_utf16_offset(std::string_view text, std::size_t byte_offset) {
    if (byte_offset > text.size()) return std::nullopt;
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < byte_offset) {
        const char32_t c = decode_utf8(text, i);
        units += (c != kInvalidScalar && c >= 0x10000) ? 2 : 1;
    }
    // An offset inside a character is overshot: for the bytes 61 C3 A9 and offset 2, i goes from 1
    // to 3.
    if (i != byte_offset) return std::nullopt;
    return units;
}

std::optional<std::size_t> utf16_to_utf8_offset(std::string_view text, std::size_t utf16_offset) {
    std::size_t units = 0;
    std::size_t i = 0;
    while (units < utf16_offset) {
        if (i >= text.size()) return std::nullopt;
        const char32_t c = decode_utf8(text, i);
        units += (c != kInvalidScalar && c >= 0x10000) ? 2 : 1;
    }
    // An offset between the two halves of a surrogate pair is refused: units jumps from 0 to 2
    // when 1 was asked for.
    if (units != utf16_offset) return std::nullopt;
    return i;
}

}  // namespace qx::unicode

/*
 * Builds error texts and keeps the latest one for each thread. A failure stores its message in
 * thread-local memory, where a later call on the same thread can fetch it; other threads do not
 * see it. The remaining functions format status codes and sample rates for such messages and carry
 * strings across the C interface.
 */
#include "qxak/error.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "qx/unicode.hpp"

namespace qxak {

namespace {
// The per-thread text stands in for the platform's thread dictionary entry.
thread_local std::optional<std::string> t_last_error;
}  // namespace

void set_last_error(std::string text) { t_last_error = std::move(text); }

void clear_last_error() { t_last_error.reset(); }

std::optional<std::string> last_error() { return t_last_error; }

std::int32_t fail_direct(std::int32_t code, std::string message) {
    set_last_error(std::move(message));
    return code;
}

std::string os_status_text(std::int32_t status) {
    const auto bits = static_cast<std::uint32_t>(status);
    char chars[4];
    bool printable = true;
    for (int i = 0; i < 4; ++i) {
        // Takes the highest byte first, so the code reads as it is written in source: 560227702 is
        // 0x21646576 and comes out as '!dev' (560227702). One byte outside 32 to 126 leaves just
        // the number.
        chars[i] = static_cast<char>((bits >> (24 - 8 * i)) & 0xFF);
        printable = printable && chars[i] >= 32 && chars[i] <= 126;
    }
    if (printable) {
        return fmt::format("'{}' ({})", std::string_view(chars, 4), status);
    }
    return std::to_string(status);
}

QXAKError os_call_error(const std::string& call, std::int32_t status) {
    return QXAKError(QXAK_E_OS_CALL, call + " failed: OSStatus " + os_status_text(status));
}

std::string rate_text(double rate) {
    if (std::isnan(rate)) {
        return "nan";
    }
    if (std::isinf(rate)) {
        return rate > 0 ? "inf" : "-inf";
    }
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, rate);
    std::string text(buffer, result.ptr);
    // The shortest form of a whole number has no point, so one is added: 48000 becomes 48000.0,
    // while 44100.5 stays as it is.
    if (text.find_first_of(".e") == std::string::npos) {
        text += ".0";
    }
    return text;
}

char* c_string(const std::string& text) {
    // malloc, because the C side releases the copy with free. The extra byte carries the
    // terminating zero.
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) {
        throw std::bad_alloc();
    }
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

bool valid_utf8(const char* text) { return text != nullptr && qx::unicode::is_well_formed(text); }

}  // namespace qxak

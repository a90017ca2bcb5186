#pragma once

// The kit's error value and the wrapper that turns a raised error into a status code and
// the calling thread's last-error text.
//
//     std::int32_t qxak_tap_stop(qxak_tap* tap) {
//         return qxak::run_wrapped([&] { if (!tap) throw qxak::QXAKError(-1, "null tap"); ... });
//     }
//
// Kit operations raise QXAKError (by exception); the interface functions catch it in
// run_wrapped so that nothing crosses the C boundary. Any other exception becomes status
// -10 with its own description.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "qxak/qxak.h"

namespace qxak {

class QXAKError : public std::exception {
public:
    QXAKError(std::int32_t code, std::string message) : code_(code), message_(std::move(message)) {}

    // One of the negative QXAK_E_* codes.
    [[nodiscard]] std::int32_t code() const noexcept { return code_; }
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    // The printed form is the message alone.
    [[nodiscard]] const char* what() const noexcept override { return message_.c_str(); }

private:
    std::int32_t code_;
    std::string message_;
};

// The calling thread's last-error text: kept until the same thread sets or clears it.
void set_last_error(std::string text);
void clear_last_error();
[[nodiscard]] std::optional<std::string> last_error();

// Stores `message` as the last-error text and returns `code` (the direct checks that some
// create functions make before their wrapped part).
std::int32_t fail_direct(std::int32_t code, std::string message);

// Runs `work`: a raised QXAKError becomes its code and text, any other exception -10 and
// its description; success clears the text and answers 0.
template <class Work>
std::int32_t run_wrapped(Work&& work) noexcept {
    try {
        std::forward<Work>(work)();
    } catch (const QXAKError& error) {
        return fail_direct(error.code(), error.message());
    } catch (const std::exception& error) {
        return fail_direct(QXAK_E_OTHER, error.what());
    } catch (...) {
        return fail_direct(QXAK_E_OTHER, "unknown failure");
    }
    clear_last_error();
    return QXAK_OK;
}

// The text of an operating-system status: the four characters between apostrophes and
// the number in parentheses when all four bytes are printable ASCII ('nope' (1852797029)),
// else the signed decimal number (-50).
[[nodiscard]] std::string os_status_text(std::int32_t status);

// The error of a failed operating-system call: -7 with "<call> failed: OSStatus <text>",
// `call` carrying its arguments where the caller gives them.
[[nodiscard]] QXAKError os_call_error(const std::string& call, std::int32_t status);

// A rate as printed in messages: the shortest text that reads back exactly, whole numbers
// with one decimal (44100.0, 48000.5, nan).
[[nodiscard]] std::string rate_text(double rate);

// A copy of `text` on the C allocator, for strings handed to the caller; throws
// std::bad_alloc when memory runs out.
[[nodiscard]] char* c_string(const std::string& text);

// Whether a caller's NUL-terminated text is valid UTF-8 (null is not).
[[nodiscard]] bool valid_utf8(const char* text);

}  // namespace qxak

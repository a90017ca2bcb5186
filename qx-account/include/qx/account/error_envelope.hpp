#pragma once

// The product server's error envelope, the body of every reply outside 200-299:
// {"error":{"code":"no_transcript","message":"..."}}. Only the code is read; other
// keys are ignored.
//
// What the server says in its errors ends up in log lines (a retry warning every 30 s
// while it keeps failing) and in the database (a meeting's summary error), so its
// length is capped where it is read: a code at kMaxServerCodeChars, any other text of
// a reply (a decoding failure's description) at kMaxServerTextChars, both cut on a
// character boundary, ill-formed UTF-8 replaced.
//
//     read_error_code(R"({"error":{"code":"no_transcript"}})")   // "no_transcript"
//     server_code(std::string(10'000, 'x')).size()                // 64

#include <cstddef>
#include <string>
#include <string_view>

namespace qx::account {

// The longest server error code kept, in characters (Unicode scalar values).
inline constexpr std::size_t kMaxServerCodeChars = 64;
// The longest other text from a reply kept in an error, in characters.
inline constexpr std::size_t kMaxServerTextChars = 500;

// A code the server sent, well-formed and cut to kMaxServerCodeChars.
[[nodiscard]] std::string server_code(std::string_view code);
// A text made from a reply, well-formed and cut to kMaxServerTextChars.
[[nodiscard]] std::string server_text(std::string_view text);

// The envelope's error code (server_code); the empty text when the body is not such an
// envelope (empty, not JSON, trailing characters, no "error" object, a missing or
// non-string "code"). Never fails.
[[nodiscard]] std::string read_error_code(std::string_view body);

}  // namespace qx::account

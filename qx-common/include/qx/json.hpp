#pragma once

// JSON rules shared by every record: a strict reader for stored documents and wire
// messages, field readers with fixed error texts, and the compact writer.
//
// Reading: `parse` rejects malformed text and objects with a duplicate key
// ("duplicate field `x`"); unknown keys are kept (records ignore them).
// Writing: `dump` is compact (no spaces or line breaks), escapes '"', '\\' and control
// characters (\b \f \n \r \t, others as lower-case \u00xx) and nothing else ('/' and
// non-ASCII are written as they are). Invalid UTF-8 in a string is written as U+FFFD,
// so writing never fails.
//
// Nesting: the readers (`parse`, `parse_ordered`, `PositionedDocument::parse`) refuse
// arrays and objects nested more than kMaxDepth levels deep, as a parse error at the
// bracket that goes one level too deep. Every value read from outside or from storage
// is therefore that shallow, and the code that walks such values recursively (the
// writer, merges, record readers) stays well within the stack.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qx::json {

// The deepest nesting of arrays and objects a reader accepts (the root is level 1).
inline constexpr std::size_t kMaxDepth = 256;

// Parses one JSON document strictly: malformed text, trailing content and a duplicate
// key in any object are errors (the error text says which).
[[nodiscard]] std::expected<nlohmann::json, std::string> parse(std::string_view text);
// The same, keeping the document's key order.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> parse_ordered(std::string_view text);

// Reads, as far as it can, a stored document that `parse` refuses for one of its values
// rather than for its syntax, so that the values around it can still be read: each
// ill-formed UTF-8 sequence is read as U+FFFD, a key given twice in one object keeps
// its last value, and an array or object that opens a level deeper than kMaxDepth is
// read as null, its contents skipped (so the result is never nested deeper either).
// Text that is not one well-formed JSON value is still an error (the text says why).
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_lenient(std::string_view text);

// Compact text of a value (see the rules above).
[[nodiscard]] std::string dump(const nlohmann::json& value);
[[nodiscard]] std::string dump(const nlohmann::ordered_json& value);

// A 32-bit float as the double that prints as the float's shortest round-trip text
// (0.1f is written "0.1", 3.0f "3.0"); store the result in a JSON value. A value that
// is not finite stays so and is written as null.
[[nodiscard]] double f32(float value);

// Type names used in error texts ("u8", "string", ...), and value readers: a JSON value
// converted to T with range checks, or the error text ("invalid type: string \"a\",
// expected u8", "invalid value: integer `300`, expected u8").
// T is one of bool, std::string, std::int8_t .. std::int64_t, std::uint8_t .. std::uint64_t,
// float, double. Integers accept only JSON integers; float rejects values out of its range.
template <class T>
[[nodiscard]] std::expected<T, std::string> read(const nlohmann::json& value);

// How error texts (and so the log) quote a value that may be of any length (a stored
// or received word, a string of the wrong type): its first kShownChars characters (or
// max_chars), cut on a character boundary and followed by "…" when anything was left
// out.
inline constexpr std::size_t kShownChars = 64;
[[nodiscard]] std::string shown(std::string_view text, std::size_t max_chars = kShownChars);

// The error text for an enumeration word that is not one of the expected words
// (matched case-sensitively): "unknown variant `x`, expected one of `a`, `b`, `c`"
// ("expected `a` or `b`" for two, "expected `a`" for one), the word quoted as `shown`
// quotes it.
[[nodiscard]] std::string unknown_variant(std::string_view got, std::initializer_list<std::string_view> expected);
[[nodiscard]] std::string unknown_variant(std::string_view got, std::span<const std::string_view> expected);

// "invalid type: <the value described>, expected <expected>", the text every reader
// gives for a value of the wrong JSON kind (`string "a"`, `integer `3``, `map`, ...).
[[nodiscard]] std::string invalid_type(const nlohmann::json& value, std::string_view expected);

// Reads the fields of one JSON object and records the first error; after an error every
// further read returns a default value, so a record is read straight through and checked
// once at the end:
//
//     qx::json::Reader r(value);
//     Term t{r.get<std::string>("id"), r.opt<std::string>("target"), r.get<std::uint8_t>("n")};
//     if (auto e = r.error()) return std::unexpected(*e);
//
// A value that is not an object is an error ("invalid type: ..., expected <what>").
class Reader {
public:
    explicit Reader(const nlohmann::json& value, std::string_view what = "struct");

    // Required field: absent gives "missing field `key`"; null is a type error.
    template <class T>
    [[nodiscard]] T get(std::string_view key);
    // Optional field: absent or null gives nullopt.
    template <class T>
    [[nodiscard]] std::optional<T> opt(std::string_view key);
    // Optional field with a default when absent or null.
    template <class T>
    [[nodiscard]] T get_or(std::string_view key, T fallback) {
        auto v = opt<T>(key);
        return v ? std::move(*v) : std::move(fallback);
    }

    // The raw value of a required field (nullptr and "missing field `key`" when absent).
    [[nodiscard]] const nlohmann::json* field(std::string_view key);
    // The raw value of an optional field (nullptr when absent or null; no error).
    [[nodiscard]] const nlohmann::json* opt_field(std::string_view key);
    // Whether the object has the key (with any value, null included).
    [[nodiscard]] bool has(std::string_view key) const;

    // Records an error of the caller's (kept only when it is the first).
    void fail(std::string message);
    [[nodiscard]] bool ok() const { return !error_.has_value(); }
    [[nodiscard]] const std::optional<std::string>& error() const { return error_; }

private:
    const nlohmann::json* object_ = nullptr;
    std::optional<std::string> error_;
};

}  // namespace qx::json

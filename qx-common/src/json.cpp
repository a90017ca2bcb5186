/*
 * Turns JSON text into trees, trees into typed values, and both kinds of failure into readable
 * messages. The library's parser sends its events to StrictSax, which grows the tree; parse_strict
 * wraps that run with the checks for a byte-order mark and a NUL. For typed access, Reader looks
 * up a key in an object and read<T> converts what it finds. A Reader keeps its first failure and
 * hands out empty or default results from then on, so a caller can read all its fields and check
 * for an error once at the end.
 */
#include "qx/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "json_depth.hpp"
#include "qx/unicode.hpp"

namespace qx::json {
namespace {

// Builds a DOM like nlohmann's own SAX DOM parser, but refuses an object key that
// already occurs in the same object, and a container nested deeper than kMaxDepth.
// Lenient, it keeps a repeated key's last value instead, and reads a container that
// goes too deep as null, skipping everything inside it.
template <class Json>
class StrictSax {
public:
    using number_integer_t = typename Json::number_integer_t;
    using number_unsigned_t = typename Json::number_unsigned_t;
    using number_float_t = typename Json::number_float_t;
    using string_t = typename Json::string_t;
    using binary_t = typename Json::binary_t;

    // Holds a reference to root and a view of text, so both must outlive the parse. The text
    // serves to place the error for nesting that is too deep.
    StrictSax(Json& root, std::string_view text, bool lenient = false) : root_(root), text_(text), lenient_(lenient) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
    bool string(string_t& v) { return put(Json(std::move(v))); }
    bool binary(binary_t&) { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) { return start_container(Json::object()); }
    bool key(string_t& k) {
        // While skipping, stack_.back() is an enclosing container and not the object this key
        // belongs to, so the key must not be looked up there.
        if (skipped_ > 0) return true;
        Json& obj = *stack_.back();
        if (obj.contains(k) && !lenient_) {
            return fail(fmt::format("duplicate field `{}`", k));
        }
        // The key waits here for the value that follows. One field is enough for all levels,
        // because a nested container is placed under its key before its own keys arrive.
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return end_container(); }
    bool start_array(std::size_t) { return start_container(Json::array()); }
    bool end_array() { return end_container(); }
    // Called by the library for syntax errors and directly by this file for its own. An earlier
    // message is kept, and returning false stops the parse.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        if (!error_) {
            error_ = ex.what();
        }
        return false;
    }

    [[nodiscard]] const std::optional<std::string>& error() const { return error_; }

private:
    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }
    bool start_container(Json&& empty) {
        if (skipped_ > 0) {
            ++skipped_;
            return true;
        }
        // stack_ holds the containers already open, so with a limit of 256 it is the 257th level
        // that is refused or read as null.
        if (stack_.size() >= kMaxDepth) {
            if (!lenient_) return parse_error(0, {}, detail::too_deep(text_));
            place(Json(nullptr));
            // Counts this container itself, so that its own closing bracket brings the count back
            // to 0. For `[[1]]` starting at the limit the count runs 1, 2, 1, 0, and put() drops
            // the number inside.
            skipped_ = 1;
            return true;
        }
        return put_container(std::move(empty)) != nullptr;
    }
    bool end_container() {
        // A skipped container was not pushed, so its end must not pop an enclosing one.
        if (skipped_ > 0) {
            --skipped_;
            return true;
        }
        stack_.pop_back();
        return true;
    }
    // Stores v as the root, as the next element of the open array or under key_ in the open
    // object, and returns its address in the tree. Assigning to the slot is what makes a repeated
    // key's last value win in a lenient parse.
    Json* place(Json&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        auto& slot = parent[key_];
        slot = std::move(v);
        return &slot;
    }
    bool put(Json&& v) {
        if (skipped_ == 0) place(std::move(v));
        return true;
    }
    Json* put_container(Json&& v) {
        Json* p = place(std::move(v));
        stack_.push_back(p);
        return p;
    }

    Json& root_;
    std::string_view text_;
    // The open containers, outermost first. The pointers stay valid because new values go into the
    // innermost one: an enclosing array cannot grow, and so move its elements, while a child is
    // open.
    std::vector<Json*> stack_;
    string_t key_;
    std::optional<std::string> error_;
    bool lenient_ = false;
    std::size_t skipped_ = 0;  // levels open inside a container read as null
};

template <class Json>
std::expected<Json, std::string> parse_strict(std::string_view text, bool lenient = false) {
    Json root;
    StrictSax<Json> sax(root, text, lenient);
    if (auto mark = detail::leading_byte_order_mark(text)) {
        sax.parse_error(0, {}, *mark);
        return std::unexpected(*sax.error());
    }
    // The final true makes the parser refuse further content after the value. The result is also
    // false when a handler method returned false, in which case error() holds the reason.
    const bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
    if (!ok) {
        return std::unexpected(sax.error().value_or("invalid JSON"));
    }
    if (auto nul = detail::nul_after_value(text)) {
        sax.parse_error(0, {}, *nul);
        return std::unexpected(*sax.error());
    }
    return root;
}

// Writes a single line and leaves non-ASCII characters unescaped. Invalid UTF-8 is replaced with
// U+FFFD, where the library's default would throw.
template <class Json>
std::string dump_compact(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// serde-like description of a JSON value for error texts.
std::string describe(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case nlohmann::json::value_t::string:
            // The text is shortened first and then dumped as JSON, which adds the quotes and
            // escapes, so a line break in the value cannot split the message.
            return fmt::format("string {}", dump_compact(nlohmann::json(shown(v.get_ref<const std::string&>()))));
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "value";
    }
}

// A type without a branch falls through to `f64`, so a new T for read() needs its own name here.
template <class T>
constexpr std::string_view type_name() {
    if constexpr (std::is_same_v<T, bool>) return "a boolean";
    else if constexpr (std::is_same_v<T, std::string>) return "a string";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, float>) return "f32";
    else return "f64";
}

}  // namespace

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

std::optional<nlohmann::detail::parse_error> detail::leading_byte_order_mark(std::string_view text) {
    if (!text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    // Characters read, column and zero-based line; the library adds 1 to the line when it prints.
    const nlohmann::detail::position_t first{1, 1, 0};
    return nlohmann::detail::parse_error::create(
        101, first, "syntax error while parsing value - a byte-order mark is not white space", nullptr);
}

std::optional<nlohmann::detail::parse_error> detail::nul_after_value(std::string_view text) {
    const std::size_t at = text.find('\0');
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view before = text.substr(0, at);
    const std::size_t lines = static_cast<std::size_t>(std::ranges::count(before, '\n'));
    const std::size_t last_newline = before.rfind('\n');
    const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    const nlohmann::detail::position_t position{at + 1, at + 1 - line_start, lines};
    return nlohmann::detail::parse_error::create(
        101, position, "syntax error while parsing value - a NUL byte is not white space; expected end of input",
        nullptr);
}

nlohmann::detail::parse_error detail::too_deep(std::string_view text) {
    // The parser has accepted everything up to that bracket, so counting brackets
    // outside strings finds it.
    std::size_t depth = 0;
    std::size_t line = 0;
    std::size_t line_start = 0;
    bool in_string = false;
    bool escaped = false;
    std::size_t at = text.size();
    // at doubles as the stop flag: it equals text.size() until the bracket is found.
    for (std::size_t i = 0; i < text.size() && at == text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // A backslash shields exactly one character, so `\"` stays inside the string while the
            // quote after `\\` ends it.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > kMaxDepth) at = i;
                break;
            case ']':
            // An accepted prefix closes no more containers than it opened, so the unsigned depth
            // does not wrap.
            case '}': --depth; break;
            case '\n':
                ++line;
                line_start = i + 1;
                break;
            default: break;
        }
    }
    // With a limit of 256 and 257 `[` on one line, at is 256, so both the characters read and the
    // column are 257.
    const std::size_t read = std::min(at + 1, text.size());
    const nlohmann::detail::position_t position{read, read - line_start, line};
    return nlohmann::detail::parse_error::create(101, position, fmt::format("nesting deeper than {} levels", kMaxDepth),
                                                 nullptr);
}

std::expected<nlohmann::json, std::string> parse(std::string_view text) {
    return parse_strict<nlohmann::json>(text);
}

std::expected<nlohmann::ordered_json, std::string> parse_ordered(std::string_view text) {
    return parse_strict<nlohmann::ordered_json>(text);
}

// Lenient about invalid UTF-8, repeated keys and depth, but syntax errors still fail. Ill-formed
// text is repaired first because the parser refuses it; the temporary copy may go after the parse,
// since the tree owns its strings.
std::expected<nlohmann::json, std::string> parse_lenient(std::string_view text) {
    if (unicode::is_well_formed(text)) return parse_strict<nlohmann::json>(text, true);
    return parse_strict<nlohmann::json>(unicode::to_well_formed(text), true);
}

// The ellipsis comes on top of max_chars, and is added just when something was cut off.
std::string shown(std::string_view text, std::size_t max_chars) {
    bool cut = false;
    std::string out(unicode::first_chars(text, max_chars, cut));
    if (cut) out += "\u2026";
    return out;
}

std::string dump(const nlohmann::json& value) { return dump_compact(value); }
std::string dump(const nlohmann::ordered_json& value) { return dump_compact(value); }

double f32(float value) {
    if (!std::isfinite(value)) {
        return static_cast<double>(value);
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    double widened = static_cast<double>(value);
    if (ec == std::errc()) {
        std::from_chars(buf, end, widened);
    }
    return widened;
}

std::string unknown_variant(std::string_view got, std::initializer_list<std::string_view> expected) {
    return unknown_variant(got, std::span<const std::string_view>(expected.begin(), expected.size()));
}

// Words the choices by their number: one name alone, two joined by "or", more as a list after "one
// of". The rejected text is shortened, the expected names are printed whole.
std::string unknown_variant(std::string_view got, std::span<const std::string_view> expected) {
    std::string list;
    const auto* begin = expected.data();
    if (expected.size() == 0) {
        return fmt::format("unknown variant `{}`, there are no variants", shown(got));
    }
    if (expected.size() == 1) {
        list = fmt::format("`{}`", begin[0]);
    } else if (expected.size() == 2) {
        list = fmt::format("`{}` or `{}`", begin[0], begin[1]);
    } else {
        list = "one of ";
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (i > 0) list += ", ";
            list += fmt::format("`{}`", begin[i]);
        }
    }
    return fmt::format("unknown variant `{}`, expected {}", shown(got), list);
}

// Converts without crossing kinds: a boolean is not a number, and 1.0 is refused for an integer
// type. Integers are accepted for float and double.
template <class T>
std::expected<T, std::string> read(const nlohmann::json& v) {
    if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) return std::unexpected(invalid_type(v, type_name<T>()));
        return v.get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) return std::unexpected(invalid_type(v, type_name<T>()));
        return v.get_ref<const std::string&>();
    } else if constexpr (std::is_integral_v<T>) {
        // Tested first because is_number_integer() is true for unsigned values too, and those
        // above the signed 64-bit maximum would not survive the signed read below. For u8, 300
        // exceeds 255 and is refused here.
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", u, type_name<T>()));
            }
            return static_cast<T>(u);
        }
        if (v.is_number_integer()) {
            // Parsed text stores only negative numbers signed; a value built in code
            // may hold any signed number, so both bounds are checked.
            const auto i = v.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                // The sign test has to come first: -1 cast to std::uint64_t is the largest u64 and
                // would pass the range check for that type.
                if (i < 0 || static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, type_name<T>()));
                }
            } else {
                if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) {
                    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, type_name<T>()));
                }
            }
            return static_cast<T>(i);
        }
        return std::unexpected(invalid_type(v, type_name<T>()));
    } else {
        if (!v.is_number()) return std::unexpected(invalid_type(v, type_name<T>()));
        const double d = v.get<double>();
        if constexpr (std::is_same_v<T, float>) {
            const auto f = static_cast<float>(d);
            // A finite number such as 1e39 is too large for a float and is refused, while a value
            // that was already infinite passes.
            if (std::isfinite(d) && !std::isfinite(f)) {
                return std::unexpected(fmt::format("invalid value: {}, expected f32", describe(v)));
            }
            return f;
        } else {
            return d;
        }
    }
}

// Borrows the value, which must outlive the Reader and the pointers it returns. Anything but an
// object is recorded as the first error, and lookups then find nothing.
Reader::Reader(const nlohmann::json& value, std::string_view what) {
    if (value.is_object()) {
        object_ = &value;
    } else {
        error_ = invalid_type(value, what);
    }
}

const nlohmann::json* Reader::field(std::string_view key) {
    if (!ok()) return nullptr;
    auto it = object_->find(key);
    // Only an absent key is missing. A null value is returned as found, and get() then reports it
    // as an invalid type.
    if (it == object_->end()) {
        fail(fmt::format("missing field `{}`", key));
        return nullptr;
    }
    return &*it;
}

// Null here means an absent key, a null value or an earlier failure; the first two record no
// error.
const nlohmann::json* Reader::opt_field(std::string_view key) {
    if (!ok()) return nullptr;
    auto it = object_->find(key);
    if (it == object_->end() || it->is_null()) return nullptr;
    return &*it;
}

// Also true for a key whose value is null, and not affected by an earlier failure.
bool Reader::has(std::string_view key) const {
    return object_ != nullptr && object_->contains(key);
}

void Reader::fail(std::string message) {
    // The first failure stays, so the message names the original cause and not a consequence of
    // it.
    if (!error_) error_ = std::move(message);
}

// T{} after a failure looks like a real 0, false or empty string, so the result means something
// only if the Reader has no error.
template <class T>
T Reader::get(std::string_view key) {
    const nlohmann::json* v = field(key);
    if (v == nullptr) return T{};
    auto r = read<T>(*v);
    if (!r) {
        fail(std::move(r.error()));
        return T{};
    }
    return std::move(*r);
}

// A value of the wrong type is recorded as an error, unlike an absent or null one, although the
// result is nullopt in each case.
template <class T>
std::optional<T> Reader::opt(std::string_view key) {
    const nlohmann::json* v = opt_field(key);
    if (v == nullptr) return std::nullopt;
    auto r = read<T>(*v);
    if (!r) {
        fail(std::move(r.error()));
        return std::nullopt;
    }
    return std::move(*r);
}

// The template bodies live in this source file, so a type used from other files needs a line in
// the list below, or the program does not link.
#define QX_JSON_INSTANTIATE(T)                                              \
    template std::expected<T, std::string> read<T>(const nlohmann::json&); \
    template T Reader::get<T>(std::string_view);                           \
    template std::optional<T> Reader::opt<T>(std::string_view);

QX_JSON_INSTANTIATE(bool)
QX_JSON_INSTANTIATE(std::string)
QX_JSON_INSTANTIATE(std::int8_t)
QX_JSON_INSTANTIATE(std::int16_t)
QX_JSON_INSTANTIATE(std::int32_t)
QX_JSON_INSTANTIATE(std::int64_t)
QX_JSON_INSTANTIATE(std::uint8_t)
QX_JSON_INSTANTIATE(std::uint16_t)
QX_JSON_INSTANTIATE(std::uint32_t)
QX_JSON_INSTANTIATE(std::uint64_t)
QX_JSON_INSTANTIATE(float)
QX_JSON_INSTANTIATE(double)

#undef QX_JSON_INSTANTIATE

}  // namespace qx::json

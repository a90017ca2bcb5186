#pragma once

// The rules every command argument is read by. A reader is a pure function from a
// borrowed JSON value to the typed value or the text of the first problem found.
//
// A record is read from an object or from an array:
// - object: entries are visited in ascending byte order of their keys (the order the
//   parsed object keeps); a declared key (matched exactly) is read by its value reader
//   and the first failing value stops the reading; undeclared keys are skipped unseen.
//   Then the first required key not seen, in declared order, gives "missing field `k`".
// - array: one element per declared key in declared order; trailing keys that take a
//   default may be left off. Too few elements give "invalid length n, expected struct
//   X with m elements", too many "invalid length n, expected fewer elements in array".
// - anything else: "invalid type: ..., expected struct X".
//
//     static constexpr RecordField kFields[] = {{"mine", Presence::Required}, ...};
//     LanguagePair out;
//     auto err = read_record(value, {"LanguagePair", kFields}, [&](std::size_t i, const nlohmann::json& v) {
//         return assign(i == 0 ? out.mine : out.theirs, read_language(v));
//     });
//
// An enumeration is one of its words (case-sensitive), or an object whose single key is
// such a word and whose value is null.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qx::desktop {

// What happens when a record's key is absent.
enum class Presence : std::uint8_t {
    Required,  // "missing field `k`"
    Nullable,  // absent reads as none (null is accepted by the value reader)
    Defaulted, // absent reads as the record's default
};

struct RecordField {
    std::string_view key;
    Presence presence = Presence::Required;
};

// The shape of one record: its name in error texts ("LanguagePair") and its keys in
// declared order.
struct RecordShape {
    std::string_view name;
    std::span<const RecordField> fields;
};

// Reads one field's value: nothing on success, else the error text.
using FieldReader = std::function<std::optional<std::string>(std::size_t field, const nlohmann::json& value)>;

// Reads a record by the rules above, handing each present value to `read_field` with
// the index of its key in `shape.fields`. Returns the first error text, or none.
[[nodiscard]] std::optional<std::string> read_record(const nlohmann::json& value, const RecordShape& shape,
                                                     const FieldReader& read_field);

// Reads an enumeration word out of `words`: its index, or the error text.
[[nodiscard]] std::expected<std::size_t, std::string> read_word(const nlohmann::json& value,
                                                                std::span<const std::string_view> words);

// Stores a reader's success in `out`; returns its error text otherwise.
template <class T, class U>
std::optional<std::string> assign(T& out, std::expected<U, std::string> result) {
    if (!result) return std::move(result.error());
    out = std::move(*result);
    return std::nullopt;
}

// Reads an enumeration whose members are numbered from 0 in the order of `words`.
template <class E, std::size_t N>
std::expected<E, std::string> read_enum(const nlohmann::json& value, const std::array<std::string_view, N>& words) {
    auto index = read_word(value, words);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<E>(*index);
}

// A record read by read_record: the value, or the first error text.
template <class T>
std::expected<T, std::string> finish(std::optional<std::string> error, T value) {
    if (error) return std::unexpected(std::move(*error));
    return value;
}

[[nodiscard]] bool is_null(const nlohmann::json& value);

// Reads a nullable value: null gives none, anything else goes to `read`.
template <class T, class Read>
std::optional<std::string> assign_nullable(std::optional<T>& out, const nlohmann::json& value, Read read) {
    if (is_null(value)) {
        out.reset();
        return std::nullopt;
    }
    out.emplace();
    return assign(*out, read(value));
}

}  // namespace qx::desktop

#pragma once

// Helpers shared by the readers of the model's records (private to qx_model).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qx/json.hpp"
#include "qx/model/language.hpp"

namespace qx::model_detail {

// How a value appears in an error text: `string "a"`, `integer `3``, `map`, ...
std::string describe(const nlohmann::json& v);

// An enumeration word: a JSON string equal to one of the words, or an object whose
// only key is such a word and whose value is null. `what` names the expected set in
// error texts (which quote a word as json::shown does).
template <class E>
std::expected<E, std::string> read_word(const nlohmann::json& v, std::optional<E> (*parse)(std::string_view),
                                        std::string_view what) {
    const std::string* word = nullptr;
    if (v.is_string()) {
        word = v.get_ptr<const std::string*>();
    } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
        word = &v.begin().key();
    } else {
        return std::unexpected(fmt::format("invalid type: {}, expected {}", describe(v), what));
    }
    if (auto e = parse(*word)) return *e;
    return std::unexpected(fmt::format("unknown variant `{}`, expected {}", json::shown(*word), what));
}

// A language code (never "auto").
inline std::expected<Language, std::string> read_language(const nlohmann::json& v) {
    return read_word<Language>(v, &parse_language, "a language code");
}

// A required field read with `read` (a function from a JSON value to
// std::expected<T, std::string>); records the first error in the reader.
template <class T, class ReadFn>
T get_with(json::Reader& r, std::string_view key, ReadFn read, T fallback = T{}) {
    const nlohmann::json* f = r.field(key);
    if (f == nullptr) return fallback;
    auto res = read(*f);
    if (!res) {
        r.fail(fmt::format("{} (field `{}`)", res.error(), key));
        return fallback;
    }
    return std::move(*res);
}

// An optional field (absent or null gives none) read with `read`.
template <class T, class ReadFn>
std::optional<T> opt_with(json::Reader& r, std::string_view key, ReadFn read) {
    const nlohmann::json* f = r.opt_field(key);
    if (f == nullptr || !r.ok()) return std::nullopt;
    auto res = read(*f);
    if (!res) {
        r.fail(fmt::format("{} (field `{}`)", res.error(), key));
        return std::nullopt;
    }
    return std::move(*res);
}

// A required array field whose elements are read with `read`.
template <class T, class ReadFn>
std::vector<T> get_array(json::Reader& r, std::string_view key, ReadFn read) {
    const nlohmann::json* f = r.field(key);
    std::vector<T> out;
    if (f == nullptr) return out;
    if (!f->is_array()) {
        r.fail(fmt::format("invalid type: {}, expected a sequence (field `{}`)", describe(*f), key));
        return out;
    }
    out.reserve(f->size());
    for (const auto& el : *f) {
        auto res = read(el);
        if (!res) {
            r.fail(fmt::format("{} (field `{}`)", res.error(), key));
            return {};
        }
        out.push_back(std::move(*res));
    }
    return out;
}

// Parses a whole document and reads it with `read`; a syntax error or trailing
// content is an error too.
template <class ReadFn>
auto parse_with(std::string_view text, ReadFn read) -> decltype(read(std::declval<const nlohmann::json&>())) {
    auto doc = json::parse(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    return read(*doc);
}

}  // namespace qx::model_detail

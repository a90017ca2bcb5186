#pragma once

// A strict reader for wire messages whose faults say where they are.
//
// `PositionedDocument::parse` reads one JSON document (malformed text, trailing content
// and anything but white space around the value, a byte-order mark included, are errors,
// worded by the JSON library with its own line and column) into a
// value tree and remembers, for every object and array, where each of its values ends.
// A key given twice in one object is not an error by itself: the first value is kept
// and the repeat is noted. `PositionedReader` then reads the keys a message uses and
// refuses a repeated key only when it is read, so unused keys may repeat freely.
//
// Every fault text ends in " at line L column C": L counts from 1, C is the number of
// bytes from the start of that line to just after the faulty part:
//   - a value of the wrong type or range: just after that value;
//   - a missing key: just after the object's closing brace;
//   - a repeated key: just after the repeated key's closing quote.
//
//     auto doc = qx::json::PositionedDocument::parse(text);
//     if (!doc) return std::unexpected(doc.error());
//     qx::json::PositionedReader r(*doc);
//     auto id = r.get<std::string>("id");              // "missing field `id` at line 1 column 9"
//     if (auto inner = r.opt_record("detail", "struct Detail")) { ... inner->get<...>(...) ... }
//     if (auto e = r.error()) return std::unexpected(*e);
//
// Value conversions and their texts are those of `qx::json::read<T>`.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qx/json.hpp"

namespace qx::json {

namespace detail {
struct PositionedData;
}

class PositionedDocument {
public:
    // Parses `text`, which must outlive the document (positions refer to it).
    [[nodiscard]] static std::expected<PositionedDocument, std::string> parse(std::string_view text);

    PositionedDocument(PositionedDocument&&) noexcept;
    PositionedDocument& operator=(PositionedDocument&&) noexcept;
    ~PositionedDocument();

    [[nodiscard]] const nlohmann::json& root() const;
    [[nodiscard]] std::string_view text() const;

    // Offset just after the root value.
    [[nodiscard]] std::size_t root_end() const;
    // Offset just after an object's '}' or an array's ']' of this document (the text's
    // end for any other value).
    [[nodiscard]] std::size_t end_of(const nlohmann::json& container) const;
    // Offset just after the value of `key` in `object` (the object's end when unknown).
    [[nodiscard]] std::size_t value_end(const nlohmann::json& object, std::string_view key) const;
    // Offset just after element `index` of `array` (the array's end when unknown).
    [[nodiscard]] std::size_t element_end(const nlohmann::json& array, std::size_t index) const;
    // Offset just after the second occurrence of `key` in `object`, when it occurs twice.
    [[nodiscard]] std::optional<std::size_t> repeat_of(const nlohmann::json& object, std::string_view key) const;

    // "{message} at line L column C" for a byte offset of the text.
    [[nodiscard]] std::string at(std::string_view message, std::size_t offset) const;

private:
    explicit PositionedDocument(std::unique_ptr<detail::PositionedData> impl);
    std::unique_ptr<detail::PositionedData> impl_;
};

// Reads the keys of one object of a PositionedDocument and keeps the first fault (with
// its position); after a fault every further read returns a default value. Readers of
// nested records made from a reader share its fault, so a message is read straight
// through and checked once at the end. Copies share the fault too.
class PositionedReader {
public:
    // A reader over the document's root; a root that is not an object is the fault
    // "invalid type: ..., expected {what}" just after the root value.
    explicit PositionedReader(const PositionedDocument& doc, std::string_view what = "struct");
    // A reader over `value` (a value of the same document), sharing `parent`'s fault;
    // a value that is not an object is a type fault at `offset`. Nothing is read (and no
    // fault recorded) when `parent` has already failed.
    PositionedReader(const PositionedReader& parent, const nlohmann::json& value, std::size_t offset,
                     std::string_view what);

    // Required key: absent gives "missing field `key`"; null is a type fault.
    template <class T>
    [[nodiscard]] T get(std::string_view key) {
        const nlohmann::json* v = field(key);
        return v == nullptr ? T{} : convert<T>(*v, key);
    }
    // Optional key: absent or null gives nullopt.
    template <class T>
    [[nodiscard]] std::optional<T> opt(std::string_view key) {
        const nlohmann::json* v = opt_field(key);
        if (v == nullptr) return std::nullopt;
        T out = convert<T>(*v, key);
        if (!ok()) return std::nullopt;
        return out;
    }
    // Key that reads as T{} when absent; null is a type fault.
    template <class T>
    [[nodiscard]] T get_or_default(std::string_view key) {
        const nlohmann::json* v = find(key);
        return v == nullptr ? T{} : convert<T>(*v, key);
    }

    // The raw value of a key (nullptr when absent, after a fault, or when the key is
    // repeated, which is the fault "duplicate field `key`").
    [[nodiscard]] const nlohmann::json* find(std::string_view key);
    // The same for a required key: absent gives "missing field `key`".
    [[nodiscard]] const nlohmann::json* field(std::string_view key);
    // The same for an optional key: null reads as absent (nullptr, no fault).
    [[nodiscard]] const nlohmann::json* opt_field(std::string_view key);

    // A reader over the object value of a required key, sharing this reader's fault
    // (absent: "missing field `key`"; not an object: a type fault naming `what`).
    [[nodiscard]] PositionedReader record(std::string_view key, std::string_view what);
    // The same for an optional key: nullopt when absent or null.
    [[nodiscard]] std::optional<PositionedReader> opt_record(std::string_view key, std::string_view what);

    // Offset just after the value of `key`, and just after this object's '}'.
    [[nodiscard]] std::size_t value_end(std::string_view key) const;
    [[nodiscard]] std::size_t end() const;
    [[nodiscard]] const PositionedDocument& document() const { return *doc_; }

    // Records a fault of the caller's at `offset` (kept only when it is the first).
    void fail(std::string_view message, std::size_t offset);
    // Records a fault about the value of `key` (placed just after that value).
    void fail_value(std::string_view key, std::string_view message) { fail(message, value_end(key)); }

    [[nodiscard]] bool ok() const { return !error_->has_value(); }
    [[nodiscard]] const std::optional<std::string>& error() const { return *error_; }

private:
    template <class T>
    T convert(const nlohmann::json& v, std::string_view key) {
        auto r = qx::json::read<T>(v);
        if (!r) {
            fail_value(key, r.error());
            return T{};
        }
        return std::move(*r);
    }

    void open(const nlohmann::json& value, std::size_t offset, std::string_view what);

    const PositionedDocument* doc_;
    const nlohmann::json* object_ = nullptr;
    std::shared_ptr<std::optional<std::string>> error_;
};

// An optional nested record read by `read`: absent or null reads as absent; anything
// else must be an object that `read` accepts (a fault is left in `fields`).
template <class T, class ReadFn>
std::optional<T> read_nested(PositionedReader& fields, std::string_view key, std::string_view what, ReadFn read) {
    auto inner = fields.opt_record(key, what);
    if (!inner) return std::nullopt;
    T out = read(*inner);
    if (!fields.ok()) return std::nullopt;
    return out;
}

}  // namespace qx::json

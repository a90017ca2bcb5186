#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "qx/app_error.hpp"

namespace qx::store {

// The one failure vocabulary of the local store. Each error has a kind and a detail
// text; its message is the kind's text with the detail in place of the placeholder:
//
//   kind           message
//   Sqlite         "sqlite: {}"         SQLite's message, or the statement layer's
//   Serialization  "serialization: {}"  the JSON reader's or writer's description
//   Io             "io: {}"             what failed on the file system
//   NotFound       "not found: {}"      what is missing, e.g. "meeting m1"
//   Invalid        "invalid input: {}"  what is wrong with the input
class StoreError {
public:
    enum class Kind : std::uint8_t { Sqlite, Serialization, Io, NotFound, Invalid };

    // A database failure; `code` is SQLite's extended result code (0 when the
    // statement layer itself refused, e.g. a column of another type).
    [[nodiscard]] static StoreError sqlite(int code, std::string message);
    [[nodiscard]] static StoreError serialization(std::string detail);
    [[nodiscard]] static StoreError io(std::string detail);
    [[nodiscard]] static StoreError not_found(std::string detail);
    [[nodiscard]] static StoreError invalid(std::string detail);

    [[nodiscard]] Kind kind() const { return kind_; }
    // The detail text (without the kind's prefix).
    [[nodiscard]] const std::string& detail() const { return detail_; }
    // SQLite's extended result code for Sqlite errors, else 0.
    [[nodiscard]] int sqlite_code() const { return sqlite_code_; }
    // The display text, e.g. "not found: meeting m1".
    [[nodiscard]] std::string message() const;
    // A form for logs naming the kind and its payload, e.g. `NotFound("meeting m1")`.
    [[nodiscard]] std::string debug() const;

    friend bool operator==(const StoreError&, const StoreError&) = default;

private:
    StoreError(Kind kind, std::string detail, int code = 0)
        : kind_(kind), detail_(std::move(detail)), sqlite_code_(code) {}

    Kind kind_;
    std::string detail_;
    int sqlite_code_ = 0;
};

// The one conversion of a store failure into the application's error: NotFound gives
// "not_found", Invalid "invalid_argument", every other kind "store.io"; the message
// is the error's display text.
[[nodiscard]] AppError to_app_error(const StoreError& error);

// What every store operation returns.
template <class T>
using StoreResult = std::expected<T, StoreError>;

}  // namespace qx::store

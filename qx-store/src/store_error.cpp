/*
 * Builds the store's errors by kind and renders them for different readers. message() gives a
 * prefixed sentence, debug() a structured form with quoted text, and to_app_error() passes the
 * message on under a coarser code.
 */
#include "qx/store/store_error.hpp"

#include <fmt/format.h>

namespace qx::store {

// Only this kind is given a result code; callers mask it with 0xFF to compare primary codes such
// as SQLITE_BUSY.
StoreError StoreError::sqlite(int code, std::string message) { return {Kind::Sqlite, std::move(message), code}; }
StoreError StoreError::serialization(std::string detail) { return {Kind::Serialization, std::move(detail)}; }
StoreError StoreError::io(std::string detail) { return {Kind::Io, std::move(detail)}; }
StoreError StoreError::not_found(std::string detail) { return {Kind::NotFound, std::move(detail)}; }
StoreError StoreError::invalid(std::string detail) { return {Kind::Invalid, std::move(detail)}; }

std::string StoreError::message() const {
    switch (kind_) {
        case Kind::Sqlite: return fmt::format("sqlite: {}", detail_);
        case Kind::Serialization: return fmt::format("serialization: {}", detail_);
        case Kind::Io: return fmt::format("io: {}", detail_);
        case Kind::NotFound: return fmt::format("not found: {}", detail_);
        case Kind::Invalid: return fmt::format("invalid input: {}", detail_);
    }
    // Reached only if the kind holds a value outside the enumeration.
    return detail_;
}

std::string StoreError::debug() const {
    switch (kind_) {
        // Doubled braces print as single ones, as in Sqlite { code: 5, message: "busy" }.
        case Kind::Sqlite: return fmt::format("Sqlite {{ code: {}, message: {:?} }}", sqlite_code_, detail_);
        case Kind::Serialization: return fmt::format("Serialization({:?})", detail_);
        case Kind::Io: return fmt::format("Io({:?})", detail_);
        case Kind::NotFound: return fmt::format("NotFound({:?})", detail_);
        case Kind::Invalid: return fmt::format("Invalid({:?})", detail_);
    }
    return detail_;
}

AppError to_app_error(const StoreError& error) {
    // Sqlite, Serialization and Io errors all share this code.
    const char* code = "store.io";
    if (error.kind() == StoreError::Kind::NotFound) code = "not_found";
    if (error.kind() == StoreError::Kind::Invalid) code = "invalid_argument";
    return AppError{code, error.message()};
}

}  // namespace qx::store

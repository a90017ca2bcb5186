/*
 * Turns the bridge's C results into C++ values: the error text is copied as well-formed Unicode
 * before its buffer is freed, and a nonzero load status becomes an AoqError.
 */
#include "qx/aoq/aoq_last_error.hpp"

#include "qx/aoq/qxaq.h"
#include "qx/unicode.hpp"

namespace qx::aoq {

std::string aoq_last_error() {
    char* text = qxaq_last_error_message();
    if (text == nullptr) return "unknown error";
    std::string out = unicode::to_well_formed(text);
    qxaq_string_free(text);
    return out;
}

std::expected<void, providers::AoqError> load_sdk(const char* sdk_dir) {
    const std::int32_t status = qxaq_load(sdk_dir);
    if (status == 0) return {};
    return std::unexpected(providers::AoqError::from_status(status, aoq_last_error()));
}

}  // namespace qx::aoq

/*
 * Renders an error as one line of text, chosen by its kind.
 */
#include "qx/llm/llm_error.hpp"

#include <fmt/format.h>

namespace qx::llm {

std::string LlmError::message() const {
    switch (kind) {
        case Kind::Http: return fmt::format("http: {}", detail);
        case Kind::Status: return fmt::format("status {}: {}", status, detail);
        case Kind::UnexpectedResponse: return fmt::format("unexpected response: {}", detail);
        case Kind::NotConfigured: return "not configured";
    }
    // Reached only when `kind` holds a value outside the enum.
    return "not configured";
}

}  // namespace qx::llm

#pragma once

#include <optional>
#include <string>

namespace qx::providers::openai {

// The payload of the service's "error" message.
struct ErrorDetail {
    std::string type;  // the error's class; empty when absent
    std::optional<std::string> code;
    std::string message;  // empty when absent
    std::optional<std::string> param;  // the request parameter the error concerns
    std::optional<std::string> event_id;
    friend bool operator==(const ErrorDetail&, const ErrorDetail&) = default;
};

}  // namespace qx::providers::openai

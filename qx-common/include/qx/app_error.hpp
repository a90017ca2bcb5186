#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qx {

// The error every outer layer reports to the user interface: a stable machine code
// ("internal", "store.not_found", ...) and a human-readable message.
struct AppError {
    std::string code;
    std::string message;

    // An "internal" error with the given message.
    [[nodiscard]] static AppError internal(std::string message);

    friend bool operator==(const AppError&, const AppError&) = default;
};

// JSON form: {"code": ..., "message": ...} in that order.
void to_json(nlohmann::ordered_json& j, const AppError& e);

}  // namespace qx

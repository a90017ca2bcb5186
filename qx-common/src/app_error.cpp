/*
 * Builds errors with the code "internal" and writes any error as a JSON object, code before
 * message.
 */
#include "qx/app_error.hpp"

#include <nlohmann/json.hpp>

namespace qx {

AppError AppError::internal(std::string message) {
    return AppError{"internal", std::move(message)};
}

void to_json(nlohmann::ordered_json& j, const AppError& e) {
    j = nlohmann::ordered_json::object();
    j["code"] = e.code;
    j["message"] = e.message;
}

}  // namespace qx

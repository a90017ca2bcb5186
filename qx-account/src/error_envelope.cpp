#include "qx/account/error_envelope.hpp"

#include <nlohmann/json.hpp>

#include "qx/json.hpp"

namespace qx::account {

std::string read_error_code(std::string_view body) {
    auto doc = json::parse(body);
    if (!doc || !doc->is_object()) return {};
    const auto error = doc->find("error");
    if (error == doc->end() || !error->is_object()) return {};
    const auto code = error->find("code");
    if (code == error->end() || !code->is_string()) return {};
    return code->get<std::string>();
}

}  // namespace qx::account

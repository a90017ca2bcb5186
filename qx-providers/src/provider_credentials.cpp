/*
 * Prints the names of the credential fields for debug output and leaves the values out, as in
 * ProviderCredentials { fields: ["apiKey"] }.
 */
#include "qx/providers/provider_credentials.hpp"

#include <fmt/format.h>

namespace qx::providers {

std::string ProviderCredentials::debug() const {
    std::string out = "ProviderCredentials { fields: [";
    bool first = true;
    for (const auto& [key, value] : fields_) {
        (void)value;
        fmt::format_to(std::back_inserter(out), "{}\"{}\"", first ? "" : ", ", key);
        first = false;
    }
    out += "] }";
    return out;
}

}  // namespace qx::providers

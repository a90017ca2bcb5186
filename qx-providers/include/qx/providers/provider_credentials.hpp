#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace qx::providers {

// One provider's credentials as the credential store returns them: field name to
// value, ordered by name. The fields the system reads are apiKey, baseUrl, region,
// workspaceId, transport, appId, accessToken, aoqCredentialsUrl and managed.
// Formatting it (fmt, logs) lists the field names only, never the values.
class ProviderCredentials {
public:
    using Map = std::map<std::string, std::string, std::less<>>;

    ProviderCredentials() = default;
    explicit ProviderCredentials(Map fields) : fields_(std::move(fields)) {}

    // The value of a field, or none when absent.
    [[nodiscard]] std::optional<std::string_view> get(std::string_view field) const {
        auto it = fields_.find(field);
        if (it == fields_.end()) return std::nullopt;
        return std::string_view(it->second);
    }
    // The value of a field when present and not empty.
    [[nodiscard]] std::optional<std::string_view> non_empty(std::string_view field) const {
        auto v = get(field);
        if (!v || v->empty()) return std::nullopt;
        return v;
    }
    [[nodiscard]] bool contains(std::string_view field) const { return fields_.find(field) != fields_.end(); }
    void set(std::string field, std::string value) { fields_.insert_or_assign(std::move(field), std::move(value)); }
    [[nodiscard]] bool empty() const { return fields_.empty(); }
    [[nodiscard]] std::size_t size() const { return fields_.size(); }
    [[nodiscard]] const Map& fields() const { return fields_; }

    // "ProviderCredentials { fields: [\"apiKey\", \"region\"] }".
    [[nodiscard]] std::string debug() const;

    friend bool operator==(const ProviderCredentials&, const ProviderCredentials&) = default;

private:
    Map fields_;
};

}  // namespace qx::providers

template <>
struct fmt::formatter<qx::providers::ProviderCredentials> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const qx::providers::ProviderCredentials& c, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(c.debug(), ctx);
    }
};

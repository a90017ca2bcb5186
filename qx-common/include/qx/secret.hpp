#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace qx {

// A secret text (API key, token, password). Printing it, formatting it with fmt or
// passing it as a log field gives "<redacted>"; the text itself is reached only
// through expose().
class Secret {
public:
    Secret() = default;
    explicit Secret(std::string value) : value_(std::move(value)) {}

    [[nodiscard]] const std::string& expose() const { return value_; }
    [[nodiscard]] bool empty() const { return value_.empty(); }

    friend bool operator==(const Secret&, const Secret&) = default;

private:
    std::string value_;
};

}  // namespace qx

template <>
struct fmt::formatter<qx::Secret> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    template <class FormatContext>
    auto format(const qx::Secret&, FormatContext& ctx) const {
        constexpr std::string_view text = "<redacted>";
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};

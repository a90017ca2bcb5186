#pragma once

// Header lists as the fake servers record them: names lower-cased, in arrival order.

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx::testing::detail {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The value of the first header of this name (case-blind); nullptr when absent.
inline const std::string* find_header(const HeaderList& headers, std::string_view name) {
    const std::string key = lower(name);
    for (const auto& [n, v] : headers) {
        if (n == key) return &v;
    }
    return nullptr;
}

}  // namespace qx::testing::detail

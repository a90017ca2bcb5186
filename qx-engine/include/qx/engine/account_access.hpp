#pragma once

#include <optional>
#include <string>

namespace qx::engine {

// The account side as the engine sees it: the signed-in user's id, stored in each new
// meeting record (none when nobody is signed in).
class AccountAccess {
public:
    virtual ~AccountAccess() = default;
    [[nodiscard]] virtual std::optional<std::string> user_id() const = 0;
};

}  // namespace qx::engine

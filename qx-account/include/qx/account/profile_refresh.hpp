#pragma once

// Keeping the signed-in user's profile in step with the server: the reply of
// GET /api/v1/me, and the background task that loads the stored token at start-up and
// refreshes the profile every 300 seconds while a token is present.
//
//     co_spawn(ex, account_refresh_loop(account), detached);   // once, at start-up
//     AccountState now = co_await account.refresh();          // any time

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "qx/account/account_state.hpp"

namespace qx::account {

class Account;

// The time between the end of one background refresh and the start of the next.
inline constexpr std::chrono::seconds kRefreshPeriod{300};

// How long the start-up waits for the key store to give the stored token (a locked
// keyring waits for its password) before it shows the signed-out state meanwhile.
inline constexpr std::chrono::seconds kTokenLoadLimit{10};

// The server's error code of a token replaced by a newer sign-in elsewhere.
inline constexpr std::string_view kSessionReplaced = "session_replaced";

// The body of GET /api/v1/me: "id" and "name" required texts; "email" and "avatarUrl"
// optional (null is absent); "identities" a list of texts, empty when absent (null is
// an error). Other keys are ignored.
struct MeJson {
    std::string id;
    std::string name;
    std::optional<std::string> email;
    std::optional<std::string> avatar_url;
    std::vector<std::string> identities;

    [[nodiscard]] static std::expected<MeJson, std::string> from_json(const nlohmann::json& value);
    // The account record it describes.
    [[nodiscard]] AccountInfo to_account_info() const&;
};

// The background refresh: loads the stored token into memory, refreshes once (this
// moves the status away from loading), then every kRefreshPeriod refreshes again when a
// token is present. Never ends.
// A key store that has not answered within kTokenLoadLimit ("could not load the sign-in
// token") or that did not give the token (a dismissed password prompt) leaves the state
// signedOut with thisRunOnly meanwhile: a sign-in now lasts for this run. A late answer
// is still applied, unless a sign-in or sign-out has set the token since.
[[nodiscard]] boost::asio::awaitable<void> account_refresh_loop(Account account);

}  // namespace qx::account

#pragma once

// What the meter needs of the account: authorized JSON POSTs to the product's server,
// whether anyone is signed in, and a profile refresh after it changed something on the
// server (an open or ended session, a refused sign-in). The application's
// implementation is the account service itself:
//
//     auto api = qx::meter::account_meter_api(account);   // shares the account's state
//     co_await api->post("/api/v1/app/meter/sessions", body);
//     if (!api->is_signed_in()) ...
//     api->refresh_soon();                                // returns at once
//
// Every operation may be called from any task at any time; none holds a lock across a
// wait.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qx/account/api_error.hpp"
#include "qx/secret.hpp"

namespace qx::account {
class Account;
}

namespace qx::meter {

class MeterApi {
public:
    virtual ~MeterApi() = default;

    // A one-line description for logs; the token never appears.
    [[nodiscard]] virtual std::string describe() const = 0;

    // The authorized POST of `body` to `path` (beginning with "/"): the reply as a
    // generic JSON value or the request's ApiError. No retries, no logging.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<nlohmann::json, account::ApiError>> post(
        std::string path, nlohmann::json body) const = 0;

    // The same POST with `token` as its credential, whatever the account holds now: a
    // session is ended with the token that opened it, even after a sign-out.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<nlohmann::json, account::ApiError>> post_as(
        Secret token, std::string path, nlohmann::json body) const = 0;

    // The sign-in token as it is now; none when nobody is signed in.
    [[nodiscard]] virtual std::optional<Secret> token() const = 0;

    // True exactly while a sign-in token is present (the profile is not consulted).
    [[nodiscard]] virtual bool is_signed_in() const = 0;

    // Starts a profile refresh as a detached task and returns at once; its outcome is
    // published by the account, never returned.
    virtual void refresh_soon() const = 0;
};

// The account service as the meter's MeterApi (a copy of the handle, sharing its state).
[[nodiscard]] std::shared_ptr<MeterApi> account_meter_api(const account::Account& account);

}  // namespace qx::meter

#pragma once

// Signing out: the sign_out command's work. It ends a running live session, deletes the
// meetings, transcripts and glossary kept on this computer when asked, and then signs
// out (Account::sign_out): the server is told, the token is forgotten and the state
// becomes signedOut with the reason userSignedOut.
//
//     auto request = SignOutRequest::from_json(args);      // {"deleteLocalData": false}
//     auto state = co_await sign_out(account, *engine, *request);

#include <chrono>
#include <expected>
#include <string_view>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "qx/account/account_state.hpp"
#include "qx/app_error.hpp"
#include "qx/secret.hpp"

namespace qx::engine {
class Engine;
}

namespace qx::account {

class Account;

// How long a sign-out waits for a running session to stop (as the quit does).
inline constexpr std::chrono::seconds kSignOutStopLimit{5};
// How long it waits for the key store to remove the stored token (as long as a save).
inline constexpr std::chrono::seconds kTokenRemoveLimit{10};
// The error of a sign-out that could not remove the stored token; the user stays
// signed in and may try again.
inline constexpr std::string_view kTokenNotRemovedCode = "account.token_not_removed";

struct SignOutRequest {
    // Also delete every meeting, segment and glossary term of the local store.
    bool delete_local_data = false;

    // Reads {"deleteLocalData": bool}; the key is required.
    [[nodiscard]] static std::expected<SignOutRequest, std::string> from_json(const nlohmann::json& value);
};

// Tells the server that `token` is no longer used (POST /api/v1/auth/app/logout with it
// as the credential). Any reply will do; a request that got none is the warning
// `failure_warning` with the field `error`. Nothing without an HTTP client.
[[nodiscard]] boost::asio::awaitable<void> end_token_at_server(Account account, Secret token,
                                                               std::string failure_warning);

// Stops a running session, waiting at most kSignOutStopLimit ("sign-out: session did
// not stop in time"; the stop goes on by itself; a failure within the limit is the
// reply, nothing else happens), deletes the local data when asked (a store failure is
// the reply as "not_found", "invalid_argument" or "store.io", a failed blocking task
// "internal"; the user stays signed in), then signs out (Account::sign_out). The reply
// is the new account state.
[[nodiscard]] boost::asio::awaitable<std::expected<AccountState, AppError>> sign_out(Account account,
                                                                                      engine::Engine& engine,
                                                                                      SignOutRequest request);

}  // namespace qx::account

#pragma once

// The end of a browser sign-in: the site sends the browser to the deep link
// orvandelle://auth/callback?state=...&code=... (or &error=... when the user cancelled).
// On Linux the link reaches the application as the argument of a second launch (the
// scheme is registered by the application's .desktop entry as the handler of
// x-scheme-handler/orvandelle); the application hands each link to handle_deep_link.
//
// A link that matches the pending attempt (same state value, not expired) ends it; its
// one-time code is then exchanged with the attempt's proof key for the sign-in token
// (POST /api/v1/auth/app/token), which is used at once and followed by a profile
// refresh. The key store keeps a copy for the next start apart from that: a store that
// refuses, or has not answered within kTokenSaveLimit (a locked keyring waiting for its
// password), is the warning "could not save the sign-in token" and the state's
// this_run_only, which a save that succeeds later clears again.
//
//     handle_deep_link(account, "orvandelle://auth/callback?state=...&code=...");

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qx/secret.hpp"

namespace qx::account {

class Account;

// Sends of one code exchange, and the pause after failed send n: n × kExchangeRetryStep.
inline constexpr int kExchangeAttempts = 3;
inline constexpr std::chrono::milliseconds kExchangeRetryStep{700};
// How long the key store has to keep a new token before the user is told that the
// sign-in lasts for this run only.
inline constexpr std::chrono::seconds kTokenSaveLimit{10};

// A link the sign-in callback accepts: scheme "orvandelle" (any case), host exactly
// "auth", path exactly "/callback"; its query as given (may be empty).
struct CallbackLink {
    std::string encoded_query;
};

// The link's callback form; none for any other URL (`path` then says what it had, for
// the log; empty when the text is not a URL at all, with `malformed` set).
struct CallbackCheck {
    std::optional<CallbackLink> link;
    bool malformed = false;
    std::string path;
};
[[nodiscard]] CallbackCheck check_callback_link(std::string_view url);

// The first value of the named parameter in an encoded query, form-decoded ("+" is a
// space, "%XX" a byte; a "%" without two hex digits stays as it is); none when absent.
[[nodiscard]] std::optional<std::string> query_param(std::string_view encoded_query, std::string_view name);

// The most characters of a refused link's path that its log line shows.
inline constexpr std::size_t kLoggedPathChars = 200;

// Checks one link against the pending attempt and acts on it (never fails; a refused
// link is logged, at most one such line a second, the next one counting those left out
// as `leftOut`). A code starts the exchange as a detached task.
void handle_deep_link(const Account& account, std::string_view url);

// Trades the code and proof key for the token, makes it current, starts keep_token and
// refreshes the profile; a failure ends the attempt number `attempt` (see
// Account::attempt_number) with network, expired or server, while it is still current.
// An attempt no longer current (cancelled or replaced) changes nothing either way: a
// token issued for it is not used or stored, and the server is told to end it.
[[nodiscard]] boost::asio::awaitable<void> exchange_code(Account account, std::string code, Secret verifier,
                                                         std::uint64_t attempt);

// Saves the token of the sign-in of `generation` (the token generation it was made
// current with) in the key store and reports how that went (see above).
[[nodiscard]] boost::asio::awaitable<void> keep_token(Account account, Secret token, std::uint64_t generation);

}  // namespace qx::account

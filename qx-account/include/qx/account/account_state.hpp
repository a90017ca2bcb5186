#pragma once

// The account as the windows see it: who is signed in, whether a browser sign-in is
// under way and how the last one ended. Published whole with every change as the
// payload of "account:changed" and returned by get_account.
//
// JSON form: one object with all seven keys in this order, absent values as null, no
// white space. At start-up:
//
//     {"status":"loading","signedOutReason":null,"signIn":null,"signInError":null,
//      "account":null,"refreshedAtMs":null,"thisRunOnly":false}
//
// Diagnostic texts (`describe`) show every field, except the secrets: the sign-in URL
// carries the attempt's state value and is shown as <redacted>, and so are the proof
// key and the state value of a pending attempt.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "qx/secret.hpp"

namespace qx::account {

// In declared order: start-up before the first profile refresh has decided, signed out,
// a browser sign-in under way, signed in.
enum class AccountStatus : std::uint8_t { Loading, SignedOut, Waiting, SignedIn };

// Why the account is signed out: by the user here, replaced by a newer sign-in
// elsewhere, or the token rejected for any other reason.
enum class SignedOutReason : std::uint8_t { UserSignedOut, Replaced, Revoked };

// How the last browser sign-in failed: ran out of time (or the code expired), the user
// cancelled in the browser, the server was unreachable, any other failure.
enum class SignInError : std::uint8_t { Expired, Cancelled, Network, Server };

// What the windows show while a browser sign-in waits.
struct SignInProgress {
    std::string confirmation_code;  // "ABC-DEF"
    std::string url;                // the sign-in page opened in the browser (holds the state value)
    std::int64_t expires_at_ms = 0;  // wall clock, ms since the Unix epoch

    friend bool operator==(const SignInProgress&, const SignInProgress&) = default;
};

// The signed-in user, from the server's profile.
struct AccountInfo {
    std::string user_id;
    std::string name;
    std::optional<std::string> email;
    std::optional<std::string> avatar_url;
    std::vector<std::string> sign_in_methods;  // in the server's order

    friend bool operator==(const AccountInfo&, const AccountInfo&) = default;
};

struct AccountState {
    AccountStatus status = AccountStatus::Loading;
    std::optional<SignedOutReason> signed_out_reason;
    std::optional<SignInProgress> sign_in;
    std::optional<SignInError> sign_in_error;
    std::optional<AccountInfo> account;
    std::optional<std::int64_t> refreshed_at_ms;  // last successful profile refresh, ms since the Unix epoch
    // The key store did not keep the token of this sign-in (it refused, or did not answer
    // in time): the sign-in lasts until the application quits.
    bool this_run_only = false;

    friend bool operator==(const AccountState&, const AccountState&) = default;
};

// The browser sign-in attempt that a callback may complete. Never serialized or sent.
struct PendingSignIn {
    Secret verifier;                 // the proof key (64 characters)
    Secret state;                    // the state value the callback must carry back (32 characters)
    std::int64_t expires_at_ms = 0;  // wall clock, ms since the Unix epoch

    friend bool operator==(const PendingSignIn&, const PendingSignIn&) = default;
};

// JSON words: "loading", "signedOut", "waiting", "signedIn"; "userSignedOut",
// "replaced", "revoked"; "expired", "cancelled", "network", "server".
[[nodiscard]] std::string_view json_word(AccountStatus status);
[[nodiscard]] std::string_view json_word(SignedOutReason reason);
[[nodiscard]] std::string_view json_word(SignInError error);

// The JSON forms, keys in declared order.
[[nodiscard]] nlohmann::ordered_json to_json(const SignInProgress& progress);
[[nodiscard]] nlohmann::ordered_json to_json(const AccountInfo& info);
[[nodiscard]] nlohmann::ordered_json to_json(const AccountState& state);
// The compact JSON text of the state (the event payload).
[[nodiscard]] std::string to_json_text(const AccountState& state);

// Diagnostic texts: "AccountState { status: Loading, signed_out_reason: None, ...,
// this_run_only: false }".
[[nodiscard]] std::string describe(const SignInProgress& progress);
[[nodiscard]] std::string describe(const AccountInfo& info);
[[nodiscard]] std::string describe(const AccountState& state);
[[nodiscard]] std::string describe(const PendingSignIn& pending);

}  // namespace qx::account

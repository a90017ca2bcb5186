/*
 * Turns the account state into the JSON sent to the user interface and into diagnostic text. Both
 * forms take their enumeration words from the same tables, indexed by the enumerator's value. The
 * JSON side carries the values in full and writes null for absent ones, while the diagnostic side
 * redacts the sign-in URL, the verifier and the attempt's state value. The nested records are
 * written by their own overloads, which the AccountState overloads call.
 */
#include "qx/account/account_state.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qx/account/api_error.hpp"
#include "qx/json.hpp"
#include "qx/log_file.hpp"

namespace qx::account {
namespace {

// Each enumeration's variant names (diagnostic texts) and JSON words, in declared order.
struct Names {
    std::string_view variant;
    std::string_view json;
};
// Rows are found by position, so a new or reordered enumerator needs the same change here; the
// array's size must grow with it.
constexpr std::array<Names, 4> kStatusNames = {{
    {"Loading", "loading"}, {"SignedOut", "signedOut"}, {"Waiting", "waiting"}, {"SignedIn", "signedIn"}}};
constexpr std::array<Names, 3> kReasonNames = {{
    {"UserSignedOut", "userSignedOut"}, {"Replaced", "replaced"}, {"Revoked", "revoked"}}};
constexpr std::array<Names, 4> kErrorNames = {{
    {"Expired", "expired"}, {"Cancelled", "cancelled"}, {"Network", "network"}, {"Server", "server"}}};

// A value past the end falls back to the first row instead of reading outside the table. In
// kReasonNames, value 2 gives "revoked", while 3 is not below the size 3 and gives row 0,
// "userSignedOut".
template <std::size_t N, class E>
const Names& names_of(const std::array<Names, N>& table, E value) {
    const auto i = static_cast<std::size_t>(value);
    return table[i < N ? i : 0];
}

const Names& names(AccountStatus s) { return names_of(kStatusNames, s); }
const Names& names(SignedOutReason r) { return names_of(kReasonNames, r); }
const Names& names(SignInError e) { return names_of(kErrorNames, e); }

// "Some(x)" with x written by `show`, or "None".
template <class T, class Show>
std::string option(const std::optional<T>& value, Show show) {
    return value ? "Some(" + std::string(show(*value)) + ")" : std::string("None");
}

// The branch is chosen at compile time: enumerations become their JSON word, strings and 64-bit
// integers are stored as they are, and other types go through their to_json overload. `if
// constexpr` is needed because the branches not taken would not compile for every type.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    if (!value) return nullptr;
    if constexpr (std::is_enum_v<T>) {
        return std::string(json_word(*value));
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::int64_t>) {
        return *value;
    } else {
        return to_json(*value);
    }
}

}  // namespace

std::string_view json_word(AccountStatus status) { return names(status).json; }
std::string_view json_word(SignedOutReason reason) { return names(reason).json; }
std::string_view json_word(SignInError error) { return names(error).json; }

// The ordered JSON type keeps keys in the order they are assigned, so the order of these lines is
// the order of the output.
nlohmann::ordered_json to_json(const SignInProgress& progress) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["confirmationCode"] = progress.confirmation_code;
    j["url"] = progress.url;
    j["expiresAtMs"] = progress.expires_at_ms;
    return j;
}

nlohmann::ordered_json to_json(const AccountInfo& info) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["userId"] = info.user_id;
    j["name"] = info.name;
    j["email"] = or_null(info.email);
    j["avatarUrl"] = or_null(info.avatar_url);
    j["signInMethods"] = info.sign_in_methods;
    return j;
}

// Each key is written whatever the status, with null for an absent value, so a reader need not
// tell a missing key from an empty one. The sign-in URL is included in full here, unlike in
// describe.
nlohmann::ordered_json to_json(const AccountState& state) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["status"] = std::string(json_word(state.status));
    j["signedOutReason"] = or_null(state.signed_out_reason);
    j["signIn"] = or_null(state.sign_in);
    j["signInError"] = or_null(state.sign_in_error);
    j["account"] = or_null(state.account);
    j["refreshedAtMs"] = or_null(state.refreshed_at_ms);
    j["thisRunOnly"] = state.this_run_only;
    return j;
}

// Account sends this text as the payload of its change event.
std::string to_json_text(const AccountState& state) { return json::dump(to_json(state)); }

std::string describe(const SignInProgress& progress) {
    // The URL's query holds the attempt's state value.
    return fmt::format("SignInProgress {{ confirmation_code: {}, url: <redacted>, expires_at_ms: {} }}",
                       log::quoted(progress.confirmation_code), progress.expires_at_ms);
}

std::string describe(const AccountInfo& info) {
    std::string methods = "[";
    for (std::size_t i = 0; i < info.sign_in_methods.size(); ++i) {
        // The separator goes before every element but the first, so an empty list prints as [] and
        // no comma trails.
        if (i > 0) methods += ", ";
        methods += log::quoted(info.sign_in_methods[i]);
    }
    methods += "]";
    return fmt::format(
        "AccountInfo {{ user_id: {}, name: {}, email: {}, avatar_url: {}, sign_in_methods: {} }}",
        log::quoted(info.user_id), log::quoted(info.name), option(info.email, log::quoted), option(info.avatar_url, log::quoted),
        methods);
}

std::string describe(const AccountState& state) {
    // `names` and `describe` are overloaded, so neither can be passed to `option` by name; these
    // generic lambdas let the argument's type pick the overload.
    const auto name = [](auto v) { return names(v).variant; };
    const auto record = [](const auto& v) { return describe(v); };
    return fmt::format(
        "AccountState {{ status: {}, signed_out_reason: {}, sign_in: {}, sign_in_error: {}, account: {}, "
        "refreshed_at_ms: {}, this_run_only: {} }}",
        names(state.status).variant, option(state.signed_out_reason, name), option(state.sign_in, record),
        option(state.sign_in_error, name), option(state.account, record),
        option(state.refreshed_at_ms, [](std::int64_t v) { return std::to_string(v); }), state.this_run_only);
}

// Only the expiry is printed. The verifier and state value are replaced by fixed text, so this
// result can go into Account::describe without revealing them.
std::string describe(const PendingSignIn& pending) {
    return fmt::format("Pending {{ verifier: <redacted>, state: <redacted>, expires_at_ms: {} }}",
                       pending.expires_at_ms);
}

}  // namespace qx::account

#pragma once

// The account service: everything this computer knows about its sign-in with the
// product's server. One per process, created by the application setup; `Account` is a
// cheap handle and its copies share one state.
//
// It holds three things, each under its own short lock (never held across a wait, a
// request, a key-store call or an event):
//   - the published AccountState: every change goes through publish(), which emits
//     "account:changed" with the new state to every window and, when the signed-in
//     account record appears or goes, has the session engine reload its glossary;
//   - the pending browser sign-in attempt (proof key, state value, expiry);
//   - the sign-in token in memory, kept between runs in the key store.
//
// It is also the client of the product server's API: every request is `site` + path,
// authorized with the token ("Bearer ...") when there is one, and ends in a decoded
// reply or an ApiError. The client never retries, logs or changes state.
//
//     Account account({.site = site_url(), .device_id = hardware_id(), .client = client,
//                      .events = windows, .opener = opener, .keys = keys, .executor = ex});
//     account.set_glossary_reload(engine_glossary_reload(engine));
//     auto me = co_await account.get_json<MeJson>("/api/v1/me");
//     if (!me && std::holds_alternative<ApiError::SignedOut>(me.error().value)) ...
//     account.publish([&](AccountState& s) { s.status = AccountStatus::SignedIn; });
//
// Lock order: a publication holds its own lock around the state lock (and the emit);
// otherwise only describe() holds two locks at once (state, then pending).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qx/account/account_state.hpp"
#include "qx/account/api_error.hpp"
#include "qx/account/api_reply.hpp"
#include "qx/account/token_store.hpp"
#include "qx/app_error.hpp"
#include "qx/log_throttle.hpp"
#include "qx/net/http_client.hpp"
#include "qx/net/http_request.hpp"
#include "qx/rt/runtime_clock.hpp"
#include "qx/secret.hpp"

namespace qx::engine {
class AccountAccess;
class Engine;
}  // namespace qx::engine
namespace qx::keychain {
class KeyStore;
}

namespace qx::account {

class UrlOpener;
class WindowEvents;

// Has the session engine reload its glossary (a detached task per call).
using GlossaryReload = std::function<boost::asio::awaitable<void>()>;

// The engine's glossary reload, reaching the engine through a weak reference: once the
// engine is gone the reload does nothing.
[[nodiscard]] GlossaryReload engine_glossary_reload(std::weak_ptr<engine::Engine> engine);

// Ends the live translation session, when one runs.
using LiveSessionEnd = std::function<boost::asio::awaitable<void>()>;

// The engine's session stop, reaching the engine through a weak reference: nothing once
// the engine is gone or while no session runs; a stop that fails is logged.
[[nodiscard]] LiveSessionEnd engine_live_session_end(std::weak_ptr<engine::Engine> engine);

struct AccountOptions {
    // The product site's base URL: scheme and host, no trailing slash.
    std::string site;
    // The device identity (64 lower-case hex digits, or empty).
    std::string device_id;
    // The HTTP client for the product's server; none when it could not be built.
    std::optional<net::HttpClient> client;
    // Where "account:changed" goes. Required.
    std::shared_ptr<WindowEvents> events;
    // Opens the site's pages in the browser; null: every open is refused (logged).
    std::shared_ptr<UrlOpener> opener;
    // The key store of the sign-in token; null behaves as an unreachable store.
    std::shared_ptr<keychain::KeyStore> keys;
    // Where the service's detached tasks run (glossary reloads, sign-in expiry, code
    // exchange, token deletion). Required.
    boost::asio::any_io_executor executor;
    // The clock for wall-clock times (Retry-After dates); null: the steady runtime clock.
    rt::RuntimeClock* clock = nullptr;
};

class Account {
public:
    // Starts at status loading with every other field empty, no attempt, no token.
    // std::invalid_argument without `events` or `executor`.
    explicit Account(AccountOptions options);

    // --- state --------------------------------------------------------------------

    // A copy of the published state.
    [[nodiscard]] AccountState get_account() const;

    // Applies `change` to the state under the state lock and returns the new state.
    // After the lock is released: emits "account:changed" with it (a refusal is the
    // warning "emit account state") and, when the account record appeared or went,
    // starts the glossary reload without waiting for it. Publications are emitted in
    // the order their changes were made, whatever threads they come from. Never fails;
    // `change` must not publish.
    AccountState publish(const std::function<void(AccountState&)>& change) const;
    // The same, when `change` returns true; when it returns false (it must then have
    // changed nothing) nothing is emitted and the result is none.
    std::optional<AccountState> publish_if(const std::function<bool(AccountState&)>& change) const;

    // Emits "account:changed" with this state; the windowing side's refusal.
    [[nodiscard]] std::expected<void, std::string> emit_account_changed(const AccountState& state) const;

    // The signed-in user's id: none without a token or without an account record (the
    // status is not consulted).
    [[nodiscard]] std::optional<std::string> user_id() const;

    // The engine's view of this service (its user_id() is this one's).
    [[nodiscard]] std::shared_ptr<engine::AccountAccess> access() const;

    // Sets what publish() runs when the account record appears or goes (none: nothing).
    void set_glossary_reload(GlossaryReload reload) const;
    // Sets how the live session is ended before the account becomes signed out (none:
    // there is no session to end).
    void set_live_session_end(LiveSessionEnd end) const;
    // Ends the live session through that hook, waiting at most kSignOutStopLimit (or
    // until `stop_by`, the end of a bound a caller's own stop has begun to spend): every
    // way the account becomes signed out (a sign-out whose removal ends late, a token the
    // server rejects) ends it first. A stop that outlasts the wait goes on by itself.
    [[nodiscard]] boost::asio::awaitable<void> end_live_session(std::optional<rt::Instant> stop_by = std::nullopt) const;

    // The pending browser sign-in attempt, and its replacement (none: removed).
    [[nodiscard]] std::optional<PendingSignIn> pending() const;
    void set_pending(std::optional<PendingSignIn> pending) const;
    // The number of the current attempt, raised by every set_pending: the attempt a
    // callback took stays current until another starts or it is cancelled.
    [[nodiscard]] std::uint64_t attempt_number() const;
    // Takes the pending attempt out when `matches` says so (under the pending lock, so
    // of two racing takers only one gets it), with its attempt number into `number` when
    // given: read under the same lock, so an attempt started on another thread right
    // after is never taken for this one.
    [[nodiscard]] std::optional<PendingSignIn> take_pending_if(const std::function<bool(const PendingSignIn&)>& matches,
                                                               std::uint64_t* number = nullptr) const;

    // --- token ----------------------------------------------------------------------

    // The token in memory, and its replacement (returns the new token generation).
    // Requests built later use the new one.
    [[nodiscard]] std::optional<Secret> token() const;
    std::uint64_t set_token(std::optional<Secret> token) const;

    // The token generation: raised by every set_token() and clear_token(), so that work
    // that read the token can tell, when it ends, whether the token has changed since.
    [[nodiscard]] std::uint64_t token_generation() const;
    // The token and its generation, read together.
    [[nodiscard]] std::pair<std::optional<Secret>, std::uint64_t> token_with_generation() const;

    // Forgets the token: drops the in-memory copy now and deletes the stored one in the
    // background (a failure is the warning "keychain delete"). Does not wait.
    void clear_token() const;
    // The same, only while the token is still the one of `generation`; whether it did.
    bool clear_token_if(std::uint64_t generation) const;
    // Drops the in-memory copy only (the stored one is gone already), while the token is
    // still the one of `generation`; whether it did.
    bool forget_token_if(std::uint64_t generation) const;

    // The key store's copy, on the blocking pool (see token_store.hpp): the stored token
    // or none, or the failure's text when the store did not give it (logged); whether it
    // was stored; how its deletion ended (a failure is logged). Saves and deletions run one
    // at a time in the order they were made, so that a deletion that follows a slow save
    // (a locked keyring prompting for its password) also comes after it. A load runs
    // beside them: a start-up load that waits on the keyring's prompt holds no sign-out
    // up (its token counts only while no other was set since, see token_generation).
    [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<Secret>, std::string>> load_token() const;
    [[nodiscard]] boost::asio::awaitable<bool> save_token(Secret token) const;
    [[nodiscard]] boost::asio::awaitable<TokenRemoval> delete_token() const;

    // --- the product server's API --------------------------------------------------

    // An authorized request: `site` + `path`, the body as compact JSON with
    // Content-Type application/json, "Authorization: Bearer {token}" when a token is
    // present now. Network "no http client (tls setup failed)" without a client.
    [[nodiscard]] std::expected<net::HttpRequest, ApiError> authorized_request(
        std::string method, std::string_view path, const nlohmann::json* body = nullptr) const;

    // Sends the request and classifies the reply (api_reply.hpp): the reply as JSON, or
    // Network with the HTTP client's text when no reply came.
    [[nodiscard]] boost::asio::awaitable<std::expected<ApiReply, ApiError>> send_json(net::HttpRequest request) const;

    // GET, POST and PUT of `path`, the reply decoded as T. A reply body over the server
    // client's limit (or T's own, max_reply_bytes) fails as Network "reply body too
    // large".
    template <class T = nlohmann::json>
    [[nodiscard]] boost::asio::awaitable<std::expected<T, ApiError>> get_json(std::string path) const {
        std::optional<nlohmann::json> no_body;
        auto reply = co_await request_json("GET", std::move(path), std::move(no_body), max_reply_bytes<T>());
        co_return decode_reply<T>(std::move(reply));
    }
    template <class T = nlohmann::json>
    [[nodiscard]] boost::asio::awaitable<std::expected<T, ApiError>> post_json(std::string path,
                                                                               nlohmann::json body) const {
        return with_body<T>("POST", std::move(path), std::move(body));
    }
    // POST with `token` as the credential, whatever token the account holds now (a
    // metered session is ended with the token that opened it, even after a sign-out).
    template <class T = nlohmann::json>
    [[nodiscard]] boost::asio::awaitable<std::expected<T, ApiError>> post_json_as(Secret token, std::string path,
                                                                                  nlohmann::json body) const {
        std::optional<nlohmann::json> payload(std::move(body));
        auto reply = co_await request_json("POST", std::move(path), std::move(payload), max_reply_bytes<T>(),
                                           std::move(token));
        co_return decode_reply<T>(std::move(reply));
    }
    template <class T = nlohmann::json>
    [[nodiscard]] boost::asio::awaitable<std::expected<T, ApiError>> put_json(std::string path,
                                                                              nlohmann::json body) const {
        return with_body<T>("PUT", std::move(path), std::move(body));
    }

    // --- profile and sign-out (profile_refresh.cpp, sign_out.cpp) -------------------

    // Asks the server whose token this is (GET /api/v1/me) and moves the state by the
    // outcome: signedIn with the new record; signedOut (replaced or revoked) on 401, the
    // token forgotten and the live session ended first; a warning "account refresh failed" otherwise. Without a
    // token: signedOut (a waiting sign-in keeps waiting). Returns the published state;
    // when the token changed while the request was out (a sign-out, a new sign-in) the
    // outcome is dropped and the current state returned. Never fails.
    [[nodiscard]] boost::asio::awaitable<AccountState> refresh() const;

    // Removes the stored token, waiting at most kTokenRemoveLimit, then forgets the
    // token, ends a waiting sign-in attempt (an exchange still under way for it then
    // changes nothing) and publishes signedOut with the reason userSignedOut; the server is told
    // afterwards, in the background, with the token as it was (POST
    // /api/v1/auth/app/logout; any reply is accepted, a failed request is the warning
    // "server sign-out failed; signing out locally"). A stored token that could not be
    // removed (a keyring that stays locked, does not answer in time, or cannot be
    // reached at all) fails with
    // "account.token_not_removed" and changes nothing else: the user is still signed in
    // and may try again. A removal that ends after the limit, having removed the token,
    // ends the live session and signs the user out then (while the token is still the
    // one it removed). The
    // removal does not wait behind a load of the token (load_token). `stop_by` is the end
    // of the session stop's bound when the caller has already stopped the session within
    // it (the sign_out command): the live session is then waited for only until then.
    [[nodiscard]] boost::asio::awaitable<std::expected<AccountState, AppError>> sign_out(
        std::optional<rt::Instant> stop_by = std::nullopt) const;

    // --- browser sign-in (sign_in.cpp) --------------------------------------------

    // The sign_in command: while waiting, opens the attempt's page again and returns the
    // state; otherwise starts a new attempt for the user-interface language.
    [[nodiscard]] std::expected<AccountState, std::string> sign_in(std::string_view language) const;
    // Starts an attempt: a new proof key and state value, the authorize page opened in
    // the browser, status waiting, and the expiry 600 s later. Fails with "random: ..."
    // or "site url: ..." and nothing changed.
    [[nodiscard]] std::expected<AccountState, std::string> start_sign_in(std::string_view language) const;
    // Opens the waiting attempt's page again (nothing without one).
    void reopen_sign_in() const;
    // Drops the attempt; waiting goes back to the status before it (see
    // status_without_attempt); the progress and error are cleared.
    AccountState cancel_sign_in() const;
    // The status an attempt that brought no new token leaves (cancelled, expired or
    // failed): signedIn while the token of an earlier sign-in is held, signedOut otherwise.
    [[nodiscard]] AccountStatus status_without_attempt() const;
    // The throttle of the log lines of refused deep links: at most one a second on the
    // service's clock, however many links come.
    [[nodiscard]] log::Throttle& refused_link_lines() const;

    // --- site and identity ------------------------------------------------------------

    [[nodiscard]] const std::string& site() const;
    [[nodiscard]] const std::string& device_id() const;
    // The clock of the service's timers and wall-clock times.
    [[nodiscard]] rt::RuntimeClock& clock() const;
    [[nodiscard]] const boost::asio::any_io_executor& executor() const;
    [[nodiscard]] const std::optional<net::HttpClient>& client() const;
    [[nodiscard]] WindowEvents& windows() const;
    // Wall-clock milliseconds since the Unix epoch (0 before it).
    [[nodiscard]] std::int64_t now_ms() const;

    // Hands the URL to the default browser; a refusal is the warning "open browser".
    void open_in_browser(const std::string& url) const;

    // "Account { inner: Inner { site: ..., state: ..., pending: ..., token: <redacted> } }";
    // the token, the proof key, the state value and the sign-in URL never appear.
    [[nodiscard]] std::string describe() const;

    struct Inner;

private:
    template <class T>
    [[nodiscard]] boost::asio::awaitable<std::expected<T, ApiError>> with_body(const char* method, std::string path,
                                                                               nlohmann::json body) const {
        std::optional<nlohmann::json> payload(std::move(body));
        auto reply = co_await request_json(method, std::move(path), std::move(payload), max_reply_bytes<T>());
        co_return decode_reply<T>(std::move(reply));
    }

    // `as`: the credential to send in place of the current token.
    [[nodiscard]] boost::asio::awaitable<std::expected<ApiReply, ApiError>> request_json(
        const char* method, std::string path, std::optional<nlohmann::json> body,
        std::optional<std::uint64_t> max_reply_bytes, std::optional<Secret> as = std::nullopt) const;

    void delete_stored_token_later() const;

    std::shared_ptr<Inner> inner_;
};

}  // namespace qx::account

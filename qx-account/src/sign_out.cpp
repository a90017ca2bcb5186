// Signing out: the command's steps and the account's own sign-out.

#include "qx/account/sign_out.hpp"

#include <atomic>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "qx/account/account.hpp"
#include "account_inner.hpp"
#include "qx/engine/engine.hpp"
#include "qx/json.hpp"
#include "qx/log.hpp"
#include "qx/rt/oneshot.hpp"
#include "qx/rt/spawn_blocking.hpp"
#include "qx/rt/timeout.hpp"
#include "qx/store/store.hpp"
#include "qx/store/store_error.hpp"
#include "qx/rt/spawn_detached.hpp"

namespace qx::account {
namespace {

constexpr std::string_view kTarget = "qx_account::sign_out";

}  // namespace

std::expected<SignOutRequest, std::string> SignOutRequest::from_json(const nlohmann::json& value) {
    json::Reader r(value, "struct SignOutRequest");
    SignOutRequest request{.delete_local_data = r.get<bool>("deleteLocalData")};
    if (const auto& e = r.error()) return std::unexpected(*e);
    return request;
}

boost::asio::awaitable<void> end_token_at_server(Account account, Secret token, std::string failure_warning) {
    if (!account.client()) co_return;
    net::HttpRequest request("POST", account.site() + "/api/v1/auth/app/logout");
    request.bearer(token);
    auto reply = co_await account.client()->send(std::move(request));
    if (!reply) log::warn(kTarget, failure_warning, {{"error", log::Display{reply.error().message}}});
}

namespace {

// Tells the server that the signed-out token is no longer used.
boost::asio::awaitable<void> tell_server_signed_out(Account account, Secret token) {
    return end_token_at_server(std::move(account), std::move(token), "server sign-out failed; signing out locally");
}

// Runs `op` as a task of its own and waits for it at most `limit`: giving up leaves it
// running where it stands (a keyring waiting for its password, a server that does not
// answer) instead of waiting for it to notice a cancellation. None when the limit passed.
template <class T>
boost::asio::awaitable<std::optional<T>> within(const Account& account, rt::Duration limit,
                                                boost::asio::awaitable<T> op) {
    auto [done_tx, done_rx] = rt::Oneshot<T>::channel();
    auto run = [](boost::asio::awaitable<T> work, rt::OneshotSender<T> done) -> boost::asio::awaitable<void> {
        (void)done.send(co_await std::move(work));
    };
    qx::rt::spawn_detached(account.executor(), run(std::move(op), std::move(done_tx)));
    auto waited = co_await rt::timeout(account.clock(), limit, done_rx.recv());
    if (!waited || !*waited) co_return std::nullopt;
    co_return std::move(**waited);
}

}  // namespace

boost::asio::awaitable<void> Account::end_live_session(std::optional<rt::Instant> stop_by) const {
    LiveSessionEnd end;
    {
        std::lock_guard lock(inner_->reload_mutex);
        end = inner_->session_end;
    }
    if (!end) co_return;
    auto ended = [](LiveSessionEnd stop) -> boost::asio::awaitable<bool> {
        co_await stop();
        co_return true;
    };
    const rt::Duration limit = stop_by ? *stop_by - clock().now() : rt::Duration(kSignOutStopLimit);
    if (limit <= rt::Duration::zero()) {
        // The bound is spent already (the stop it was spent on was told so): the stop
        // goes on by itself, not waited for a second time.
        qx::rt::spawn_detached(executor(), end());
        co_return;
    }
    if (!co_await within(*this, limit, ended(std::move(end)))) {
        log::warn(kTarget, "sign-out: session did not stop in time");
    }
}

namespace {

// The local sign-out once the stored token is gone, for the token of `generation`: the
// token forgotten, signedOut published, the server told in the background. None when
// the token changed since (a new sign-in): that one stays.
std::optional<AccountState> sign_out_locally(const Account& account, const std::optional<Secret>& token,
                                             std::uint64_t generation) {
    // The token is forgotten and a waiting sign-in ended under the state lock, as an
    // exchange decides under it whether its attempt is current: an exchange that ends
    // meanwhile either signs in first (and its token stays) or finds its attempt gone,
    // never signs in between the two and is then published signed out.
    auto published = account.publish_if([&](AccountState& s) {
        if (!account.forget_token_if(generation)) return false;
        // A waiting sign-in ends with the sign-out: a later link for it matches nothing,
        // and an exchange under way for it is no longer the current attempt.
        account.set_pending(std::nullopt);
        s.status = AccountStatus::SignedOut;
        s.account.reset();
        s.sign_in.reset();
        s.signed_out_reason = SignedOutReason::UserSignedOut;
        s.sign_in_error.reset();
        s.this_run_only = false;
        return true;
    });
    if (!published) return std::nullopt;
    AccountState state = std::move(*published);
    // The server is told with the token copied before, after the local sign-out has
    // taken effect: a server that is slow to answer does not hold the sign-out up.
    if (token && account.client()) {
        qx::rt::spawn_detached(account.executor(), tell_server_signed_out(account, *token));
    }
    return state;
}

// The same, ending the live session first (a session the user started while the
// removal was waiting, say), while the token is still the one of `generation`.
boost::asio::awaitable<std::optional<AccountState>> end_session_and_sign_out(
    Account account, std::optional<Secret> token, std::uint64_t generation,
    std::optional<rt::Instant> stop_by = std::nullopt) {
    if (account.token_generation() != generation) co_return std::nullopt;
    co_await account.end_live_session(stop_by);
    co_return sign_out_locally(account, token, generation);
}

// Who of the removal and its waiter is done first: the removal's end, or the waiter
// giving up on it. The later one of the two decides what a removed token does.
struct Removal {
    std::atomic<bool> removed{false};
    std::atomic<bool> settled{false};  // set by the first of the two
};

}  // namespace

boost::asio::awaitable<std::expected<AccountState, AppError>> Account::sign_out(
    std::optional<rt::Instant> stop_by) const {
    const auto [token, generation] = token_with_generation();
    // The stored copy goes first: one left behind would sign the user in again at the
    // next start. A keyring that stays locked (or keeps its prompt open) leaves the user
    // signed in, told, and free to try again; a removal that ends after the wait was
    // given up still signs the user out, as asked. A store that cannot be reached has
    // removed nothing, unless it never held this sign-in's token (its save found no store
    // or was refused: this run only), where nothing of it can be left behind; a desktop
    // without any key store signs out so.
    const bool never_stored = token.has_value() && get_account().this_run_only;
    auto removal = std::make_shared<Removal>();
    auto remove = [](Account self, std::shared_ptr<Removal> r, std::optional<Secret> token, std::uint64_t generation,
                     bool never_stored) -> boost::asio::awaitable<bool> {
        const TokenRemoval outcome = co_await self.delete_token();
        const bool removed =
            outcome == TokenRemoval::removed || (outcome == TokenRemoval::unreachable && never_stored);
        if (outcome == TokenRemoval::unreachable && never_stored) {
            log::info(kTarget, "the key store cannot be reached and never held this sign-in's token; signing out");
        }
        r->removed = removed;
        if (r->settled.exchange(true) && removed) {
            log::info(kTarget, "the sign-in token was removed after the sign-out stopped waiting; signing out");
            (void)co_await end_session_and_sign_out(self, token, generation);
        }
        co_return removed;
    };
    const std::optional<bool> waited = co_await within(*this, kTokenRemoveLimit, remove(*this, removal, token, generation, never_stored));
    if (!waited) {
        log::warn(kTarget, "keychain delete", {{"error", log::Display{"the key store did not answer in time"}}});
        // The removal ended after all, between the limit and now: it is taken as it is.
        if (removal->settled.exchange(true) && removal->removed) {
            if (auto state = co_await end_session_and_sign_out(*this, token, generation, stop_by)) {
                co_return std::move(*state);
            }
            co_return get_account();
        }
    }
    if (!waited.value_or(false)) {
        co_return std::unexpected(AppError{std::string(kTokenNotRemovedCode),
                                           "the sign-in token could not be removed from the keyring"});
    }
    (void)removal->settled.exchange(true);
    if (auto state = co_await end_session_and_sign_out(*this, token, generation, stop_by)) {
        co_return std::move(*state);
    }
    // A new sign-in came while the token was being removed: it stays.
    co_return get_account();
}

boost::asio::awaitable<std::expected<AccountState, AppError>> sign_out(Account account, engine::Engine& engine,
                                                                       SignOutRequest request) {
    // A stop that hangs is not waited for twice: when this one outlasts its bound, the
    // account's own end of the live session, before it signs out, does not wait for it
    // again. A stop that ended (or none at all) leaves the full bound to a session the
    // user starts while the key store is still removing the token.
    std::optional<rt::Instant> stop_by;
    if (engine.snapshot().state.status != engine::SessionStatus::Idle) {
        // Bounded as the quit bounds it: a stop held up by a server that does not answer
        // the metered session's end goes on by itself (the meter ends that session with
        // the token it was opened with).
        auto stopped = co_await within(account, kSignOutStopLimit, engine.stop_session());
        if (!stopped) {
            log::warn(kTarget, "sign-out: session did not stop in time");
            stop_by = account.clock().now();
        } else if (!*stopped) {
            co_return std::unexpected(std::move(stopped->error()));
        }
    }
    if (request.delete_local_data) {
        auto deletion = [store = engine.store()]() -> std::expected<void, AppError> {
            if (!store) return std::unexpected(AppError::internal("no local store"));
            auto deleted = store->delete_all();
            if (!deleted) return std::unexpected(store::to_app_error(deleted.error()));
            return {};
        };
        auto done = co_await rt::spawn_blocking(std::move(deletion));
        if (!done) co_return std::unexpected(std::move(done.error()));
        if (!*done) co_return std::unexpected(std::move(done->error()));
    }
    co_return co_await account.sign_out(stop_by);
}

}  // namespace qx::account

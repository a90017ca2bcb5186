// Signing out: the command's steps and the account's own sign-out.

#include "qx/account/sign_out.hpp"

#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "qx/account/account.hpp"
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

namespace {

// Tells the server that the token is no longer used. Any reply will do; only a request
// that got none is worth a warning.
boost::asio::awaitable<void> tell_server_signed_out(Account account, Secret token) {
    net::HttpRequest request("POST", account.site() + "/api/v1/auth/app/logout");
    request.bearer(token);
    auto reply = co_await account.client()->send(std::move(request));
    if (!reply) {
        log::warn(kTarget, "server sign-out failed; signing out locally",
                  {{"error", log::Display{reply.error().message}}});
    }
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

boost::asio::awaitable<std::expected<AccountState, AppError>> Account::sign_out() const {
    const std::optional<Secret> token = this->token();
    // The stored copy goes first: one left behind would sign the user in again at the
    // next start. A keyring that stays locked (or keeps its prompt open) leaves the user
    // signed in, told, and free to try again.
    const std::optional<bool> removed = co_await within(*this, kTokenRemoveLimit, delete_token());
    if (!removed.value_or(false)) {
        if (!removed) {
            log::warn(kTarget, "keychain delete", {{"error", log::Display{"the key store did not answer in time"}}});
        }
        co_return std::unexpected(AppError{std::string(kTokenNotRemovedCode),
                                           "the sign-in token could not be removed from the keyring"});
    }
    set_token(std::nullopt);
    AccountState state = publish([](AccountState& s) {
        s.status = AccountStatus::SignedOut;
        s.account.reset();
        s.sign_in.reset();
        s.signed_out_reason = SignedOutReason::UserSignedOut;
        s.sign_in_error.reset();
        s.this_run_only = false;
    });
    // The server is told with the token copied above, after the local sign-out has taken
    // effect: a server that is slow to answer does not hold the sign-out up.
    if (token && client()) {
        qx::rt::spawn_detached(executor(), tell_server_signed_out(*this, *token));
    }
    co_return state;
}

boost::asio::awaitable<std::expected<AccountState, AppError>> sign_out(Account account, engine::Engine& engine,
                                                                       SignOutRequest request) {
    if (engine.snapshot().state.status != engine::SessionStatus::Idle) {
        // Bounded as the quit bounds it: a stop held up by a server that does not answer
        // the metered session's end goes on by itself (the meter ends that session with
        // the token it was opened with).
        auto stopped = co_await within(account, kSignOutStopLimit, engine.stop_session());
        if (!stopped) {
            log::warn(kTarget, "sign-out: session did not stop in time");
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
    co_return co_await account.sign_out();
}

}  // namespace qx::account

// Signing out: the command's steps and the account's own sign-out.

#include "qx/account/sign_out.hpp"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "qx/account/account.hpp"
#include "qx/engine/engine.hpp"
#include "qx/json.hpp"
#include "qx/log.hpp"
#include "qx/rt/spawn_blocking.hpp"
#include "qx/store/store.hpp"
#include "qx/store/store_error.hpp"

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

boost::asio::awaitable<AccountState> Account::sign_out() const {
    const std::optional<Secret> token = this->token();
    if (token && client()) {
        net::HttpRequest request("POST", site() + "/api/v1/auth/app/logout");
        request.bearer(*token);
        // Any reply will do; only a request that got none is worth a warning.
        auto reply = co_await client()->send(std::move(request));
        if (!reply) {
            log::warn(kTarget, "server sign-out failed; signing out locally",
                      {{"error", log::Display{reply.error().message}}});
        }
    }
    clear_token();
    co_return publish([](AccountState& s) {
        s.status = AccountStatus::SignedOut;
        s.account.reset();
        s.sign_in.reset();
        s.signed_out_reason = SignedOutReason::UserSignedOut;
        s.sign_in_error.reset();
        s.this_run_only = false;
    });
}

boost::asio::awaitable<std::expected<AccountState, AppError>> sign_out(Account account, engine::Engine& engine,
                                                                       SignOutRequest request) {
    if (engine.snapshot().state.status != engine::SessionStatus::Idle) {
        auto stopped = co_await engine.stop_session();
        if (!stopped) co_return std::unexpected(std::move(stopped.error()));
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

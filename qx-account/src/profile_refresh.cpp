// The profile refresh and its background loop.

#include "qx/account/profile_refresh.hpp"

#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>

#include <nlohmann/json.hpp>

#include "qx/account/account.hpp"
#include "qx/json.hpp"
#include "qx/log.hpp"
#include "qx/rt/oneshot.hpp"
#include "qx/rt/select.hpp"
#include "qx/rt/sleep.hpp"
#include "qx/rt/spawn_detached.hpp"

namespace qx::account {
namespace {

constexpr std::string_view kTarget = "qx_account::refresh";

}  // namespace

std::expected<MeJson, std::string> MeJson::from_json(const nlohmann::json& value) {
    json::Reader r(value, "struct MeJson");
    MeJson me;
    me.id = r.get<std::string>("id");
    me.name = r.get<std::string>("name");
    me.email = r.opt<std::string>("email");
    me.avatar_url = r.opt<std::string>("avatarUrl");
    if (r.has("identities")) {
        const nlohmann::json* list = r.field("identities");
        if (list != nullptr && !list->is_array()) {
            r.fail("invalid type for `identities`, expected a sequence");
        } else if (list != nullptr) {
            for (const auto& item : *list) {
                auto text = json::read<std::string>(item);
                if (!text) {
                    r.fail(std::move(text.error()));
                    break;
                }
                me.identities.push_back(std::move(*text));
            }
        }
    }
    if (const auto& e = r.error()) return std::unexpected(*e);
    return me;
}

AccountInfo MeJson::to_account_info() const& {
    return AccountInfo{
        .user_id = id, .name = name, .email = email, .avatar_url = avatar_url, .sign_in_methods = identities};
}

boost::asio::awaitable<AccountState> Account::refresh() const {
    const auto [token, generation] = token_with_generation();
    // An outcome is applied only while the token it was asked for is still the current
    // one: a sign-out or a new sign-in in between makes it stale, and it is dropped.
    const auto current = [this, generation = generation] { return token_generation() == generation; };

    if (!token) {
        auto published = publish_if([&](AccountState& s) {
            if (!current()) return false;
            if (s.status != AccountStatus::Waiting) s.status = AccountStatus::SignedOut;
            s.account.reset();
            s.this_run_only = false;
            return true;
        });
        co_return published ? std::move(*published) : get_account();
    }

    auto me = co_await get_json<MeJson>("/api/v1/me");
    std::optional<AccountState> published;
    if (me) {
        AccountInfo info = me->to_account_info();
        const std::int64_t now = now_ms();
        published = publish_if([&](AccountState& s) {
            if (!current()) return false;
            s.status = AccountStatus::SignedIn;
            s.account = std::move(info);
            s.signed_out_reason.reset();
            s.refreshed_at_ms = now;
            return true;
        });
    } else if (const auto* rejected = std::get_if<ApiError::SignedOut>(&me.error().value)) {
        // The token is dropped before the new state is seen, so no later request uses it;
        // a token that has already been replaced is left alone.
        const bool replaced = rejected->replaced;
        const bool cleared = clear_token_if(generation);
        // The live session goes before the account is seen signed out.
        if (cleared) co_await end_live_session();
        published = publish_if([&](AccountState& s) {
            // Clearing raised the generation once; anything beyond that is newer.
            if (!cleared || token_generation() != generation + 1) return false;
            s.status = AccountStatus::SignedOut;
            s.account.reset();
            s.signed_out_reason = replaced ? SignedOutReason::Replaced : SignedOutReason::Revoked;
            s.this_run_only = false;
            return true;
        });
    } else {
        log::warn(kTarget, "account refresh failed", {{"error", log::Display{account::describe(me.error())}}});
        published = publish_if([&](AccountState& s) {
            if (!current()) return false;
            if (s.status == AccountStatus::Loading) s.status = AccountStatus::SignedIn;
            return true;
        });
    }
    co_return published ? std::move(*published) : get_account();
}

namespace {

using LoadedToken = std::expected<std::optional<Secret>, std::string>;

// Runs the key store's load to its end and hands its outcome over.
boost::asio::awaitable<void> load_and_report(Account account, rt::OneshotSender<LoadedToken> done) {
    auto loaded = co_await account.load_token();
    (void)done.send(std::move(loaded));
}

// Without the stored token for now: signed out, and a sign-in lasts for this run only.
void signed_out_this_run(const Account& account, std::uint64_t generation) {
    (void)account.publish_if([&](AccountState& s) {
        if (account.token_generation() != generation) return false;
        if (s.status == AccountStatus::Loading) s.status = AccountStatus::SignedOut;
        s.this_run_only = true;
        return true;
    });
}

// The key store's answer after the start-up stopped waiting for it: its token is taken,
// and refreshed, while nobody has set one since.
boost::asio::awaitable<void> apply_late_token(Account account, rt::OneshotReceiver<LoadedToken> answer,
                                              std::uint64_t generation) {
    const std::optional<LoadedToken> late = co_await answer.recv();
    if (!late || !*late || account.token_generation() != generation) co_return;
    log::info(kTarget, "sign-in token loaded");
    std::optional<Secret> token = **late;
    const bool found = token.has_value();
    if (found) generation = account.set_token(std::move(token));
    (void)account.publish_if([&](AccountState& s) {
        if (account.token_generation() != generation || !s.this_run_only) return false;
        s.this_run_only = false;
        return true;
    });
    if (found) (void)co_await account.refresh();
}

// Puts the stored token into memory; false when the key store did not give it within
// the limit, the state then showing signed out meanwhile.
boost::asio::awaitable<bool> take_stored_token(Account account) {
    auto [done_tx, done_rx] = rt::Oneshot<LoadedToken>::channel();
    qx::rt::spawn_detached(account.executor(), load_and_report(account, std::move(done_tx)));
    const std::uint64_t generation = account.token_generation();
    rt::RuntimeClock& clock = account.clock();
    const rt::Instant deadline = clock.now() + kTokenLoadLimit;
    auto first = co_await rt::select(rt::biased, rt::on_reply(done_rx), rt::on_deadline(clock, deadline));
    if (first.index() == 0) {
        std::optional<LoadedToken> loaded = std::move(std::get<0>(first));
        if (loaded && !*loaded) {
            // Logged by the store: the keyring kept its token from us.
            signed_out_this_run(account, generation);
            co_return false;
        }
        account.set_token(loaded ? std::move(**loaded) : std::nullopt);
        co_return true;
    }
    log::warn(kTarget, "could not load the sign-in token",
              {{"error", log::Display{"the key store did not answer in time"}}});
    signed_out_this_run(account, generation);
    qx::rt::spawn_detached(account.executor(), apply_late_token(account, std::move(done_rx), generation));
    co_return false;
}

}  // namespace

boost::asio::awaitable<void> account_refresh_loop(Account account) {
    const bool loaded = co_await take_stored_token(account);
    if (loaded) (void)co_await account.refresh();
    for (;;) {
        do {
            co_await rt::sleep(account.clock(), kRefreshPeriod);
        } while (!account.token());
        (void)co_await account.refresh();
    }
}

}  // namespace qx::account

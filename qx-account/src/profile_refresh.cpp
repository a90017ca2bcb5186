// The profile refresh and its background loop.

#include "qx/account/profile_refresh.hpp"

#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "qx/account/account.hpp"
#include "qx/json.hpp"
#include "qx/log.hpp"
#include "qx/rt/sleep.hpp"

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

boost::asio::awaitable<void> account_refresh_loop(Account account) {
    account.set_token(co_await account.load_token());
    for (;;) {
        (void)co_await account.refresh();
        do {
            co_await rt::sleep(account.clock(), kRefreshPeriod);
        } while (!account.token());
    }
}

}  // namespace qx::account

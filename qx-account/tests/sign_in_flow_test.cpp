// The whole browser sign-in against a fake product server: the sign-in opens the
// authorize page, a browser stand-in follows its redirect into the deep link, the code
// is exchanged with the proof key, the token is stored, the profile is loaded and the
// account is signed in.

#include <map>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "qx/account/product.hpp"
#include "qx/account/sign_in.hpp"
#include "qx/account/sign_in_callback.hpp"
#include "qx/account/token_store.hpp"
#include "qx/base64.hpp"
#include "qx/json.hpp"
#include "qx/sha256.hpp"
#include "qx/testing/fake_http_server.hpp"

namespace qx::account {
namespace {

using qx::testing::HttpRecordedRequest;
using qx::testing::HttpReply;

// The query of a request target as name → raw value.
std::map<std::string, std::string> query_of(const std::string& target) {
    std::map<std::string, std::string> out;
    const auto q = target.find('?');
    if (q == std::string::npos) return out;
    std::string_view rest = std::string_view(target).substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const auto eq = pair.find('=');
        out.emplace(std::string(pair.substr(0, eq)), eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1)));
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    }
    return out;
}

// A browser stand-in: loads the page it is asked to open and hands a redirect into the
// application's scheme to the callback handler, as the desktop would.
class FollowingBrowser final : public UrlOpener {
public:
    FollowingBrowser(boost::asio::io_context& ioc, net::HttpClient client) : ioc_(ioc), client_(std::move(client)) {}

    // The account that links go to; the service holds this browser, so the test detaches
    // it at the end to break the cycle.
    void attach(std::optional<Account> account) { account_ = std::move(account); }

    std::expected<void, std::string> open_url(const std::string& url) override {
        auto visit = [this, url]() -> boost::asio::awaitable<void> {
            auto page = co_await client_.send(net::HttpRequest::get(url));
            if (!page || page->status / 100 != 3) co_return;
            const auto location = page->header("location");
            if (location && location->starts_with("orvandelle:") && account_) {
                handle_deep_link(*account_, std::string(*location));
            }
        };
        boost::asio::co_spawn(ioc_, std::move(visit), boost::asio::detached);
        return {};
    }

private:
    boost::asio::io_context& ioc_;
    net::HttpClient client_;
    std::optional<Account> account_;
};

class SignInFlowTest : public testing::AccountTest {};

TEST_F(SignInFlowTest, SignInThroughTheBrowserEndsSignedInWithTheProfile) {
    qx::testing::FakeHttpServer site;
    std::mutex mutex;
    std::map<std::string, std::string> authorized;  // the authorize page's query; guarded by mutex

    site.route("GET", "/app/authorize", [&](const HttpRecordedRequest& request) {
        auto query = query_of(request.target);
        std::lock_guard lock(mutex);
        authorized = query;
        return HttpReply::html(302, "").header(
            "Location", "orvandelle://auth/callback?state=" + query["state"] + "&code=one-time");
    });
    site.route("POST", "/api/v1/auth/app/token", [&](const HttpRecordedRequest& request) {
        const auto body = json::parse(request.body);
        std::string challenge;
        {
            std::lock_guard lock(mutex);
            challenge = authorized["challenge"];
        }
        const bool proven = body && body->value("code", "") == "one-time" &&
                            base64::encode_url(Sha256::digest(body->value("codeVerifier", ""))) == challenge;
        return proven ? HttpReply::json(200, R"({"token":"tok-e2e"})")
                      : HttpReply::json(400, R"({"error":{"code":"invalid_grant"}})");
    });
    site.route("GET", "/api/v1/me", [](const HttpRecordedRequest& request) {
        const std::string* auth = request.header("authorization");
        if (auth == nullptr || *auth != "Bearer tok-e2e") return HttpReply::json(401, "{}");
        return HttpReply::json(200, R"({"id":"u-42","name":"Grace","identities":["email"]})");
    });

    auto client = build_server_client(std::nullopt, &clock);
    ASSERT_TRUE(client);
    auto browser = std::make_shared<FollowingBrowser>(ioc, *client);
    Account account({.site = site.url(""),
                     .device_id = "dev-1",
                     .client = *client,
                     .events = windows,
                     .opener = browser,
                     .keys = keys,
                     .executor = ioc.get_executor(),
                     .clock = &clock});
    browser->attach(account);

    const auto started = account.sign_in("en");
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->status, AccountStatus::Waiting);
    ASSERT_TRUE(pump_until([&] { return account.get_account().account.has_value(); }));

    const AccountState state = account.get_account();
    ASSERT_TRUE(state.account);
    EXPECT_EQ(state.account->user_id, "u-42");
    EXPECT_EQ(state.account->sign_in_methods, std::vector<std::string>{"email"});
    EXPECT_FALSE(state.sign_in);
    EXPECT_FALSE(state.sign_in_error);
    EXPECT_EQ(state.refreshed_at_ms, clock.unix_ms());
    EXPECT_EQ(account.token(), Secret("tok-e2e"));
    EXPECT_TRUE(pump_until([&] { return load_stored_token(keys.get()) == Secret("tok-e2e"); }));
    EXPECT_FALSE(account.pending());
    EXPECT_EQ(windows->main_window_shown(), 1);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(authorized["v"], kProductVersion);
        EXPECT_EQ(authorized["challenge"].size(), 43U);
    }
    // The windows saw waiting, then the token's arrival, then signed in.
    const auto published = windows->named("account:changed");
    ASSERT_GE(published.size(), 3U);
    EXPECT_EQ(published.front(), to_json_text(*started));
    EXPECT_EQ(published.back(), to_json_text(state));
    browser->attach(std::nullopt);
}

}  // namespace
}  // namespace qx::account

#include "qx/desktop/commands/account_commands.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qx/account/account.hpp"
#include "qx/account/sign_in.hpp"
#include "qx/desktop/commands/command_dispatcher.hpp"
#include "qx/engine/engine.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/manual_clock.hpp"
#include "qx/testing/recording_event_sink.hpp"
#include "qx/testing/recording_url_opener.hpp"
#include "qx/testing/recording_window_events.hpp"

namespace qx::desktop {
namespace {

using Json = nlohmann::json;

// The shell as the commands see it, recording what they asked.
class RecordingShell final : public AppShell {
public:
    void show_main_window(std::optional<std::string> route) override { shown.push_back(std::move(route)); }
    void request_quit() override { ++quits; }

    std::vector<std::optional<std::string>> shown;
    int quits = 0;
};

struct Reply {
    bool ok = false;
    std::string json;

    [[nodiscard]] Json value() const { return Json::parse(json); }
};

// The real engine (for its settings and the sign-out's session step) and a real account
// service without an HTTP client, with recording windows and browser, behind the
// dispatcher. The engine's settings carry `language` as the interface language.
class AccountCommands {
public:
    explicit AccountCommands(std::string language = "en", std::string site = "https://site.test") {
        Settings settings = Settings::defaults();
        settings.ui_language = std::move(language);
        engine = std::make_shared<engine::Engine>(engine::EngineParts{.sink = sink}, std::move(settings), clock);
        account = std::make_shared<account::Account>(account::AccountOptions{
            .site = std::move(site),
            .events = windows,
            .opener = opener,
            .executor = io.get_executor(),
            .clock = &account_clock});
        dispatcher.states().manage_engine(std::make_shared<EngineCommands>(engine));
        dispatcher.states().manage(ManagedState::Account, account);
        install_shell_commands(dispatcher, shell);
    }

    // Lets every task the commands left behind end (a sign-in's expiry, the background
    // deletion of a forgotten token) before the io_context goes.
    ~AccountCommands() {
        account_clock.advance(io, account::kSignInLifetime + std::chrono::seconds(1));
        io.restart();
        io.run();
    }
    AccountCommands(const AccountCommands&) = delete;
    AccountCommands& operator=(const AccountCommands&) = delete;

    // Invokes the command from `window` and runs it to its one reply.
    Reply call(std::string_view name, const Json& args = Json::object(), std::string window = "main") {
        std::vector<Reply> replies;
        EXPECT_TRUE(dispatcher.invoke(name, args, std::move(window), [&](bool ok, std::string json) {
            replies.push_back({ok, std::move(json)});
        }));
        // Runs until the reply, not until idle: a sign-in's expiry task stays waiting on
        // the account clock. A blocking job of an earlier call may release its hold on the
        // io_context only now and stop it, so a stopped io_context is restarted; twice
        // nothing to run means the reply will not come.
        for (int idle = 0; replies.empty() && idle < 2;) {
            io.restart();
            idle = io.run_one() == 0 ? idle + 1 : 0;
        }
        io.restart();
        EXPECT_EQ(replies.size(), 1U);
        return replies.empty() ? Reply{} : replies.front();
    }

    qx::testing::ManualClock clock;
    std::shared_ptr<qx::testing::RecordingEventSink> sink = std::make_shared<qx::testing::RecordingEventSink>();
    std::shared_ptr<qx::testing::RecordingWindowEvents> windows =
        std::make_shared<qx::testing::RecordingWindowEvents>();
    std::shared_ptr<qx::testing::RecordingUrlOpener> opener = std::make_shared<qx::testing::RecordingUrlOpener>();
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    std::shared_ptr<engine::Engine> engine;
    std::shared_ptr<account::Account> account;
    boost::asio::io_context io;
    // The clock of the sign-in's expiry, which never fires here.
    rt::VirtualClock account_clock;
    CommandDispatcher dispatcher{io.get_executor()};
};

// The query pairs of a URL in order.
std::vector<std::pair<std::string, std::string>> query_of(const std::string& url) {
    std::vector<std::pair<std::string, std::string>> out;
    std::string_view q = std::string_view(url).substr(url.find('?') + 1);
    while (!q.empty()) {
        const auto amp = q.find('&');
        const std::string_view pair = q.substr(0, amp);
        const auto eq = pair.find('=');
        out.emplace_back(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    }
    return out;
}

bool is_base64url(const std::string& s) {
    return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos;
}

// Sign-in starts one attempt in the interface language, shows its confirmation code and
// opens its page; asking again while it waits reopens the same page; cancelling drops it.
TEST(AccountCommandsTest, SignInShowsTheCodeAndCancelEndsIt) {
    AccountCommands f("zh-hk");
    EXPECT_EQ(f.call("get_account").json,
              R"({"status":"loading","signedOutReason":null,"signIn":null,"signInError":null,"account":null,)"
              R"("refreshedAtMs":null,"thisRunOnly":false})");
    EXPECT_EQ(account::derive_confirmation_code("abc"), "Q9W-1DF");

    const Reply first = f.call("sign_in");
    ASSERT_TRUE(first.ok) << first.json;
    const Json state = first.value();
    EXPECT_EQ(state["status"], "waiting");
    const std::string url = state["signIn"]["url"];
    EXPECT_EQ(url.rfind("https://site.test/zh-tw/app/authorize?", 0), 0U) << url;
    const auto query = query_of(url);
    ASSERT_EQ(query.size(), 5U);
    const char* keys[] = {"challenge", "state", "device", "os", "v"};
    for (std::size_t i = 0; i < query.size(); ++i) EXPECT_EQ(query[i].first, keys[i]);
    EXPECT_EQ(query[0].second.size(), 43U);
    EXPECT_EQ(query[1].second.size(), 32U);
    EXPECT_TRUE(is_base64url(query[0].second) && is_base64url(query[1].second));
    EXPECT_EQ(state["signIn"]["confirmationCode"], account::derive_confirmation_code(query[1].second));
    EXPECT_EQ(f.opener->urls(), std::vector<std::string>{url});
    EXPECT_EQ(f.windows->named("account:changed").size(), 1U);

    const Reply again = f.call("sign_in");
    EXPECT_EQ(again.value()["signIn"], state["signIn"]);
    EXPECT_EQ(f.opener->urls(), (std::vector<std::string>{url, url}));
    EXPECT_TRUE(f.account->pending().has_value());

    const Reply cancelled = f.call("cancel_sign_in");
    EXPECT_EQ(cancelled.value()["status"], "signedOut");
    EXPECT_TRUE(cancelled.value()["signIn"].is_null());
    EXPECT_FALSE(f.account->pending().has_value());
    EXPECT_EQ(f.windows->named("account:changed").size(), 2U);
    EXPECT_EQ(f.call("get_account").json, cancelled.json);
}

// The sign-in page's locale path follows the interface language.
TEST(AccountCommandsTest, SignInPageLocale) {
    const std::pair<const char*, const char*> cases[] = {
        {"en", "https://site.test/app/authorize?"},
        {"pt", "https://site.test/pt-br/app/authorize?"},
        {"zh-CN", "https://site.test/zh-cn/app/authorize?"},
    };
    for (const auto& [language, prefix] : cases) {
        SCOPED_TRACE(language);
        AccountCommands f(language);
        const std::string url = f.call("sign_in").value()["signIn"]["url"];
        EXPECT_EQ(url.rfind(prefix, 0), 0U) << url;
    }
}

// A site that makes no URL fails the sign-in with the parser's text; nothing changes.
TEST(AccountCommandsTest, SignInWithABadSiteFails) {
    AccountCommands f("en", "not a site");
    const Reply reply = f.call("sign_in");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value()["code"], "internal");
    EXPECT_EQ(reply.value()["message"].get<std::string>().rfind("site url: ", 0), 0U) << reply.json;
    EXPECT_EQ(f.account->get_account().status, account::AccountStatus::Loading);
    EXPECT_TRUE(f.opener->urls().empty());
    EXPECT_FALSE(f.account->pending().has_value());
}

// Without a token the refresh settles on signed out; sign-out publishes userSignedOut,
// and a sign-out whose data deletion fails leaves the account as it was.
TEST(AccountCommandsTest, RefreshAndSignOut) {
    AccountCommands f;
    EXPECT_EQ(f.call("refresh_account").value()["status"], "signedOut");

    const Reply failed = f.call("sign_out", {{"request", {{"deleteLocalData", true}}}});
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.json, R"({"code":"internal","message":"no local store"})");
    EXPECT_EQ(f.account->get_account().signed_out_reason, std::nullopt);

    const Reply out = f.call("sign_out", {{"request", {{"deleteLocalData", false}}}});
    ASSERT_TRUE(out.ok) << out.json;
    EXPECT_EQ(out.value()["status"], "signedOut");
    EXPECT_EQ(out.value()["signedOutReason"], "userSignedOut");

    const Reply refused = f.call("sign_out", {{"request", Json::object()}});
    EXPECT_EQ(refused.json,
              R"("invalid args `request` for command `sign_out`: missing field `deleteLocalData`")");
}

// Each page opens the site, the locale path and the page's path.
TEST(AccountCommandsTest, AccountPagesOpenInTheBrowser) {
    const struct {
        const char* language;
        const char* page;
        const char* url;
    } cases[] = {
        {"en", "meetings", "https://site.test/account/meetings"},
        {"en", "overview", "https://site.test/account"},
        {"ja", "usage", "https://site.test/ja/account/usage"},
        {"zh-hk", "devices", "https://site.test/zh-tw/account/devices"},
        {"pt", "terms", "https://site.test/pt-br/legal/terms"},
        {"de", "privacy", "https://site.test/de/legal/privacy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        AccountCommands f(c.language);
        EXPECT_EQ(f.call("open_account_page", {{"page", c.page}}).json, "null");
        EXPECT_EQ(f.opener->urls(), std::vector<std::string>{c.url});
    }

    // A refused browser is only logged; a word outside the six is an argument error.
    AccountCommands f;
    f.opener->refuse("no default browser");
    qx::testing::LogCapture logs;
    EXPECT_EQ(f.call("open_account_page", {{"page", "terms"}}).json, "null");
    EXPECT_EQ(logs.find("open browser").size(), 1U);
    const Reply bad = f.call("open_account_page", {{"page", "billing"}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(f.opener->urls().size(), 1U);
}

TEST(AccountCommandsTest, MainWindowAndQuit) {
    AccountCommands f;
    EXPECT_EQ(f.call("show_main_window", {{"route", "/settings"}}).json, "null");
    EXPECT_EQ(f.call("show_main_window").json, "null");
    EXPECT_EQ(f.call("show_main_window", {{"route", nullptr}}).json, "null");
    EXPECT_EQ(f.shell->shown, (std::vector<std::optional<std::string>>{"/settings", std::nullopt, std::nullopt}));
    EXPECT_FALSE(f.call("show_main_window", {{"route", 3}}).ok);
    EXPECT_EQ(f.shell->shown.size(), 3U);

    EXPECT_EQ(f.call("quit_app").json, "null");
    EXPECT_EQ(f.shell->quits, 1);
}

// The page's line is cut to 1000 scalar values and kept on one log line.
TEST(AccountCommandsTest, LogUiError) {
    std::string accents;
    for (int i = 0; i < 1001; ++i) accents += "\xc3\xa9";  // é
    const struct {
        std::string line;
        std::string message;
    } cases[] = {
        {std::string(1500, 'x'), "ui: " + std::string(1000, 'x')},
        {"", "ui: "},
        {accents, "ui: " + accents.substr(0, 2000)},
        {"TypeError: x\n2026-01-01 INFO forged: line\r\tat f", R"(ui: TypeError: x\n2026-01-01 INFO forged: line\r\tat f)"},
    };
    AccountCommands f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 20));
        qx::testing::LogCapture logs;
        EXPECT_EQ(f.call("log_ui_error", {{"line", c.line}}, "overlay").json, "null");
        const auto lines = logs.lines();
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_EQ(lines[0].level, qx::log::Level::warn);
        EXPECT_EQ(lines[0].target, "qx_desktop_lib::commands");
        EXPECT_EQ(lines[0].message, c.message);
        ASSERT_NE(lines[0].field("window"), nullptr);
        EXPECT_EQ(*lines[0].field("window"), "overlay");
    }

    qx::testing::LogCapture logs;
    EXPECT_FALSE(f.call("log_ui_error", {{"line", 5}}).ok);
    EXPECT_FALSE(f.call("log_ui_error").ok);
    EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace qx::desktop

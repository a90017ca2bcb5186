// Publishing account changes: one "account:changed" per change with the new state, a
// glossary reload exactly when the account record appears or goes, and the user id the
// engine stores in new meetings.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account_fixture.hpp"
#include "qx/engine/account_access.hpp"
#include "qx/engine/engine.hpp"
#include "qx/engine/piece_store.hpp"
#include "qx/engine/session_controls.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "qx/store/store.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/recording_event_sink.hpp"
#include "qx/testing/temp_dir.hpp"
#include "qx/account/window_events.hpp"

namespace qx::account {
namespace {

AccountInfo user(std::string id, std::string name = "Ada") {
    return AccountInfo{.user_id = std::move(id), .name = std::move(name)};
}

class PublishTest : public testing::AccountTest {
protected:
    // An account whose glossary reloads are counted.
    Account counted_account() {
        Account a = make_account();
        a.set_glossary_reload([this]() -> boost::asio::awaitable<void> {
            ++reloads;
            co_return;
        });
        return a;
    }

    std::atomic<int> reloads{0};
};

TEST_F(PublishTest, EveryChangeIsEmittedAndTheAccountsComingAndGoingReloadsTheGlossary) {
    struct Case {
        std::string what;
        std::optional<AccountInfo> before;
        std::function<void(AccountState&)> change;
        int reloads;
    };
    const std::vector<Case> cases = {
        {"first successful refresh", std::nullopt,
         [](AccountState& s) {
             s.status = AccountStatus::SignedIn;
             s.account = user("u-1");
             s.refreshed_at_ms = 1;
         },
         1},
        {"a later refresh of the same user", user("u-1"),
         [](AccountState& s) {
             s.account = user("u-1", "Ada L.");
             s.refreshed_at_ms = 2;
         },
         0},
        {"another user's record in its place", user("u-1"), [](AccountState& s) { s.account = user("u-2"); }, 0},
        {"sign-out of a signed-in user", user("u-1"),
         [](AccountState& s) {
             s.status = AccountStatus::SignedOut;
             s.signed_out_reason = SignedOutReason::UserSignedOut;
             s.account.reset();
         },
         1},
        {"sign-out when already signed out", std::nullopt,
         [](AccountState& s) {
             s.status = AccountStatus::SignedOut;
             s.signed_out_reason = SignedOutReason::UserSignedOut;
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Account account = counted_account();
        account.publish([&](AccountState& s) { s.account = c.before; });
        rt::run_until_idle(ioc);
        windows->clear();
        reloads = 0;

        const AccountState snapshot = account.publish(c.change);
        rt::run_until_idle(ioc);

        EXPECT_EQ(snapshot, account.get_account());
        EXPECT_EQ(windows->events(), (qx::testing::RecordingWindowEvents::Events{
                                         {"account:changed", to_json_text(snapshot)}}));
        EXPECT_EQ(reloads.load(), c.reloads);
    }
}

// Windows that hold the first event at the door until a second one has arrived, or a
// while has passed (a guard: after the second publication has started, a bound far
// beyond the time it needs to emit when nothing stops it).
class DoorWindowEvents final : public WindowEvents {
public:
    std::expected<void, std::string> emit(std::string_view, std::string payload) override {
        std::unique_lock lock(mutex_);
        if (++arrivals_ == 1) {
            held_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::seconds(1), [&] { return arrivals_ > 1; });
        }
        payloads_.push_back(std::move(payload));
        changed_.notify_all();
        return {};
    }
    // Waits until the first event is held at the door.
    void wait_held() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return held_; });
    }
    std::vector<std::string> payloads() const {
        std::lock_guard lock(mutex_);
        return payloads_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int arrivals_ = 0;                   // guarded by mutex_
    bool held_ = false;                  // guarded by mutex_
    std::vector<std::string> payloads_;  // guarded by mutex_
};

TEST_F(PublishTest, ChangesOnTwoThreadsReachTheWindowsInTheOrderTheyWereMade) {
    const auto door = std::make_shared<DoorWindowEvents>();
    const Account a({.events = door, .executor = ioc.get_executor(), .clock = &clock});
    // A cancel from a deep link on one thread; its event waits at the door.
    std::thread cancel([&] {
        a.publish([](AccountState& s) {
            s.status = AccountStatus::SignedOut;
            s.sign_in_error = SignInError::Cancelled;
        });
    });
    door->wait_held();
    // Meanwhile a refresh on another thread signs the account in.
    std::thread refresh([&] {
        a.publish([](AccountState& s) {
            s.status = AccountStatus::SignedIn;
            s.account = user("u-1");
        });
    });
    cancel.join();
    refresh.join();

    const auto payloads = door->payloads();
    ASSERT_EQ(payloads.size(), 2U);
    EXPECT_EQ(nlohmann::json::parse(payloads[0])["status"], "signedOut");
    EXPECT_EQ(nlohmann::json::parse(payloads[1])["status"], "signedIn");
    // The windows end on the state the account has.
    EXPECT_EQ(payloads.back(), to_json_text(a.get_account()));
}

TEST_F(PublishTest, ARefusedEmitIsLoggedAndTheChangeStands) {
    const Account account = counted_account();
    windows->refuse("windows are gone");
    qx::testing::LogCapture logs;

    const AccountState snapshot = account.publish([](AccountState& s) {
        s.status = AccountStatus::SignedIn;
        s.account = user("u-1");
    });
    rt::run_until_idle(ioc);

    EXPECT_EQ(snapshot.status, AccountStatus::SignedIn);
    EXPECT_EQ(account.get_account(), snapshot);
    EXPECT_EQ(reloads.load(), 1);  // the reload does not depend on the windows
    const auto lines = logs.find("emit account state");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, log::Level::warn);
    ASSERT_NE(lines[0].field("error"), nullptr);
    EXPECT_EQ(*lines[0].field("error"), "windows are gone");
}

TEST_F(PublishTest, WithoutAReloadNothingElseHappens) {
    const Account account = make_account();
    qx::testing::LogCapture logs;
    account.publish([](AccountState& s) { s.account = user("u-1"); });
    EXPECT_EQ(rt::run_until_idle(ioc), 0U);
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_EQ(windows->named("account:changed").size(), 1U);
}

TEST_F(PublishTest, TheUserIdNeedsBothATokenAndAnAccountRecord) {
    struct Case {
        std::string what;
        bool token;
        AccountStatus status;
        std::optional<AccountInfo> account;
        std::optional<std::string> user_id;
    };
    const std::vector<Case> cases = {
        {"signed in with a profile", true, AccountStatus::SignedIn, user("u-1"), "u-1"},
        {"offline start: token, no profile yet", true, AccountStatus::SignedIn, std::nullopt, std::nullopt},
        {"a new token before the first refresh", true, AccountStatus::Waiting, std::nullopt, std::nullopt},
        {"a record without a token", false, AccountStatus::SignedIn, user("u-1"), std::nullopt},
        {"the status is not consulted", true, AccountStatus::Loading, user("u-3"), "u-3"},
        {"signed out", false, AccountStatus::SignedOut, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Account account = make_account();
        if (c.token) account.set_token(Secret("tok"));
        account.publish([&](AccountState& s) {
            s.status = c.status;
            s.account = c.account;
        });
        EXPECT_EQ(account.user_id(), c.user_id);
        EXPECT_EQ(account.access()->user_id(), c.user_id);  // what the engine sees
    }
}

// The reload reaches a real engine: terms added to the store are used by the running
// session's piece store once the account appears; an engine that is gone is skipped.
TEST_F(PublishTest, TheEngineReloadsItsGlossaryWhenTheAccountAppears) {
    qx::testing::TempDir dir;
    auto opened = store::Store::open(dir.path() / "qx.db");
    ASSERT_TRUE(opened);
    const std::shared_ptr<store::Store> store = *opened;
    const Account account = make_account();
    auto engine = std::make_shared<engine::Engine>(
        engine::EngineParts{.store = store,
                            .sink = std::make_shared<qx::testing::RecordingEventSink>(),
                            .account = account.access()},
        Settings::defaults());
    account.set_glossary_reload(engine_glossary_reload(engine));

    auto pieces = std::make_shared<engine::SharedPieceStore>(system_clock(), std::vector<GlossaryTerm>{});
    engine::SessionControls controls;
    controls.pieces = pieces;
    engine->install_controls(std::move(controls));
    auto added = store->upsert_glossary_term(store::GlossaryTermInput{
        .source = "Kubernetes", .mode = GlossaryMode::KeepOriginal, .source_lang = Language::En,
        .target_lang = Language::Zh});
    ASSERT_TRUE(added);

    const auto hits = [&](const std::string& item) {
        return pieces->with([&](engine::PieceStore& p) {
            (void)p.upsert_target(Channel::Them, item, "用 Kubernetes 部署", std::nullopt, Language::Zh);
            return p.finalize(Channel::Them, item, Language::Zh).glossary_hits;
        });
    };
    EXPECT_TRUE(hits("1").empty());

    account.set_token(Secret("tok"));
    account.publish([](AccountState& s) {
        s.status = AccountStatus::SignedIn;
        s.account = user("u-1");
    });
    int probe = 0;
    ASSERT_TRUE(pump_until([&] { return !hits("probe-" + std::to_string(++probe)).empty(); }));
    EXPECT_EQ(engine->account()->user_id(), "u-1");

    // Once the engine is gone a reload ends quietly.
    engine.reset();
    qx::testing::LogCapture logs;
    account.publish([](AccountState& s) { s.account.reset(); });
    rt::run_until_idle(ioc);
    EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace qx::account

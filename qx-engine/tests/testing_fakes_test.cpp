// The shared engine fakes of qx::testing, exercised where the engine's interfaces live.

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "qx/testing/fake_account_access.hpp"
#include "qx/testing/fake_credential_store.hpp"
#include "qx/testing/fake_engine_meter.hpp"
#include "qx/testing/recording_event_sink.hpp"

namespace qx::engine {
namespace {

// Runs one coroutine to its end on the calling thread and hands back its result. The `io_context`
// is fresh for each call, so `io.run()` returns once the coroutine has finished and no work is
// left. The order matters: `fut.get()` before `io.run()` would block forever, since no other
// thread drives the context. An exception thrown in the coroutine comes out of `fut.get()`.
template <class T>
T run(boost::asio::awaitable<T> op) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
    io.run();
    return fut.get();
}

TEST(RecordingEventSinkTest, WaitsForEventsFromAnotherThread) {
    qx::testing::RecordingEventSink sink;
    std::thread emitter([&] {
        for (int i = 1; i <= 3; ++i) sink.emit(UiEvent::AlertCleared{"alert-" + std::to_string(i)});
    });
    // Waits for the last of the three alerts, not the first, so a match means the emitter has
    // already sent alert-1 and alert-2.
    const auto found = sink.wait_for_event([](const UiEvent& e) {
        return e.is<UiEvent::AlertCleared>() && e.as<UiEvent::AlertCleared>().id == "alert-3";
    });
    // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
    // that is still joinable ends the process through std::terminate.
    emitter.join();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(sink.of<UiEvent::AlertCleared>().size(), 3U);
    // A fourth event never comes, so this takes the timeout path; 1 ms keeps the wait short.
    EXPECT_FALSE(sink.wait_until([](const auto& events) { return events.size() > 3; }, std::chrono::milliseconds(1)));
}

TEST(FakeEngineMeterTest, RecordsCallsAndDeliversNotices) {
    qx::testing::FakeEngineMeter meter;
    auto [tx, rx] = rt::Mpsc<AppError>::unbounded();
    // The sender moves into the meter and the test keeps only `rx`, which is why `rx` can report
    // the queue closed at the end.
    auto opened = run(meter.open("0190-...", "zoom", LanguagePair{}, UsageMode::Listening, std::move(tx)));
    EXPECT_TRUE(opened.has_value());
    ASSERT_EQ(meter.opens().size(), 1U);
    EXPECT_EQ(meter.opens()[0].initial, UsageMode::Listening);

    EXPECT_TRUE(meter.send_notice(AppError{"app.update_required", "update"}));
    EXPECT_EQ(rx.try_recv()->code, "app.update_required");

    meter.fail_set_desired(AppError{"account.signed_out", "signed out"});
    auto changed = run(meter.set_desired(UsageMode::None));
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().code, "account.signed_out");
    // The refused change is recorded all the same: `desired()` lists what was asked for, not what
    // succeeded.
    EXPECT_EQ(meter.desired(), std::vector<UsageMode>{UsageMode::None});

    // A close naming another session leaves this one's notice queue open.
    run(meter.close("0190-other"));
    EXPECT_TRUE(meter.send_notice(AppError{"app.update_required", "update"}));
    EXPECT_EQ(rx.try_recv()->code, "app.update_required");
    run(meter.close("0190-..."));
    EXPECT_EQ(meter.closes(), 2U);
    EXPECT_EQ(meter.closed_ids(), (std::vector<std::string>{"0190-other", "0190-..."}));
    EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::closed);  // its close drops the notice sender
    EXPECT_FALSE(meter.send_notice(AppError{"x", "y"}));
}

TEST(FakeCredentialStoreTest, AnswersSetCredentialsAndRecordsSaves) {
    qx::testing::FakeCredentialStore store;
    store.set(ProviderKind::OpenAi, {{"apiKey", "sk-1"}}, providers::CredentialSource::Env);
    EXPECT_EQ(store.credentials(ProviderKind::OpenAi).get("apiKey"), "sk-1");
    EXPECT_EQ(store.credential_source(ProviderKind::OpenAi), providers::CredentialSource::Env);
    EXPECT_TRUE(store.credentials(ProviderKind::Gemini).empty());
    EXPECT_EQ(store.credential_source(ProviderKind::Gemini), std::nullopt);

    EXPECT_TRUE(store.save_credential(ProviderKind::Gemini, "apiKey", "g-1"));
    EXPECT_EQ(store.credentials(ProviderKind::Gemini).get("apiKey"), "g-1");
    store.refuse_saves("provider keys are managed by your account");
    EXPECT_EQ(store.save_credential(ProviderKind::Qwen, "apiKey", "q").error(),
              "provider keys are managed by your account");
    // Only the Gemini save counts: neither the earlier `set` nor the refused Qwen save is
    // recorded.
    EXPECT_EQ(store.saved().size(), 1U);

    qx::testing::FakeAccountAccess account("user-1");
    EXPECT_EQ(account.user_id(), "user-1");
    account.set_user_id(std::nullopt);
    EXPECT_EQ(account.user_id(), std::nullopt);
}

}  // namespace
}  // namespace qx::engine

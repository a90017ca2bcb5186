#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qx/testing/eventually.hpp"
#include "standin_fixture.hpp"

namespace qx::aoq::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// What the callbacks saw.
struct Seen {
    // Guards the three vectors against callbacks running on different SDK threads. The tests read
    // them without the lock, which works because the emit functions return after the delegate has
    // returned, and settle() waits for replies.
    std::mutex mutex;
    std::vector<std::string> events;          // "kind code message"
    std::vector<std::vector<std::uint8_t>> data;
    std::vector<std::vector<std::int16_t>> audio;

    // Copies the bytes during the call, so nothing recorded here depends on the buffer once the
    // callback returns.
    static void on_data(void* ctx, const std::uint8_t* bytes, std::uint32_t length) {
        auto* s = static_cast<Seen*>(ctx);
        std::lock_guard guard(s->mutex);
        s->data.emplace_back(bytes, bytes + length);
    }
    // The count is in samples, not bytes: a mono 16-bit frame of 6 bytes is recorded as 3 values.
    static void on_audio(void* ctx, const std::int16_t* samples, std::uint32_t count) {
        auto* s = static_cast<Seen*>(ctx);
        std::lock_guard guard(s->mutex);
        s->audio.emplace_back(samples, samples + count);
    }
    // The message is appended as a C string, so it must not be null. An event without a text is
    // recorded with a trailing space, for example "1 3 ".
    static void on_event(void* ctx, std::int32_t kind, std::int32_t code, const char* message) {
        auto* s = static_cast<Seen*>(ctx);
        std::lock_guard guard(s->mutex);
        s->events.push_back(std::to_string(kind) + " " + std::to_string(code) + " " + message);
    }
    // Hands out its own address as the context, so this object must neither move nor be destroyed
    // while a session made with it is open.
    QXAqCallbacks callbacks() { return QXAqCallbacks{this, &on_data, &on_audio, &on_event}; }
};

class BridgeSession : public StandinTest {
protected:
    // Destroys the session while seen_ still exists. A test that destroys it itself has to set
    // session_ to null, or it would be destroyed a second time here; null is accepted.
    void TearDown() override {
        qxaq_session_destroy(session_);
        StandinTest::TearDown();
    }

    // The callbacks struct is a local that is gone when this returns, yet later callbacks still
    // have to arrive: the tests depend on the bridge keeping its own copy.
    std::int32_t connect(const ConnectArgs& args) {
        const QXAqCallbacks callbacks = seen_.callbacks();
        return qxaq_session_connect(&args.params, &callbacks, &session_);
    }

    QXAqSession* session_ = nullptr;
    Seen seen_;
};

TEST_F(BridgeSession, ConnectConfiguresTheEngineAndConnects) {
    ConnectArgs args;
    ASSERT_EQ(connect(args), 0) << last_error();
    ASSERT_NE(session_, nullptr);
    // Matches the complete log in order, so an added, missing or moved SDK call fails here.
    // Sending is switched before connect.
    EXPECT_THAT(call_names(), ElementsAre("createEngine", "setAudioEncoderConfig", "startAudioPlayer",
                                          "setAudioFrameObserver", "enableAudioFrameObserver",
                                          "enableSendMediaStream", "connect"));
    const auto calls = sdk().calls();
    EXPECT_THAT(calls[0].texts, ElementsAre("/tmp", ""));
    EXPECT_THAT(calls[0].ints, ElementsAre(0));  // audio dumping off
    EXPECT_THAT(calls[1].ints, ElementsAre(0, 2, 16000, 1, 24000));
    EXPECT_THAT(calls[2].ints, ElementsAre(1, 1));
    EXPECT_THAT(calls[4].ints, ElementsAre(1, 3, 24000, 1, 1));
    EXPECT_THAT(calls[5].ints, ElementsAre(0, 0));
    // The ints that follow read as: 2 relays, three values for each (3478, 443, 0 and -1, 8443,
    // 2), then the publish and subscribe lists, each a count of 2 followed by two pairs.
    EXPECT_THAT(calls[6].texts, ElementsAre("tok", "sid-1", "fp", "ws", "relay-a.example", "relay-b.example"));
    // Relays in order, negative values sign-extended; publish [0/0, 2/0], subscribe [0/0, 2/0].
    EXPECT_THAT(calls[6].ints, ElementsAre(2, 3478, 443, 0, -1, 8443, 2, 2, 0, 0, 2, 0, 2, 0, 0, 2, 0));
    EXPECT_EQ(sdk().live_engines(), 1);
}

TEST_F(BridgeSession, ConnectFillsOptionalParameters) {
    ConnectArgs args;
    args.params.cert_fingerprint = nullptr;
    args.params.workspace_id_hash = nullptr;
    // A relay without an endpoint keeps its place as an empty text, so the second relay's name
    // stays lined up with its own ints.
    args.relays[0].endpoint = nullptr;
    args.params.playback_sample_rate = 0;
    ASSERT_EQ(connect(args), 0) << last_error();
    EXPECT_THAT(sdk().calls("connect")[0].texts, ElementsAre("tok", "sid-1", "", "", "", "relay-b.example"));
    // A playback rate of 0 is replaced by 24000 before it reaches the SDK.
    EXPECT_EQ(sdk().calls("enableAudioFrameObserver")[0].ints[2], 24000);
}

TEST_F(BridgeSession, MissingConnectParametersAreRejectedBeforeTheSdk) {
    // Each entry spoils one field of otherwise valid arguments, and the loop builds new ones every
    // time, so each rejection can be tied to a single field.
    const std::vector<void (*)(ConnectArgs&)> breakers = {
        [](ConnectArgs& a) { a.params.token = nullptr; },
        [](ConnectArgs& a) { a.params.sid = nullptr; },
        [](ConnectArgs& a) { a.params.relays = nullptr; },
        [](ConnectArgs& a) { a.params.relay_count = 0; },
        [](ConnectArgs& a) { a.params.work_dir = nullptr; },
    };
    for (std::size_t i = 0; i < breakers.size(); ++i) {
        ConnectArgs args;
        breakers[i](args);
        EXPECT_EQ(connect(args), -1) << i;
        EXPECT_EQ(last_error(), "missing connect parameter") << i;
    }
    const QXAqCallbacks callbacks = seen_.callbacks();
    ConnectArgs args;
    EXPECT_EQ(qxaq_session_connect(nullptr, &callbacks, &session_), -1);
    EXPECT_EQ(qxaq_session_connect(&args.params, nullptr, &session_), -1);
    EXPECT_EQ(qxaq_session_connect(&args.params, &callbacks, nullptr), -1);
    // Covers the whole test: argument checks come before createEngine, so a rejected connect
    // leaves no engine to undo.
    EXPECT_TRUE(sdk().calls().empty());
}

TEST_F(BridgeSession, OneSessionAtATime) {
    // Compared as a difference below, so engines created before this test do not matter.
    const int engines_before = sdk().engines_created();
    ConnectArgs args;
    ASSERT_EQ(connect(args), 0);
    // Starts as a non-null dummy to show that a refused connect writes null to the output instead
    // of leaving it untouched. It is never dereferenced.
    QXAqSession* second = reinterpret_cast<QXAqSession*>(0x1);
    const QXAqCallbacks callbacks = seen_.callbacks();
    EXPECT_EQ(qxaq_session_connect(&args.params, &callbacks, &second), -3);
    EXPECT_EQ(last_error(), "an AOQ session is already open (the SDK engine is a singleton)");
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(sdk().engines_created(), engines_before + 1);  // the SDK was not asked for a second engine

    // The first session is intact...
    const std::uint8_t msg[] = {1};
    EXPECT_EQ(qxaq_session_send_data(session_, msg, 1), 0);
    // ...and after its destroy a new one opens.
    qxaq_session_destroy(session_);
    session_ = nullptr;
    EXPECT_EQ(connect(args), 0);
    EXPECT_EQ(sdk().live_engines(), 1);
}

TEST_F(BridgeSession, FailingConfigurationStepUndoesTheEngine) {
    // Pairs the SDK method to fail with the step name in the error text. They differ for
    // enableSendMediaStream, which connect calls to switch sending off and start_audio calls to
    // switch it on.
    const std::pair<const char*, const char*> steps[] = {
        {"setAudioEncoderConfig", "setAudioEncoderConfig"},
        {"startAudioPlayer", "startAudioPlayer"},
        {"setAudioFrameObserver", "setAudioFrameObserver"},
        {"enableAudioFrameObserver", "enableAudioFrameObserver"},
        {"enableSendMediaStream", "enableSendMediaStream(off)"},
        {"connect", "connect"},
    };
    for (const auto& [method, step] : steps) {
        // Clears the failure scripted in the previous round; without it the earlier step would
        // fail again and the later one would never be reached. It has to come before set_result,
        // which it would otherwise erase.
        sdk().reset();
        sdk().set_result(method, 17);
        ConnectArgs args;
        EXPECT_EQ(connect(args), -4) << method;
        EXPECT_EQ(last_error(), std::string(step) + " failed: 17");
        EXPECT_EQ(session_, nullptr);
        const auto names = call_names();
        // Keeps names.end() - 2 below within the vector.
        ASSERT_GE(names.size(), 2u);
        // The undo is the same wherever connect stopped: disconnect and then destroy, even if the
        // SDK's connect was never called or was the step that failed.
        EXPECT_THAT(std::vector(names.end() - 2, names.end()), ElementsAre("disconnect", "destroy")) << method;
        EXPECT_EQ(sdk().live_engines(), 0);
    }
    // A failed attempt that still held the single session slot would make this connect return -3.
    sdk().reset();
    ConnectArgs args;
    EXPECT_EQ(connect(args), 0) << "the session slot was released";
}

TEST_F(BridgeSession, NoEngineFromTheSdk) {
    sdk().set_result("createEngine", 1);
    ConnectArgs args;
    EXPECT_EQ(connect(args), -4);
    EXPECT_EQ(last_error(), "createEngine returned nil");
    sdk().set_result("createEngine", 0);
    EXPECT_EQ(connect(args), 0);
}

TEST_F(BridgeSession, StartAudioPublishesTheExternalStream) {
    ConnectArgs args;
    ASSERT_EQ(connect(args), 0);
    // Drops the connect calls from the log so that the start steps begin at index 0.
    sdk().reset();
    ASSERT_EQ(qxaq_session_start_audio(session_), 0) << last_error();
    const auto calls = sdk().calls();
    // At least four rather than exactly four, because the pacer may already have pushed frames by
    // the time the log is copied.
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[0].method, "startAudioCapture");
    EXPECT_THAT(calls[0].ints, ElementsAre(1, 1));
    EXPECT_EQ(calls[1].method, "muteAudioCapture");
    EXPECT_THAT(calls[1].ints, ElementsAre(1));
    EXPECT_EQ(calls[2].method, "addAudioExternalStream");
    EXPECT_THAT(calls[2].texts, ElementsAre("orvandelle"));
    EXPECT_THAT(calls[2].ints, ElementsAre(0, 1, 1, 16000, 100, 0, 0));
    EXPECT_EQ(calls[3].method, "enableSendMediaStream");
    EXPECT_THAT(calls[3].ints, ElementsAre(0, 1));

    // A second start repeats the steps but starts no second pacer: frames keep one
    // sequence.
    ASSERT_EQ(qxaq_session_start_audio(session_), 0);
    // The pacer runs in real time: wait for a few frames rather than for a fixed time,
    // which a loaded machine may not give it.
    ASSERT_TRUE(qx::testing::eventually([&] { return sdk().calls("pushAudioExternalStreamData").size() >= 5; }));
    // Destroys the session before the log is read, so the pushes compared below include those made
    // up to the end.
    qxaq_session_destroy(session_);
    session_ = nullptr;
    const auto pushes = sdk().calls("pushAudioExternalStreamData");
    ASSERT_FALSE(pushes.empty());
    // The sixth int of a push is its sequence number, counted from 0. A second pacer with its own
    // counter would repeat numbers, such as 0, 1, 0, and break the match with the index.
    for (std::size_t i = 0; i < pushes.size(); ++i) EXPECT_EQ(pushes[i].ints[5], static_cast<std::int64_t>(i));
}

TEST_F(BridgeSession, StartAudioFailures) {
    EXPECT_EQ(qxaq_session_start_audio(nullptr), -1);
    EXPECT_EQ(last_error(), "session is NULL");
    ConnectArgs args;
    ASSERT_EQ(connect(args), 0);
    const std::pair<const char*, const char*> steps[] = {
        {"startAudioCapture", "startAudioCapture"},
        {"muteAudioCapture", "muteAudioCapture"},
        {"addAudioExternalStream", "addAudioExternalStream"},
        {"enableSendMediaStream", "enableSendMediaStream(on)"},
    };
    // The same session serves all rounds: a failed start leaves it usable, and the next start
    // begins again at the first step, which now succeeds.
    for (const auto& [method, step] : steps) {
        sdk().reset();
        sdk().set_result(method, -7);
        EXPECT_EQ(qxaq_session_start_audio(session_), -4) << method;
        EXPECT_EQ(last_error(), std::string(step) + " failed: -7");
        EXPECT_TRUE(sdk().calls("pushAudioExternalStreamData").empty()) << "no pacer after a failed start";
    }
}

TEST_F(BridgeSession, PushReportsOverflowAndKeepsTheNewest) {
    ConnectArgs args;
    ASSERT_EQ(connect(args), 0);
    const std::vector<std::int16_t> pcm(8000, 1);
    // Also plants the last error that the check after the next push expects to find unchanged, so
    // this call must stay first.
    EXPECT_EQ(qxaq_session_push_pcm(nullptr, pcm.data(), 1), -1);
    EXPECT_EQ(qxaq_session_push_pcm(session_, pcm.data(), 8000), 0);
    EXPECT_EQ(last_error(), "bad push arguments") << "a successful push leaves the last error alone";
    // Audio was never started, so no pacer takes samples out: 8000 fit, and one more overflows.
    // The -5 reports dropped old samples.
    EXPECT_EQ(qxaq_session_push_pcm(session_, pcm.data(), 1), -5);
    EXPECT_EQ(last_error(), "audio arrived faster than real time; oldest dropped");
    // A null pointer is accepted with a count of 0; with a count of 1 it is an argument error.
    EXPECT_EQ(qxaq_session_push_pcm(session_, nullptr, 0), 0);
    EXPECT_EQ(qxaq_session_push_pcm(session_, nullptr, 1), -1);
    EXPECT_EQ(last_error(), "bad push arguments");
}

TEST_F(BridgeSession, DataMessagesBothWays) {
    ConnectArgs args;
    ASSERT_EQ(connect(args), 0);
    sdk().reply_to_data({'o', 'k'});
    // The zero byte in the middle shows that the length decides how much is sent, not a
    // terminator.
    const std::uint8_t msg[] = {'h', 'i', 0, 'x'};
    ASSERT_EQ(qxaq_session_send_data(session_, msg, sizeof msg), 0);
    // The reply is delivered on an SDK thread; without this wait seen_.data could still be empty,
    // or be written while it is read.
    sdk().settle();
    EXPECT_THAT(sdk().calls("sendDataMsg")[0].bytes, ElementsAreArray(msg));
    EXPECT_THAT(seen_.data, ElementsAre(std::vector<std::uint8_t>{'o', 'k'}));

    sdk().emit_data({});  // an empty message is not forwarded
    EXPECT_EQ(seen_.data.size(), 1u);

    EXPECT_EQ(qxaq_session_send_data(session_, msg, 0), -1);
    EXPECT_EQ(last_error(), "bad data message");
    EXPECT_EQ(qxaq_session_send_data(session_, nullptr, 1), -1);
    EXPECT_EQ(qxaq_session_send_data(nullptr, msg, 1), -1);
    sdk().set_result("sendDataMsg", 9);
    EXPECT_EQ(qxaq_session_send_data(session_, msg, 1), -4);
    EXPECT_EQ(last_error(), "sendDataMsg failed: 9");
}

TEST_F(BridgeSession, StatusErrorsAndWarningsBecomeEvents) {
    ConnectArgs args;
    ASSERT_EQ(connect(args), 0);
    sdk().emit_status(3);
    // 0x1'0000'0005 is 4294967301; cut to 32 bits it leaves 5, the code in the expected "2 5
    // boom".
    sdk().emit_error(0x1'0000'0005LL, "boom");  // the low 32 bits travel
    sdk().emit_warning(-2, std::nullopt);
    sdk().emit_error(4, std::nullopt);
    // Each emit returns after its callback is done, so the order is fixed. The leading number is
    // the kind: 1 for status, 2 for error, 3 for warning.
    EXPECT_THAT(seen_.events, ElementsAre("1 3 ", "2 5 boom", "3 -2 ", "2 4 "));
}

TEST_F(BridgeSession, PlaybackFramesAreForwardedAndAlwaysZeroed) {
    ConnectArgs args;
    ASSERT_EQ(connect(args), 0);
    // Little-endian 16-bit samples: 0xff 0xff reads as -1, which also shows that the sign
    // survives.
    const std::vector<std::uint8_t> pcm = {1, 0, 2, 0, 0xff, 0xff};  // 1, 2, -1
    struct Case {
        aoq_standin::PlaybackFrame frame;
        bool forwarded;
    };
    const Case cases[] = {
        {{pcm, 2, 1, false}, true},
        {{pcm, 2, 2, false}, false},   // stereo
        {{pcm, 4, 1, false}, false},   // 4-byte samples
        {{pcm, 2, 1, true}, false},    // made-up silence
    };
    for (const auto& c : cases) {
        // seen_ lasts for the whole test, so a forwarded frame would otherwise still be there when
        // a later case expects none.
        seen_.audio.clear();
        const auto left = sdk().emit_playback(c.frame);
        // Checked for all cases, forwarded or not: the SDK's buffer comes back zeroed even if the
        // frame was ignored.
        EXPECT_EQ(left, std::vector<std::uint8_t>(pcm.size(), 0));
        if (c.forwarded) {
            EXPECT_THAT(seen_.audio, ElementsAre(std::vector<std::int16_t>{1, 2, -1}));
        } else {
            EXPECT_TRUE(seen_.audio.empty()) << c.frame.channels << " " << c.frame.bytes_per_sample;
        }
    }
}

TEST_F(BridgeSession, NullCallbacksAreNotCalled) {
    ConnectArgs args;
    const QXAqCallbacks none{nullptr, nullptr, nullptr, nullptr};
    ASSERT_EQ(qxaq_session_connect(&args.params, &none, &session_), 0);
    sdk().emit_status(0);
    sdk().emit_data({1});
    // Zeroing does not depend on an audio callback being set.
    EXPECT_EQ(sdk().emit_playback({{1, 2}, 2, 1, false}), (std::vector<std::uint8_t>{0, 0}));
}

TEST_F(BridgeSession, DestroyStopsInOrder) {
    qxaq_session_destroy(nullptr);
    ConnectArgs args;
    ASSERT_EQ(connect(args), 0);
    ASSERT_EQ(qxaq_session_start_audio(session_), 0);
    // Removes the connect and start calls, leaving what destroy does plus any pushes made in
    // between.
    sdk().reset();
    qxaq_session_destroy(session_);
    session_ = nullptr;
    auto names = call_names();
    // How many frames the pacer pushes before it stops depends on timing, so they are taken out
    // before the order is compared.
    std::erase(names, "pushAudioExternalStreamData");
    EXPECT_THAT(names, ElementsAre("stopAudioCapture", "stopAudioPlayer", "disconnect", "destroy"));
    EXPECT_EQ(sdk().live_engines(), 0);
    // Nothing reaches the callbacks any more.
    sdk().emit_status(0);
    EXPECT_TRUE(seen_.events.empty());
}

// A callback context freed right after destroy, as the connector does: callbacks that
// are running when destroy starts must be finished when it returns, and none may start
// afterwards.
struct GuardedContext {
    // Counters are atomic instead of sharing a lock, so callbacks from several storm threads can
    // overlap, which a mutex here would prevent.
    std::atomic<int> inside{0};
    std::atomic<bool> freed{false};
    std::atomic<int> after_free{0};
    std::atomic<std::uint64_t> calls{0};

    // inside goes up first and down last, so the count covers the whole callback and a test
    // reading it after destroy sees one that is still asleep.
    static void enter(void* ctx) {
        auto* c = static_cast<GuardedContext*>(ctx);
        c->inside.fetch_add(1);
        if (c->freed.load()) c->after_free.fetch_add(1);
        c->calls.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // a slow callback
        c->inside.fetch_sub(1);
    }
    static void on_data(void* ctx, const std::uint8_t*, std::uint32_t) { enter(ctx); }
    static void on_audio(void* ctx, const std::int16_t*, std::uint32_t) { enter(ctx); }
    static void on_event(void* ctx, std::int32_t, std::int32_t, const char*) { enter(ctx); }
};

TEST_F(BridgeSession, DestroyWaitsForCallbacksInFlight) {
    // Repeats with a new session and context, since whether destroy meets a running callback
    // varies with timing.
    for (int round = 0; round < 20; ++round) {
        // The context is marked as freed but stays allocated until the round ends, after
        // stop_storm, so a late callback is counted instead of touching released memory.
        auto context = std::make_unique<GuardedContext>();
        const QXAqCallbacks callbacks{context.get(), &GuardedContext::on_data, &GuardedContext::on_audio,
                                      &GuardedContext::on_event};
        ConnectArgs args;
        QXAqSession* session = nullptr;
        ASSERT_EQ(qxaq_session_connect(&args.params, &callbacks, &session), 0);
        sdk().start_storm(4);
        while (context->calls.load() < 8) std::this_thread::yield();
        // Called with the storm still running, so destroy has to deal with callbacks in progress
        // and with threads about to start one.
        qxaq_session_destroy(session);
        EXPECT_EQ(context->inside.load(), 0) << "a callback was still running after destroy";
        // Set after destroy has returned and after inside was read; any callback entering from
        // here on adds to after_free.
        context->freed.store(true);
        // Storm threads that held the delegate finish their round before they stop.
        sdk().stop_storm();
        // Read after the storm has stopped, because until then a thread still holding the delegate
        // could make a further call.
        EXPECT_EQ(context->after_free.load(), 0) << "a callback started after destroy";
    }
}

}  // namespace
}  // namespace qx::aoq::testing

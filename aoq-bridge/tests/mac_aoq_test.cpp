#include "qx/aoq/mac_aoq.hpp"

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "callback_context.hpp"
#include "qx/aoq/aoq_last_error.hpp"
#include "qx/aoq/mac_link.hpp"
#include "qx/testing/queue_drain.hpp"
#include "qx/testing/temp_dir.hpp"
#include "standin_fixture.hpp"

namespace qx::aoq::testing {
namespace {

using providers::AoqConnectRequest;
using providers::AoqEvent;
using providers::ProviderError;
using Kind = ProviderError::Kind;
using ::testing::ElementsAre;

// A request that connects as it stands; failure tests spoil one field of a fresh copy, so the
// error can only come from that field.
AoqConnectRequest request() {
    return AoqConnectRequest{"tok", "sid-1", "fp", "ws", {{"relay-a.example", 3478, 443, 1}}, 24000};
}

// Everything queued now.
std::vector<AoqEvent> drain(rt::MpscReceiver<AoqEvent>& rx) { return ::qx::testing::drain_queue(rx); }

class MacAoqTest : public StandinTest {
protected:
    std::expected<std::unique_ptr<providers::AoqLink>, ProviderError> connect(const AoqConnectRequest& r) {
        return connector_.connect(r, tx_);
    }

    ::qx::testing::TempDir temp_;
    // Two missing levels, so connecting has to create the parent as well. temp_ must be declared
    // first because this initializer reads its path.
    MacAoq connector_{temp_.path() / "aoq" / "work"};
    std::pair<rt::MpscSender<AoqEvent>, rt::MpscReceiver<AoqEvent>> queue_ = rt::Mpsc<AoqEvent>::unbounded();
    // These two are references into queue_, so resetting tx_ drops the sender held by the pair
    // itself.
    rt::MpscSender<AoqEvent>& tx_ = queue_.first;
    rt::MpscReceiver<AoqEvent>& rx_ = queue_.second;
};

TEST_F(MacAoqTest, ConnectsWithTheRequestAndCreatesTheWorkDir) {
    auto link = connect(request());
    ASSERT_TRUE(link) << link.error().display();
    EXPECT_TRUE(std::filesystem::is_directory(temp_.path() / "aoq" / "work"));
    EXPECT_THAT(sdk().calls("createEngine")[0].texts[0], (temp_.path() / "aoq" / "work").string());
    EXPECT_THAT(sdk().calls("connect")[0].texts, ElementsAre("tok", "sid-1", "fp", "ws", "relay-a.example"));
    EXPECT_EQ((*link)->debug(), "MacLink { session: AoqSession { .. } }");
    // The quote inside the path comes out escaped, so the debug text stays unambiguous.
    EXPECT_EQ(MacAoq("/data/a\"q").debug(), "MacAoq { work_dir: \"/data/a\\\"q\" }");
}

TEST_F(MacAoqTest, BadRequestsFailBeforeTheSdk) {
    using namespace std::string_literals;
    struct Case {
        void (*change)(AoqConnectRequest&);
        const char* message;
    };
    // The s suffix keeps the embedded NUL: "a\0b"s has three characters, while a plain literal
    // would end at "a" and leave nothing to reject. The last case appends its bad relay after a
    // good one, so checking just the first relay would miss it.
    const Case cases[] = {
        {[](AoqConnectRequest& r) { r.relays.clear(); }, "no relay endpoints"},
        {[](AoqConnectRequest& r) { r.token = "a\0b"s; }, "token contains NUL"},
        {[](AoqConnectRequest& r) { r.sid = "\0"s; }, "sid contains NUL"},
        {[](AoqConnectRequest& r) { r.cert_fingerprint = "f\0"s; }, "cert fingerprint contains NUL"},
        {[](AoqConnectRequest& r) { r.workspace_id_hash = "\0w"s; }, "workspace id hash contains NUL"},
        {[](AoqConnectRequest& r) { r.relays.push_back({"x\0y"s, 1, 2, 3}); }, "relay endpoint contains NUL"},
    };
    for (const auto& c : cases) {
        AoqConnectRequest r = request();
        c.change(r);
        auto link = connect(r);
        ASSERT_FALSE(link) << c.message;
        EXPECT_EQ(link.error(), (ProviderError{Kind::Protocol, c.message}));
    }
    // Looked at once after the loop, so a call made in any of the cases would show up here.
    EXPECT_TRUE(sdk().calls().empty());
}

TEST_F(MacAoqTest, WorkDirProblemsFailBeforeTheSdk) {
    const auto file = temp_.path() / "plain-file";
    { std::ofstream(file) << "x"; }
    // A directory can't be created below a regular file, whatever rights the test runs with.
    auto under_file = MacAoq(file / "work").connect(request(), tx_);
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().kind, Kind::Protocol);
    EXPECT_THAT(under_file.error().message, ::testing::StartsWith("work dir: "));

    // The byte 0xff never occurs in valid UTF-8.
    auto non_utf8 = MacAoq(temp_.path() / "bad\xff").connect(request(), tx_);
    ASSERT_FALSE(non_utf8);
    EXPECT_EQ(non_utf8.error(), (ProviderError{Kind::Protocol, "non UTF-8 work dir"}));

    // A NUL would cut the path short: nothing is created at the shorter path.
    using namespace std::string_literals;
    auto with_nul = MacAoq(temp_.path() / "cut\0rest"s).connect(request(), tx_);
    ASSERT_FALSE(with_nul);
    EXPECT_EQ(with_nul.error(), (ProviderError{Kind::Protocol, "work dir contains NUL"}));
    EXPECT_FALSE(std::filesystem::exists(temp_.path() / "cut"));
    EXPECT_TRUE(sdk().calls().empty());
}

TEST_F(MacAoqTest, BridgeFailuresOnConnect) {
    struct Case {
        const char* method;
        ProviderError expected;
    };
    const Case cases[] = {
        {"connect", {Kind::Network, "connect failed: 17"}},
        {"createEngine", {Kind::Network, "createEngine returned nil"}},
    };
    for (const auto& c : cases) {
        // Each round starts with only its own failure set. The first round must also leave no
        // session open, or the second would get the "already open" error instead.
        sdk().reset();
        // For connect the 17 comes back in the message; for createEngine it makes the engine nil,
        // and the number isn't reported.
        sdk().set_result(c.method, 17);
        auto link = connect(request());
        ASSERT_FALSE(link);
        EXPECT_EQ(link.error(), c.expected);
    }
}

TEST_F(MacAoqTest, OneLinkAtATime) {
    auto first = connect(request());
    ASSERT_TRUE(first);
    auto second = connect(request());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(),
              (ProviderError{Kind::Unsupported, "an AOQ session is already open (the SDK engine is a singleton)"}));
    // Resets the unique_ptr inside the expected, which destroys the link and frees the single
    // session slot.
    first->reset();
    EXPECT_TRUE(connect(request()));
}

TEST_F(MacAoqTest, SdkReportsBecomeEvents) {
    auto link = connect(request());
    ASSERT_TRUE(link);
    tx_.reset();  // the link's copy is the only sender left
    // Only 0 and 3 become Disconnected events; 1 and 2 queue nothing.
    for (const std::int64_t status : {0, 1, 2, 3}) sdk().emit_status(status);
    sdk().emit_error(5, std::nullopt);
    // The invalid byte arrives as U+FFFD, the bytes ef bf bd, so event text is valid UTF-8. The
    // missing text above becomes an empty string.
    sdk().emit_warning(6, std::string("bad \xff text"));
    sdk().emit_data({7, 8});
    EXPECT_THAT(drain(rx_), ElementsAre(AoqEvent{AoqEvent::Disconnected{"connection status 0"}},
                                        AoqEvent{AoqEvent::Disconnected{"connection status 3"}},
                                        AoqEvent{AoqEvent::Error{5, ""}},
                                        AoqEvent{AoqEvent::Warning{6, "bad \xef\xbf\xbd text"}},
                                        AoqEvent{AoqEvent::Data{{7, 8}}}));
    // Dropping the link closes the queue for its reader.
    link->reset();
    // The queue was already drained, so a surviving sender would give "empty" here rather than
    // "closed".
    EXPECT_EQ(rx_.try_recv().error(), rt::TryRecvError::closed);
}

TEST_F(MacAoqTest, LinkOperationsMapTheBridgeStatus) {
    auto link = connect(request());
    ASSERT_TRUE(link);
    auto& l = **link;

    sdk().set_result("startAudioCapture", -4);
    EXPECT_EQ(l.start_audio().error(), (ProviderError{Kind::Network, "startAudioCapture failed: -4"}));
    sdk().set_result("startAudioCapture", 0);
    EXPECT_TRUE(l.start_audio());

    // One sample over the 8000 limit: the push reports the overflow and the ring keeps its newest
    // 1600, which leaves room for the 320 pushed next.
    const std::vector<std::int16_t> backlog(8001, 3);
    EXPECT_EQ(l.push_pcm(backlog).error(), (ProviderError{Kind::Network, "aoq audio buffer full"}));
    EXPECT_TRUE(l.push_pcm(std::vector<std::int16_t>(320, 1))) << "pushing goes on after an overflow";

    // An empty message is refused as a Protocol error, whereas a failing SDK call gives a Network
    // error with its status.
    EXPECT_EQ(l.send_data({}).error(), (ProviderError{Kind::Protocol, "bad data message"}));
    sdk().set_result("sendDataMsg", 9);
    const std::uint8_t msg[] = {1};
    EXPECT_EQ(l.send_data(msg).error(), (ProviderError{Kind::Network, "sendDataMsg failed: 9"}));
}

TEST_F(MacAoqTest, PlaybackIsCollectedThroughTheLink) {
    auto link = connect(request());
    ASSERT_TRUE(link);
    // The 42 already there shows that samples are appended and never replace what the caller
    // holds.
    std::vector<std::int16_t> out{42};
    (*link)->take_playback(out);
    EXPECT_EQ(out, std::vector<std::int16_t>{42}) << "an empty ring appends nothing";
    // Samples are little-endian 16-bit: 01 00 is 1 and fe ff is -2. Both callbacks are then
    // collected by one take.
    sdk().emit_playback({{1, 0, 0xfe, 0xff}, 2, 1, false});
    sdk().emit_playback({{3, 0}, 2, 1, false});
    (*link)->take_playback(out);
    EXPECT_EQ(out, (std::vector<std::int16_t>{42, 1, -2, 3}));
    out.clear();
    (*link)->take_playback(out);
    EXPECT_TRUE(out.empty());
}

TEST_F(MacAoqTest, DroppingTheLinkWhileTheSdkCallsBack) {
    for (int round = 0; round < 10; ++round) {
        auto link = connect(request());
        ASSERT_TRUE(link);
        sdk().start_storm(3);
        while (sdk().storm_calls() < 50) std::this_thread::yield();
        // The link must go while callbacks are still arriving; stopping the storm first would
        // remove the overlap under test.
        link->reset();
        sdk().stop_storm();
        drain(rx_);
    }
}

TEST(AoqLastError, UnknownWhenTheThreadHasNone) {
    std::string text;
    // The error text is kept per thread, so a new thread has none, whatever earlier tests left on
    // this one.
    std::thread([&] { text = aoq_last_error(); }).join();
    EXPECT_EQ(text, "unknown error");
}

TEST(PlaybackRing, HoldsFourSecondsAndAtLeast32000Samples) {
    // 24000 * 4 = 96000 and 48000 * 4 = 192000; 8000 * 4 just meets the floor of 32000, and a rate
    // of 0 falls back to it.
    const std::pair<std::uint32_t, std::uint64_t> cases[] = {{24000, 96000}, {8000, 32000}, {0, 32000}, {48000, 192000}};
    for (const auto& [rate, capacity] : cases) EXPECT_EQ(detail::playback_ring_capacity(rate), capacity) << rate;
}

// The callbacks straight on a context, as the SDK's threads call them.
class CallbackContextTest : public ::testing::Test {
protected:
    std::pair<rt::MpscSender<AoqEvent>, rt::MpscReceiver<AoqEvent>> queue_ = rt::Mpsc<AoqEvent>::unbounded();
    std::pair<audio::RingProducer, audio::RingConsumer> ring_ = audio::make_audio_ring(32000);
    // The context takes the producer end and the fixture keeps the consumer. Declared after both
    // pairs and before callbacks_, which holds its address.
    detail::CallbackContext context_{queue_.first, std::move(ring_.first)};
    QXAqCallbacks callbacks_ = detail::make_callbacks(&context_);

    // Reads all that is queued and so empties the ring. The floats carry the int16 values
    // unscaled, so converting back is exact.
    std::vector<std::int16_t> collected() {
        std::vector<float> f(ring_.second.queued());
        ring_.second.read(f);
        return {f.begin(), f.end()};
    }
};

TEST_F(CallbackContextTest, FullRingCutsTheNewestFrames) {
    const std::vector<std::int16_t> second(8000, 1);
    // Five pushes offer 40000 samples to a ring of 32000: the fourth fills it and the fifth adds
    // nothing.
    for (int i = 0; i < 5; ++i) callbacks_.on_audio(callbacks_.ctx, second.data(), 8000);  // a 5 s stall
    const auto held = collected();
    EXPECT_EQ(held.size(), 32000u);
    EXPECT_EQ(held.front(), 1);
}

TEST_F(CallbackContextTest, OverlappingPlaybackCallbackDropsItsFrame) {
    const std::int16_t frame[] = {5, 6};
    // Setting the flag by hand stands for the other callback without needing a second thread. The
    // frame is dropped, not delayed: nothing appears until a later call finds the flag clear.
    context_.busy.store(1);  // another playback callback is running
    callbacks_.on_audio(callbacks_.ctx, frame, 2);
    EXPECT_TRUE(collected().empty());
    context_.busy.store(0);
    callbacks_.on_audio(callbacks_.ctx, frame, 2);
    EXPECT_EQ(collected(), (std::vector<std::int16_t>{5, 6}));
}

TEST_F(CallbackContextTest, NullContextOrBuffersAreIgnored) {
    const std::int16_t frame[] = {5};
    const std::uint8_t bytes[] = {1};
    callbacks_.on_audio(nullptr, frame, 1);
    callbacks_.on_audio(callbacks_.ctx, nullptr, 1);
    callbacks_.on_data(nullptr, bytes, 1);
    callbacks_.on_data(callbacks_.ctx, nullptr, 1);
    callbacks_.on_event(nullptr, 2, 1, "x");
    EXPECT_TRUE(collected().empty());
    // "empty" and not "closed": the senders are still alive, and none of the calls queued an
    // event.
    EXPECT_EQ(queue_.second.try_recv().error(), rt::TryRecvError::empty);
}

TEST_F(CallbackContextTest, EventsAfterTheReaderIsGoneAreDropped) {
    { auto gone = std::move(queue_.second); }
    const std::uint8_t bytes[] = {1};
    // The callbacks return nothing, so the check is that sending to a closed queue returns
    // normally.
    callbacks_.on_data(callbacks_.ctx, bytes, 1);
    callbacks_.on_event(callbacks_.ctx, 1, 0, "");
}

}  // namespace
}  // namespace qx::aoq::testing

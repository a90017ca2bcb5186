/*
 * Runs Qwen provider sessions over the AOQ transport against fakes, from fetching credentials to
 * the end of the link, and then the automatic choice between AOQ and WebSocket. A FakeAoqWorld
 * shared by connector and test records connect requests, sent messages and pushed audio, and lets
 * a test emit link events or inject failures. A fake service answers on the data channel. Time
 * moves only when a test advances the clock, so the usual order is to send or emit, advance if
 * needed, run the io context until idle, and only then look at the results.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_aoq_connector.hpp"
#include "qwen_session_fixture.hpp"
#include "qx/providers/qwen/qwen_aoq_open.hpp"
#include "qx/providers/qwen/qwen_aoq_session.hpp"
#include "qx/providers/qwen/qwen_provider.hpp"
#include "qx/providers/qwen/qwen_session_start.hpp"
#include "qx/testing/fake_http_server.hpp"
#include "qx/testing/fake_managed_credentials.hpp"
#include "qx/testing/fake_qwen_peer.hpp"
#include "qx/testing/log_capture.hpp"

namespace qx::providers::qwen {
namespace {

using namespace std::chrono_literals;
using qx::testing::FakeHttpServer;
using qx::testing::FakeQwenDataChannel;
using qx::testing::FakeQwenPeer;
using qx::testing::HttpReply;
using Action = qx::testing::FakeQwenPeerAction;
using Kind = ProviderError::Kind;
using testing::StartResult;

constexpr const char* kKey = "sk-rtc-secret-77";
constexpr const char* kPath = "/api/v1/webrtc/realtime";
constexpr const char* kReply =
    R"({"aoqTokenForClient":"tok-1","sid":"sid-1","clientRelayCertFingerprint":"fp-1",)"
    R"("clientRelayEndpoints":[{"endpoint":"relay-a","port":3478,"tcpPort":443}],"extraInfo":{"workspaceIdHash":"wsh"}})";

// Differs from kReply in each credential and in the relay, so a recorded request shows which
// source it came from.
const AoqConnectRequest kBrokered{"acct-tok", "acct-sid", "acct-fp", "", {{"relay-x", 1, 2, 0}}, 24000};

ProviderSessionConfig config(Channel channel = Channel::Them) {
    ProviderSessionConfig c;
    c.target = Language::De;
    c.channel = channel;
    return c;
}

PcmChunk pcm(const std::vector<std::int16_t>& samples) {
    PcmChunk out;
    for (std::int16_t s : samples) {
        // The cast to unsigned fixes the bit pattern before the split: -2 is 0xfffe and gives fe
        // ff, low byte first.
        out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) & 0xff));
        out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
    }
    return out;
}

class QwenAoq : public testing::QwenSessionTest {
protected:
    void SetUp() override {
        testing::QwenSessionTest::SetUp();
        // A plain pointer. A test that puts in a channel of its own has to keep it alive until the
        // links using it are gone.
        world->service = &service;
        server.route("POST", kPath, HttpReply::json(200, kReply));
    }
    void TearDown() override {
        // Sessions whose ends the test dropped finish by themselves (within the 1.2 s a
        // finish may take); let them, so that no task is left waiting.
        pump_until([&] {
            // Waiting alone would never end a finish, because its time limit runs on this clock.
            // Twelve steps of 100 ms cover the 1.2 s.
            clock.advance(ioc, 100ms);
            return links_alive() == 0;
        });
    }

    // Leaves the managed credential source unset, which is the signed-out state. Tests of brokered
    // credentials add one.
    NetConfig net() {
        NetConfig n;
        n.aoq = connector;
        return n;
    }
    // By default the provider is told to use AOQ and has a key and a credentials URL. Entries in
    // extra replace these defaults, and n replaces the whole network configuration, for example to
    // leave out the connector.
    std::shared_ptr<QwenProvider> provider(ProviderCredentials::Map extra = {}, std::optional<NetConfig> n = {}) {
        ProviderCredentials::Map m = {{"apiKey", kKey},
                                      {"baseUrl", "ws://127.0.0.1:1/api-ws/v1/realtime"},
                                      {"aoqCredentialsUrl", server.url(kPath)},
                                      {"transport", "aoq"}};
        // A plain insert would keep the default whenever the key is already there, and an override
        // such as transport=auto would be lost.
        for (auto& [k, v] : extra) m.insert_or_assign(k, v);
        auto p = QwenProvider::build(ProviderCredentials(std::move(m)), n ? std::move(*n) : net());
        EXPECT_TRUE(p.has_value());
        return *p;
    }
    std::shared_ptr<testing::Pending<StartResult>> begin(std::shared_ptr<QwenProvider> p, ProviderSessionConfig c = config()) {
        return begin_start(std::move(p), std::move(c));
    }
    StartResult open(std::shared_ptr<QwenProvider> p, ProviderSessionConfig c = config()) {
        return open_session(std::move(p), std::move(c));
    }
    // Opens over RTC and drops the Opened event.
    ProviderSession open_rtc() {
        auto s = open(provider());
        EXPECT_TRUE(s.has_value()) << s.error().display();
        // Exactly one event also means that the start gave no warnings.
        EXPECT_EQ(drain(s->events).size(), 1u);
        return std::move(*s);
    }
    // Moves time on tick by tick.
    void ticks(int n) {
        // One step per tick is needed: a single jump over n ticks would reach the session as one
        // late tick and give one large push instead of n small ones.
        for (int i = 0; i < n; ++i) {
            clock.advance(ioc, kAoqTick);
            rt::run_until_idle(ioc);
        }
    }
    int links_alive() const { return world->read(&FakeAoqWorld::links_alive); }
    // Looks at the whole captured log, so a test that runs several sessions must clear the log
    // before it waits for the next one to finish.
    bool finished() const { return !logs.find("session task finished").empty(); }

    using FakeAoqWorld = testing::FakeAoqWorld;
    FakeQwenDataChannel service;
    // Has to stay above connector, whose initialiser uses it, since members are built in the order
    // they are declared.
    std::shared_ptr<FakeAoqWorld> world = std::make_shared<FakeAoqWorld>();
    std::shared_ptr<testing::FakeAoqConnector> connector = std::make_shared<testing::FakeAoqConnector>(world);
    FakeHttpServer server{qx::testing::TestCa::shared().localhost()};
    qx::testing::LogCapture logs;
};

// --- opening

TEST_F(QwenAoq, OpensWithFetchedCredentials) {
    auto c = config(Channel::Me);
    // One entry more than the 1000 hot words a session takes, so that exactly one is dropped and
    // the warning is raised.
    for (int i = 0; i < 1001; ++i) c.glossary.push_back({fmt::format("w{}", i), std::nullopt});
    auto s = open(provider(), c);
    ASSERT_TRUE(s.has_value()) << s.error().display();

    // The credential request, and the connect request built from its reply.
    const auto http = server.requests();
    ASSERT_EQ(http.size(), 1u);
    EXPECT_EQ(*http[0].header("authorization"), std::string("Bearer ") + kKey);
    const AoqConnectRequest issued{"tok-1", "sid-1", "fp-1", "wsh", {{"relay-a", 3478, 443, 0}}, 24000};
    // The whole request is compared, so a field taken from the wrong place in the reply shows up,
    // such as the TCP port 443 swapped with 3478.
    EXPECT_EQ(world->read(&FakeAoqWorld::requests), std::vector<AoqConnectRequest>{issued});

    // The description went on the data channel without the audio format.
    const auto updates = service.session_updates();
    ASSERT_EQ(updates.size(), 1u);
    auto j = nlohmann::json::parse(updates[0]);
    EXPECT_FALSE(j["session"]["audio"]["input"].contains("format"));
    EXPECT_EQ(j["session"]["audio"]["input"]["turn_detection"]["type"], "server_vad");
    EXPECT_EQ(j["session"]["translation"]["language"], "de");
    EXPECT_EQ(world->read(&FakeAoqWorld::starts), 1);

    // Opened with the id of session.updated, then the start-up warnings.
    EXPECT_EQ(drain(s->events),
              (std::vector<ProviderEvent>{ProviderEvent::Opened{"sess_updated"},
                                          ProviderEvent::Warning{"qwen: glossary truncated to 1000 hot words (1 dropped)"}}));
    const auto opened = logs.find("session opened");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(*opened[0].field("transport"), "aoq");
    EXPECT_EQ(*opened[0].field("session"), "sess_updated");
}

TEST_F(QwenAoq, OpensWithBrokeredCredentials) {
    auto managed = std::make_shared<qx::testing::FakeManagedCredentials>();
    managed->set_aoq(kBrokered);
    NetConfig n = net();
    n.managed = managed;
    // The key and the credentials URL from the defaults are still set, so this also shows that
    // "managed" takes precedence. The empty request list of the server below confirms it.
    auto s = open(provider({{"managed", "1"}}, n), config(Channel::Me));
    ASSERT_TRUE(s.has_value()) << s.error().display();
    EXPECT_EQ(managed->aoq_requests(), std::vector<Channel>{Channel::Me});
    EXPECT_EQ(world->read(&FakeAoqWorld::requests), std::vector<AoqConnectRequest>{kBrokered});
    EXPECT_TRUE(server.requests().empty());

    // The account's failure comes back unchanged.
    managed->set_aoq(std::unexpected(ProviderError{Kind::Auth, "signed out"}));
    EXPECT_EQ(open(provider({{"managed", "1"}}, n)).error(), (ProviderError{Kind::Auth, "signed out"}));
}

TEST_F(QwenAoq, RefusesARelayWithoutCertificateFingerprint) {
    auto managed = std::make_shared<qx::testing::FakeManagedCredentials>();
    AoqConnectRequest unchecked = kBrokered;
    // Only the fingerprint is taken away from credentials that are known to work, so nothing else
    // can be the cause of the refusal.
    unchecked.cert_fingerprint.clear();
    managed->set_aoq(unchecked);
    NetConfig n = net();
    n.managed = managed;
    const ProviderError refused{Kind::Protocol, "qwen aoq credentials have no relay certificate fingerprint"};
    EXPECT_EQ(open(provider({{"managed", "1"}}, n)).error(), refused);

    // The same rule for fetched credentials, where the field is absent from the reply instead of
    // empty. Both must give the same error.
    server.route("POST", kPath,
                 HttpReply::json(200, R"({"aoqTokenForClient":"t","sid":"s","clientRelayEndpoints":[{"endpoint":"e","port":1}]})"));
    EXPECT_EQ(open(provider()).error(), refused);
    EXPECT_TRUE(world->read(&FakeAoqWorld::requests).empty());  // never connected
}

TEST_F(QwenAoq, NeedsAConnectorACredentialSourceAndAKey) {
    const ProviderError unsupported{Kind::Unsupported, "qwen aoq needs the platform AOQ client and a workspaceId"};
    // An empty NetConfig has no connector. The two cases after it have one but no source of
    // credentials, and all three end in the same error.
    EXPECT_EQ(open(provider({}, NetConfig{})).error(), unsupported);
    auto no_url = QwenProvider::build(
        ProviderCredentials(ProviderCredentials::Map{{"apiKey", kKey}, {"transport", "aoq"}}), net());
    EXPECT_EQ(open(*no_url).error(), unsupported);
    EXPECT_EQ(open(provider({{"managed", "1"}})).error(), unsupported);  // signed out: no account source
    // Connector and URL are present here, so only the key is lacking, and the error names that
    // setting. It has to be found before a request goes out, as the last check shows.
    auto no_key = QwenProvider::build(
        ProviderCredentials(ProviderCredentials::Map{{"aoqCredentialsUrl", server.url(kPath)}, {"transport", "aoq"}}),
        net());
    EXPECT_EQ(open(*no_key).error(), (ProviderError{Kind::NotConfigured, "apiKey"}));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(QwenAoq, HandshakeFailuresReleaseTheLink) {
    struct Case {
        std::optional<AoqEvent> after_update;  // emitted once session.update was sent
        std::optional<std::string> instead_of_updated;
        ProviderError expected;
    };
    // Codes 121 and 124 are device trouble that another attempt over the network would not cure,
    // hence Unsupported, while a lost connection is Network. The last case comes from the service
    // itself and is told apart by its error code.
    const std::vector<Case> cases = {
        {AoqEvent{AoqEvent::Disconnected{"connection status 3"}}, {},
         {Kind::Network, "qwen aoq disconnected: connection status 3"}},
        {AoqEvent{AoqEvent::Error{121, "no mic"}}, {}, {Kind::Unsupported, "qwen aoq needs microphone access: no mic"}},
        {AoqEvent{AoqEvent::Error{124, "gone"}}, {}, {Kind::Unsupported, "qwen aoq audio device error 124: gone"}},
        {{}, R"({"type":"error","error":{"code":"InvalidApiKey","message":"bad"}})", {Kind::Auth, ""}},
    };
    for (const auto& c : cases) {
        // Without a prepared answer the channel stays silent after the update, which holds the
        // handshake at that point until the test emits its event.
        FakeQwenDataChannel channel({.instead_of_updated = c.instead_of_updated, .silent_after_update = !c.instead_of_updated});
        world->service = &channel;
        auto pending = begin(provider());
        // The event must not come earlier, or it would meet another stage of the handshake than
        // the one meant here.
        ASSERT_TRUE(pump_until([&] { return !channel.session_updates().empty(); }));
        if (c.after_update) world->emit(*c.after_update);
        ASSERT_TRUE(pump_until([&] { return pending->done; }));
        ASSERT_FALSE(pending->value->has_value());
        EXPECT_EQ(pending->value->error().kind, c.expected.kind);
        // An empty message in the table means that only the kind is compared.
        if (!c.expected.message.empty()) {
            EXPECT_EQ(pending->value->error(), c.expected);
        }
        EXPECT_EQ(links_alive(), 0);  // released before the error came back
    }
}

TEST_F(QwenAoq, HandshakeIgnoresWarningsAndOtherErrorsAndNeedsNoCreated) {
    {
        std::lock_guard lock(world->mutex);
        // None of these may end the handshake: a warning, an error whose code is no device
        // failure, and data that is not even valid UTF-8. The same sort of error does end a
        // session that is already running, as LinkEndingsAreMapped shows.
        world->before_greeting = {AoqEvent{AoqEvent::Warning{3, "w"}}, AoqEvent{AoqEvent::Error{5, "e"}},
                                  AoqEvent{AoqEvent::Data{{0xff, 0xfe}}}};
    }
    {
        auto first = open(provider());
        ASSERT_TRUE(first.has_value());
        // Dropping the control queue makes the session finish, which in turn releases its link.
        first->control = {};
        ASSERT_TRUE(pump_until([&] { return links_alive() == 0; }));  // the SDK holds one session at a time
    }

    // A service that confirms without "session.created" is never sent the description.
    {
        std::lock_guard lock(world->mutex);
        world->before_greeting = {AoqEvent{AoqEvent::Data{{}}}};
        world->greet = false;
        // Forgets the first session's session.update, so that the list stays empty unless the
        // second one sends something.
        world->sent.clear();
    }
    auto pending = begin(provider());
    // The count includes the first session's request, so two means that the second connect has
    // been made. Only then is there a link for the message below.
    ASSERT_TRUE(pump_until([&] { return world->read(&FakeAoqWorld::requests).size() == 2; }));
    world->emit_data(R"({"type":"session.updated","session":{"id":"direct"}})");
    ASSERT_TRUE(pump_until([&] { return pending->done; }));
    ASSERT_TRUE(pending->value->has_value());
    EXPECT_EQ(drain((*pending->value)->events).at(0), ProviderEvent(ProviderEvent::Opened{"direct"}));
    EXPECT_TRUE(world->read(&FakeAoqWorld::sent).empty());
}

TEST_F(QwenAoq, NoUpdatedTimesOutTenSecondsAfterTheConnect) {
    FakeQwenDataChannel silent({.silent_after_update = true});
    world->service = &silent;
    auto pending = begin(provider());
    ASSERT_TRUE(pump_until([&] { return !silent.session_updates().empty(); }));
    // The clock has not moved since the connect, so 9999 ms and one more mark the limit to the
    // millisecond.
    clock.advance(ioc, 9999ms);
    rt::run_until_idle(ioc);
    EXPECT_FALSE(pending->done);
    clock.advance(ioc, 1ms);
    ASSERT_TRUE(pump_until([&] { return pending->done; }));
    EXPECT_EQ(pending->value->error(), (ProviderError{Kind::Network, "qwen aoq: timed out waiting for session.updated"}));
    EXPECT_EQ(links_alive(), 0);
}

// --- the session

TEST_F(QwenAoq, StreamsAudioUpAndServiceEventsAndSpeechDown) {
    auto s = open_rtc();
    ASSERT_TRUE(s.audio.try_send(pcm({1, -2, 300})).has_value());
    PcmChunk odd = pcm({7});
    odd.push_back(0x55);  // a trailing odd byte is not a sample
    ASSERT_TRUE(s.audio.try_send(std::move(odd)).has_value());
    // An empty chunk must not turn into an empty push: the list below has two entries for three
    // chunks.
    ASSERT_TRUE(s.audio.try_send(PcmChunk{}).has_value());
    rt::run_until_idle(ioc);
    EXPECT_EQ(world->read(&FakeAoqWorld::pushes), (std::vector<std::vector<std::int16_t>>{{1, -2, 300}, {7}}));

    world->emit_data(R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"i1","transcript":"hallo"})");
    world->emit(AoqEvent{AoqEvent::Warning{9, "jitter"}});
    // A message that cannot be parsed is logged and skipped, and the session goes on. The link
    // warning before it gives no event either, which leaves the transcript as the only one.
    world->emit_data("not json");
    rt::run_until_idle(ioc);
    auto events = drain(s.events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].is<ProviderEvent::SourceText>());
    EXPECT_EQ(logs.find("skipping server event").size(), 1u);

    // Remote speech comes down once per tick; an empty ring gives nothing.
    ticks(1);
    EXPECT_TRUE(drain(s.events).empty());
    {
        std::lock_guard lock(world->mutex);
        // The samples go out low byte first: 0x0102 becomes 02 01, and -1 becomes ff ff.
        world->playback = {0x0102, -1};
    }
    ticks(1);
    const ProviderEvent speech = ProviderEvent::Audio{std::nullopt, {0x02, 0x01, 0xff, 0xff}};
    EXPECT_EQ(drain(s.events), std::vector<ProviderEvent>{speech});
}

TEST_F(QwenAoq, CommitSilenceIsPacedOnTheClockAndSpeechReplacesIt) {
    auto s = open_rtc();
    // The sizes of the pushes from `from` on, and whether each was silence.
    const auto pushed_since = [&](std::size_t from) {
        std::vector<std::pair<std::size_t, bool>> out;
        const auto pushes = world->read(&FakeAoqWorld::pushes);
        for (std::size_t i = from; i < pushes.size(); ++i) {
            const bool silent = std::all_of(pushes[i].begin(), pushes[i].end(), [](std::int16_t v) { return v == 0; });
            out.emplace_back(pushes[i].size(), silent);
        }
        return out;
    };
    const auto push_count = [&] { return world->read(&FakeAoqWorld::pushes).size(); };
    using Pushes = std::vector<std::pair<std::size_t, bool>>;

    // A commit: nothing at once, then one 20 ms frame of silence per tick.
    ASSERT_TRUE(s.control.try_send(ProviderControl::Flush{}).has_value());
    rt::run_until_idle(ioc);
    EXPECT_TRUE(pushed_since(0).empty());
    ticks(3);
    // 20 ms at 16 kHz are 320 samples.
    EXPECT_EQ(pushed_since(0), (Pushes{{320, true}, {320, true}, {320, true}}));

    // A tick 100 ms late pushes what is due by the clock in one go, and the grid holds:
    // the next tick is due 20 ms on.
    clock.advance(100ms);
    rt::run_until_idle(ioc);
    EXPECT_EQ(pushed_since(3), (Pushes{{1600, true}}));
    ticks(1);
    EXPECT_EQ(pushed_since(4), (Pushes{{320, true}}));

    // Silence from the engine goes out as the pause's own, paced on the clock: 10 ms after
    // a tick, the 10 ms of silence due then; the next tick the rest.
    clock.advance(10ms);
    rt::run_until_idle(ioc);
    // The engine sends 20 ms of silence, yet only the 160 samples due by the clock go out. Adding
    // the engine's silence to the pause's own would send more audio than time has passed.
    ASSERT_TRUE(s.audio.try_send(pcm(std::vector<std::int16_t>(320, 0))).has_value());
    rt::run_until_idle(ioc);
    EXPECT_EQ(pushed_since(5), (Pushes{{160, true}}));
    clock.advance(ioc, 10ms);
    EXPECT_EQ(pushed_since(5), (Pushes{{160, true}, {160, true}}));

    // Speech half-way to the next tick goes out at once, after the 10 ms of silence due
    // until then, and ends the pause.
    clock.advance(10ms);
    rt::run_until_idle(ioc);
    ASSERT_TRUE(s.audio.try_send(pcm(std::vector<std::int16_t>(320, 5))).has_value());
    rt::run_until_idle(ioc);
    EXPECT_EQ(pushed_since(7), (Pushes{{160, true}, {320, false}}));
    // Without this step the ticks below would fall between the grid points used so far.
    clock.advance(ioc, 10ms);  // back on the 20 ms grid
    ticks(10);
    // Nine pushes up to here: 3 on time, 1 late, 1 on time, 2 halves, then half a frame and the
    // speech. Ten more ticks add none, so speech really ended the pause.
    EXPECT_EQ(push_count(), 9u);

    // A whole pause is 1.2 s of silence and no more; a commit during a pause starts it
    // over instead of adding to it.
    ASSERT_TRUE(s.control.try_send(ProviderControl::Flush{}).has_value());
    rt::run_until_idle(ioc);
    // 30 ticks are 600 ms, half of the pause, and give 30 * 320 = 9600 samples.
    ticks(30);
    ASSERT_TRUE(s.control.try_send(ProviderControl::Flush{}).has_value());
    rt::run_until_idle(ioc);
    // 80 ticks are 1.6 s, more than the 1.2 s of a full pause, so silence that ran on too long
    // would be counted as well.
    ticks(80);
    std::size_t silence = 0;
    for (const auto& [size, silent] : pushed_since(9)) {
        EXPECT_TRUE(silent);
        silence += size;
    }
    // The first half plus one full pause. If the second commit added to the first, the sum would
    // be two full pauses.
    EXPECT_EQ(silence, 9600u + kAoqCommitSilence);

    // After a stall longer than the pause, one bounded push catches up, under the
    // bridge's half-second backlog limit.
    const std::size_t before_stall = push_count();
    ASSERT_TRUE(s.control.try_send(ProviderControl::Flush{}).has_value());
    rt::run_until_idle(ioc);
    clock.advance(3s);
    rt::run_until_idle(ioc);
    ticks(5);
    // A single entry after five further ticks also shows that the pause is over: what the bound
    // cut off is not sent later.
    EXPECT_EQ(pushed_since(before_stall), (Pushes{{kAoqMaxPausePush, true}}));
    EXPECT_LT(kAoqMaxPausePush, 8000u);

    // Speech after a stall in a pause goes out after one tick's silence at most: the
    // engine's audio stands for the time of the stall.
    const std::size_t before_speech = push_count();
    ASSERT_TRUE(s.control.try_send(ProviderControl::Flush{}).has_value());
    rt::run_until_idle(ioc);
    // Queued at the very start of the pause, before a tick has passed.
    ASSERT_TRUE(s.audio.try_send(pcm(std::vector<std::int16_t>(320, 7))).has_value());
    clock.advance(500ms);  // the session has not run since it was handed the speech
    rt::run_until_idle(ioc);
    ticks(5);
    // By the clock, 500 ms of silence would be 8000 samples. Sending them first would delay the
    // speech by as much, so one frame of 320 is the limit.
    EXPECT_EQ(pushed_since(before_speech), (Pushes{{320, true}, {320, false}}));

    // No pause: audio goes straight through.
    ASSERT_TRUE(s.audio.try_send(pcm({9, 9})).has_value());
    rt::run_until_idle(ioc);
    EXPECT_EQ(world->read(&FakeAoqWorld::pushes).back(), (std::vector<std::int16_t>{9, 9}));
}

TEST_F(QwenAoq, GlossaryUpdatesOnlyWarnAndPushFailuresAreLoggedOnce) {
    auto s = open_rtc();
    ASSERT_TRUE(s.control.try_send(ProviderControl::UpdateGlossary{{{"a", std::nullopt}}}).has_value());
    rt::run_until_idle(ioc);
    EXPECT_EQ(drain(s.events),
              std::vector<ProviderEvent>{ProviderEvent::Warning{"qwen: glossary changes apply from the next session"}});
    // The glossary goes out with the session's description only, so changing it must not cause a
    // second message.
    EXPECT_EQ(world->read(&FakeAoqWorld::sent).size(), 1u);  // only the session.update

    {
        std::lock_guard lock(world->mutex);
        // The world still records a push that it answers with this error, which is why the loop
        // below can count them.
        world->push_error = ProviderError{Kind::Network, "aoq audio buffer full"};
    }
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(s.audio.try_send(pcm({1})).has_value());
        // Lets the session catch up after each 50 chunks. Otherwise the audio queue could fill up
        // and try_send would fail for a reason this test is not about.
        if (i % 50 == 49) {
            const auto pushed = static_cast<std::size_t>(i) + 1;
            ASSERT_TRUE(pump_until([&] { return world->read(&FakeAoqWorld::pushes).size() == pushed; }));
        }
    }
    // 200 failed pushes, one line in the log, and the session keeps running: lost audio is no
    // reason to end it.
    EXPECT_EQ(logs.find("audio dropped").size(), 1u);
    EXPECT_FALSE(finished());
}

TEST_F(QwenAoq, FinishWaitsForTheServiceAtMostOnePointTwoSeconds) {
    {
        auto s = open_rtc();
        s.control = {};  // closing the control queue finishes the session
        auto events = collect_until_closed(s.events);
        // The reason tells the two endings apart: "session finished" when the service confirmed
        // the finish, "closed by client" when it did not.
        EXPECT_EQ(events.back(), ProviderEvent(ProviderEvent::Closed{"session finished"}));
        EXPECT_EQ(service.finishes(), 1u);
        ASSERT_TRUE(pump_until([&] { return finished() && links_alive() == 0; }));
    }
    // The first session's last line would otherwise make finished() true for the second one at
    // once.
    logs.clear();

    FakeQwenDataChannel mute({.answer_finish = false});
    world->service = &mute;
    auto s = open_rtc();
    // Asks for the end by message, where the session before was ended by dropping the queue.
    ASSERT_TRUE(s.control.try_send(ProviderControl::End{}).has_value());
    rt::run_until_idle(ioc);
    ASSERT_TRUE(s.audio.try_send(pcm({4})).has_value());  // not read any more
    // 59 ticks are 1180 ms, still inside the limit. The sixtieth reaches 1200 ms and closes the
    // session.
    ticks(59);
    EXPECT_TRUE(drain(s.events).empty());
    ticks(1);
    rt::run_until_idle(ioc);
    EXPECT_EQ(drain(s.events), std::vector<ProviderEvent>{ProviderEvent::Closed{"closed by client"}});
    // Covers the chunk sent after End: once a finish has begun, audio is no longer passed on.
    EXPECT_TRUE(world->read(&FakeAoqWorld::pushes).empty());
    ASSERT_TRUE(pump_until([&] { return finished() && links_alive() == 0; }));

    // A finish that cannot be sent closes at once.
    world->service = &service;
    auto again = open_rtc();
    {
        std::lock_guard lock(world->mutex);
        // Set only after the opening, because the session.update of the handshake has to get
        // through.
        world->send_error = ProviderError{Kind::Network, "sendDataMsg failed: 3"};
    }
    again.control = {};
    EXPECT_EQ(collect_until_closed(again.events),
              std::vector<ProviderEvent>{ProviderEvent::Closed{"closed by client"}});
}

TEST_F(QwenAoq, LinkEndingsAreMapped) {
    struct Case {
        std::optional<AoqEvent> event;  // none: the link's event queue ends
        ProviderError error;
        const char* reason;
    };
    // Each way of losing the link gives an Error and then a Closed event. Device error 121 keeps
    // its own kind, other codes become a network error that quotes the code, and a queue that
    // simply ends is told apart by the reason "connection closed".
    const std::vector<Case> cases = {
        {AoqEvent{AoqEvent::Error{121, "denied"}}, {Kind::Unsupported, "qwen aoq needs microphone access: denied"},
         "connection lost"},
        {AoqEvent{AoqEvent::Error{7, "x"}}, {Kind::Network, "qwen aoq: Error { code: 7, message: \"x\" }"},
         "connection lost"},
        {AoqEvent{AoqEvent::Disconnected{"connection status 0"}},
         {Kind::Network, "qwen aoq disconnected: connection status 0"}, "connection lost"},
        {std::nullopt, {Kind::Network, "qwen aoq link closed"}, "connection closed"},
    };
    for (const auto& c : cases) {
        // finished() must speak of this round's session, not of the one before.
        logs.clear();
        auto s = open_rtc();
        if (c.event) {
            world->emit(*c.event);
        } else {
            std::lock_guard lock(world->mutex);
            // Dropping the sending end closes the link's queue without a last event.
            world->events.reset();
        }
        EXPECT_EQ(collect_until_closed(s.events),
                  (std::vector<ProviderEvent>{ProviderEvent::Error{c.error}, ProviderEvent::Closed{c.reason}}));
        ASSERT_TRUE(pump_until([&] { return finished() && links_alive() == 0; }));
    }
}

// --- the transport choice

TEST_F(QwenAoq, AutomaticChoiceFallsBackToWebSocketUnlessTheKeyIsRefused) {
    // Accepts the same key, so the WebSocket is ready to take over whenever AOQ is not used.
    FakeQwenPeer peer({.token = kKey});
    auto automatic = [&] {
        auto p = provider({{"transport", "auto"}, {"baseUrl", peer.url()}});
        // Set by hand here. In use a degraded WebSocket session sets it, as the next test shows.
        // Each call builds a new provider, so aoq_failed starts afresh for each case.
        p->state()->prefer_aoq = true;
        return p;
    };

    // Opens over RTC when it can.
    auto p = automatic();
    ASSERT_TRUE(open(p).has_value());
    EXPECT_EQ(world->read(&FakeAoqWorld::requests).size(), 1u);
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_FALSE(p->state()->aoq_failed.load());

    // A busy SDK: recorded, and the session opens on the WebSocket.
    {
        std::lock_guard lock(world->mutex);
        // Stays set for the rest of the test. The cases after this one fail while fetching
        // credentials, before a connect is tried.
        world->connect_error = ProviderError{Kind::Unsupported, "AOQ busy: an AOQ session is already open"};
    }
    auto failing = automatic();
    auto s = open(failing);
    ASSERT_TRUE(s.has_value()) << s.error().display();
    EXPECT_TRUE(failing->state()->aoq_failed.load());
    EXPECT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(logs.find("aoq unavailable, staying on websocket").size(), 1u);

    // A refused key ends the start; an explicit choice returns any failure.
    server.route("POST", kPath, HttpReply::text(401, "bad key"));
    auto refused = automatic();
    EXPECT_EQ(open(refused).error(), (ProviderError{Kind::Auth, "qwen rejected the API key: bad key"}));
    // A refused key is not a fault of the transport, and the same key would be refused on the
    // WebSocket too, so there is no falling back and nothing is recorded.
    EXPECT_FALSE(refused->state()->aoq_failed.load());
    server.route("POST", kPath, HttpReply::text(503, "down"));
    // With transport set to aoq, even a passing server failure comes back to the caller, where the
    // automatic choice would have turned to the WebSocket.
    EXPECT_EQ(open(provider()).error(), (ProviderError{Kind::Network, "qwen aoq http 503: down"}));
}

TEST_F(QwenAoq, DegradedWebSocketSessionHandsOverToRtc) {
    FakeQwenPeer peer({.token = kKey});
    peer.after_handshake({Action::hold()});
    // prefer_aoq is not set, so the automatic choice begins with the WebSocket although AOQ would
    // be available.
    auto p = provider({{"transport", "auto"}, {"baseUrl", peer.url()}});

    // The first session runs on the WebSocket, with the hand-over offered.
    auto ws = open(p);
    ASSERT_TRUE(ws.has_value()) << ws.error().display();
    EXPECT_TRUE(world->read(&FakeAoqWorld::requests).empty());
    advance(9s);  // pongs withheld: degraded from 6 s, handed over 3 s later
    auto events = collect_until_closed(ws->events);
    // The preference lives in the provider's state and outlasts the session. The engine must
    // therefore open its next session on the same provider, as is done below.
    EXPECT_TRUE(p->state()->prefer_aoq.load());
    peer.release();

    // The engine's reconnection opens over RTC.
    auto rtc = open(p);
    ASSERT_TRUE(rtc.has_value()) << rtc.error().display();
    EXPECT_EQ(world->read(&FakeAoqWorld::requests).size(), 1u);
    EXPECT_EQ(drain(rtc->events).at(0), ProviderEvent(ProviderEvent::Opened{"sess_updated"}));
    // The hand-over succeeded, so AOQ is not marked as failed.
    EXPECT_FALSE(p->state()->aoq_failed.load());
}

}  // namespace
}  // namespace qx::providers::qwen

// A whole session with the translation polish on: the OpenAI service on 127.0.0.1 serves
// both the realtime translation and the chat-completions endpoint of the same base URL
// (the credentials' baseUrl), so the final lines of the meeting are polished by it.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "qx/engine/engine.hpp"
#include "qx/engine/ui_event.hpp"
#include "qx/llm/polish_prompt.hpp"
#include "qx/testing/eventually.hpp"
#include "qx/testing/fake_credential_store.hpp"
#include "qx/testing/fake_engine_meter.hpp"
#include "qx/testing/fake_openai_peer.hpp"
#include "session_e2e_fixture.hpp"

namespace qx::engine::test {
namespace {

using Peer = qx::testing::FakeOpenAiPeer;

constexpr const char* kKey = "sk-polish-e2e-93b1";
constexpr const char* kPolished = "先确定交付时间表。";

Peer::Options service_options() {
    Peer::Options o;
    o.api_key = kKey;
    o.chat_completions = [](const qx::testing::WsUpgradeRequest&) {
        return std::string(R"({"choices":[{"message":{"role":"assistant","content":"\")") + kPolished +
               R"(\""}}]})";
    };
    return o;
}

struct PolishingService {
    Peer peer{service_options()};
};

// The session translates the meeting from English into Chinese ("them") and the user
// from Chinese into English ("me"). The service answers both streams with the same
// texts, one whole sentence and nothing after it, so each stream has exactly one line
// whenever the test stops the session; the checks are on the "them" line.
bool has_polished_them(const qx::testing::RecordingEventSink::Events& events) {
    for (const auto& e : events) {
        if (const auto* s = std::get_if<UiEvent::SegmentUpdate>(&e.value);
            s && s->segment.stream == Channel::Them && s->segment.polished_target) {
            return true;
        }
    }
    return false;
}

struct PolishSessionE2E : SessionE2E<PolishingService> {
    PolishSessionE2E() {
        peer.after_handshake(openai_only_sentence());
        credentials->set(ProviderKind::OpenAi, {{"apiKey", kKey}, {"baseUrl", peer.base_url()}},
                         providers::CredentialSource::Keychain);
        auto term = store->upsert_glossary_term(store::GlossaryTermInput{
            .source = "delivery", .target = "交付", .source_lang = Language::En, .target_lang = Language::Zh});
        EXPECT_TRUE(term);
        term_id = term ? term->id : "";
    }
    std::string term_id;
};

TEST_F(PolishSessionE2E, FinalLinesArePolishedEmittedAndStored) {
    parts.options.llm_model = "gpt-polish-test";
    ASSERT_NO_FATAL_FAILURE(start_until_final_them(zh_en_request(true)));
    ASSERT_TRUE(sink->wait_until(has_polished_them, std::chrono::seconds(20)));

    // The emitted line keeps its draft and shows the polished text, with the glossary
    // hits found in the polished text.
    std::optional<Segment> polished;
    for (const auto& s : sink->of<UiEvent::SegmentUpdate>()) {
        if (s.segment.stream == Channel::Them && s.segment.polished_target) polished = s.segment;
    }
    ASSERT_TRUE(polished);
    EXPECT_EQ(polished->target_text, "Settle the schedule first.");
    EXPECT_EQ(polished->polished_target, kPolished);
    EXPECT_EQ(polished->glossary_hits, (std::vector<GlossaryHit>{{term_id, 3, 5}}));

    // The line's chat request went to the service with the engine's model, the line and
    // its draft, and the session's glossary into Chinese.
    const llm::PolishRequest expected{.source = "先把交付时间表定下来。",
                                      .draft = "Settle the schedule first.",
                                      .glossary = {{"delivery", "交付"}},
                                      .context = {},
                                      .target_language = Language::Zh};
    const std::string body = llm::chat_request_body(expected, "gpt-polish-test", llm::LlmVendor::OpenAi);
    std::size_t chats = 0;
    bool sent = false;
    for (const auto& r : peer.requests()) {
        if (r.method != "POST") continue;
        ++chats;
        EXPECT_EQ(r.target, "/v1/chat/completions");
        sent = sent || r.body == body;
    }
    EXPECT_TRUE(sent) << body;
    EXPECT_LE(chats, 2U);  // one line per stream, each polished once

    auto stopped = run(engine->stop_session());
    ASSERT_TRUE(stopped) << stopped.error().message;

    // The stored line carries the polished text too.
    const auto stored = stored_them_segments();
    ASSERT_EQ(stored.size(), 1U);
    EXPECT_EQ(stored[0].polished_target, kPolished);
    EXPECT_EQ(stored[0].glossary_hits, polished->glossary_hits);
    expect_not_logged(kKey);
}

// The product server does not answer the meter's end: the stop still writes the meeting
// with its polished line and the glossary hits as soon as the session's tasks are done,
// and returns to idle, while the close goes on.
TEST_F(PolishSessionE2E, AHangingMeterCloseLeavesTheMeetingWhole) {
    auto meter = std::make_shared<qx::testing::FakeEngineMeter>();
    parts.meter = meter;
    parts.options.llm_model = "gpt-polish-test";
    const auto held = meter->hold_close();
    ASSERT_NO_FATAL_FAILURE(start_until_final_them(zh_en_request(true)));
    ASSERT_TRUE(sink->wait_until(has_polished_them, std::chrono::seconds(20)));

    auto stop = boost::asio::co_spawn(ioc, engine->stop_session(), boost::asio::use_future);
    ASSERT_TRUE(qx::testing::eventually([&] { return engine->state().status == SessionStatus::Idle; },
                                        std::chrono::seconds(20)));
    const auto stored = stored_them_segments();
    ASSERT_EQ(stored.size(), 1U);
    EXPECT_EQ(stored[0].polished_target, kPolished);
    auto terms = store->list_glossary();
    ASSERT_TRUE(terms);
    ASSERT_EQ(terms->size(), 1U);
    EXPECT_GE((*terms)[0].hit_count, 1);
    EXPECT_EQ(meter->closed(), 0U);
    EXPECT_EQ(stop.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    meter->release_close();
    auto stopped = stop.get();
    ASSERT_TRUE(stopped) << stopped.error().message;
    EXPECT_EQ(meter->closed(), 1U);
}

}  // namespace
}  // namespace qx::engine::test

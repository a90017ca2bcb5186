#include "qx/providers/qwen/qwen_normalizer.hpp"

#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/providers/qwen/language_code.hpp"

namespace {

using qx::Language;
using qx::providers::ProviderError;
using qx::providers::ProviderEvent;
using qx::providers::qwen::classify_qwen_error;
using qx::providers::qwen::describe_qwen_error;
using qx::providers::qwen::ErrorInfo;
using qx::providers::qwen::normalize_qwen_event;
using qx::providers::qwen::parse_language_code;
using qx::providers::qwen::parse_server_event;
using qx::providers::qwen::QwenNormalizer;
using Events = std::vector<ProviderEvent>;
using Kind = ProviderError::Kind;

// Readable one-line form of an event, so that a failing case shows what differed.
std::string show(const ProviderEvent& event) {
    auto opt = [](const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : std::string("-"); };
    return std::visit(
        [&](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ProviderEvent::Opened>) {
                return fmt::format("Opened({})", e.name);
            } else if constexpr (std::is_same_v<T, ProviderEvent::SourceText>) {
                return fmt::format("SourceText({}, \"{}\", {}, speaker {}, lang {})", e.item_id, e.text,
                                   e.stable ? "stable" : "partial", opt(e.speaker),
                                   static_cast<int>(e.language));
            } else if constexpr (std::is_same_v<T, ProviderEvent::TargetText>) {
                return fmt::format("TargetText({}, \"{}\", {}, speaker {})", e.item_id, e.text,
                                   e.stable ? "stable" : "partial", opt(e.speaker));
            } else if constexpr (std::is_same_v<T, ProviderEvent::SpeechBoundary>) {
                return fmt::format("SpeechBoundary({}, {}, {})", e.item_id, e.start_ms,
                                   e.end_ms ? std::to_string(*e.end_ms) : "-");
            } else if constexpr (std::is_same_v<T, ProviderEvent::Final>) {
                return fmt::format("Final({})", e.item_id);
            } else if constexpr (std::is_same_v<T, ProviderEvent::Audio>) {
                return fmt::format("Audio({}, {} bytes: {:02x})", opt(e.item_id), e.pcm.size(), fmt::join(e.pcm, " "));
            } else if constexpr (std::is_same_v<T, ProviderEvent::Warning>) {
                return fmt::format("Warning({})", e.message);
            } else if constexpr (std::is_same_v<T, ProviderEvent::Error>) {
                return fmt::format("Error({}: {})", qx::providers::provider_error_kind_name(e.error.kind),
                                   e.error.message);
            } else {
                return fmt::format("Closed({})", e.reason);
            }
        },
        event.value);
}

std::string show(const Events& events) {
    std::string out;
    for (const auto& e : events) {
        out += show(e) + "\n";
    }
    return out;
}

Events feed(QwenNormalizer& n, const std::string& json) {
    auto event = parse_server_event(json);
    EXPECT_TRUE(event) << json << ": " << event.error().message;
    if (!event) {
        return {};
    }
    return normalize_qwen_event(n, std::move(*event));
}

ProviderEvent src(std::string id, std::string text, bool stable, Language lang = Language::Auto,
                  std::optional<std::string> speaker = std::nullopt) {
    return ProviderEvent::SourceText{
        .item_id = std::move(id), .text = std::move(text), .speaker = std::move(speaker), .language = lang, .stable = stable};
}
ProviderEvent tgt(std::string id, std::string text, bool stable, std::optional<std::string> speaker = std::nullopt) {
    return ProviderEvent::TargetText{.item_id = std::move(id), .text = std::move(text), .speaker = std::move(speaker), .stable = stable};
}
ProviderEvent fin(std::string id) { return ProviderEvent::Final{std::move(id)}; }
ProviderEvent warn(std::string text) { return ProviderEvent::Warning{std::move(text)}; }
ProviderEvent boundary(std::string id, std::uint64_t start, std::optional<std::uint64_t> end = std::nullopt) {
    return ProviderEvent::SpeechBoundary{.item_id = std::move(id), .start_ms = start, .end_ms = end};
}

// Server event texts, kept short in the tables below.
std::string started(const std::string& id, std::uint64_t ms, const std::string& speaker = "null") {
    return fmt::format(R"({{"type":"input_audio_buffer.speech_started","item_id":"{}","audio_start_ms":{},"speaker_id":{}}})",
                       id, ms, speaker);
}
std::string stopped(const std::string& id, std::uint64_t ms) {
    return fmt::format(R"({{"type":"input_audio_buffer.speech_stopped","item_id":"{}","audio_end_ms":{}}})", id, ms);
}
std::string src_delta(const std::string& id, const std::string& delta) {
    return fmt::format(R"({{"type":"conversation.item.input_audio_transcription.delta","item_id":"{}","delta":"{}"}})",
                       id, delta);
}
std::string completed(const std::string& id, const std::string& transcript, const std::string& lang = "") {
    return fmt::format(
        R"({{"type":"conversation.item.input_audio_transcription.completed","item_id":"{}","transcript":"{}"{}}})", id,
        transcript, lang.empty() ? "" : fmt::format(R"(,"language":"{}")", lang));
}
std::string created(const std::string& output, const std::string& previous, const std::string& role = "assistant") {
    return fmt::format(R"({{"type":"conversation.item.created",{}"item":{{"id":"{}","role":"{}"}}}})",
                       previous.empty() ? "" : fmt::format(R"("previous_item_id":"{}",)", previous), output, role);
}
std::string tgt_delta(const std::string& output, const std::string& delta, bool audio = false) {
    return fmt::format(R"({{"type":"{}","item_id":"{}","delta":"{}"}})",
                       audio ? "response.audio_transcript.delta" : "response.text.delta", output, delta);
}
std::string text_done(const std::string& output, const std::string& text) {
    return fmt::format(R"({{"type":"response.text.done","item_id":"{}","text":"{}"}})", output, text);
}
std::string transcript_done(const std::string& output, const std::string& text) {
    return fmt::format(R"({{"type":"response.audio_transcript.done","item_id":"{}","transcript":"{}"}})", output, text);
}

struct Step {
    std::string event;
    Events expected;
};

struct Scenario {
    const char* name;
    Language target;
    std::vector<Step> steps;
};

class QwenNormalizerScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(QwenNormalizerScenario, EmitsTheExpectedEvents) {
    const Scenario& s = GetParam();
    QwenNormalizer n(s.target);
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
        EXPECT_EQ(show(feed(n, s.steps[i].event)), show(s.steps[i].expected))
            << s.name << ", step " << i << ": " << s.steps[i].event;
    }
}

const Scenario kScenarios[] = {
    {"transcription grows then becomes stable with its language",
     Language::De,
     {
         {src_delta("i1", "Hel"), {src("i1", "Hel", false)}},
         {src_delta("i1", "lo"), {src("i1", "Hello", false)}},
         {completed("i1", "Hello.", "en-US"), {src("i1", "Hello.", true, Language::En)}},
         {src_delta("i1", " late"), {}},  // source done: ignored
     }},
    {"translation after the transcription completed",
     Language::De,
     {
         {started("i1", 100), {boundary("i1", 100)}},
         {stopped("i1", 900), {boundary("i1", 100, 900)}},
         {completed("i1", "Hello", "en"), {src("i1", "Hello", true, Language::En)}},
         {created("o1", "i1"), {}},
         {tgt_delta("o1", "Hal"), {tgt("i1", "Hal", false)}},
         {tgt_delta("o1", "lo", true), {tgt("i1", "Hallo", false)}},
         {text_done("o1", "Hallo!"), {tgt("i1", "Hallo!", true), fin("i1")}},
         {tgt_delta("o1", "more"), {}},  // the output is done
     }},
    {"translation done before the transcription completes",
     Language::De,
     {
         {src_delta("i1", "Hi"), {src("i1", "Hi", false)}},
         {created("o1", "i1"), {}},
         {tgt_delta("o1", "Hallo"), {tgt("i1", "Hallo", false)}},
         {transcript_done("o1", "Hallo"), {tgt("i1", "Hallo", true)}},
         {completed("i1", "Hi."), {src("i1", "Hi.", true), fin("i1")}},
     }},
    {"two outputs joined with a space, stable and final only when both are done",
     Language::En,
     {
         {completed("i1", "你好。世界。"), {src("i1", "你好。世界。", true)}},
         {created("o1", "i1"), {}},
         {created("o2", "i1"), {}},
         {tgt_delta("o1", " Hello. "), {tgt("i1", "Hello.", false)}},
         {tgt_delta("o2", "World."), {tgt("i1", "Hello. World.", false)}},
         {text_done("o1", "Hello."), {tgt("i1", "Hello. World.", false)}},
         {text_done("o2", "World!"), {tgt("i1", "Hello. World!", true), fin("i1")}},
     }},
    {"two outputs joined with nothing for a Chinese target",
     Language::Zh,
     {
         {completed("i1", "Hello. World."), {src("i1", "Hello. World.", true)}},
         {created("o1", "i1"), {}},
         {created("o2", "i1"), {}},
         {text_done("o1", "你好。"), {tgt("i1", "你好。", false)}},
         {text_done("o2", "\u3000世界。"), {tgt("i1", "你好。世界。", true), fin("i1")}},
     }},
    {"a late output for a final item goes to a continuation with its speaker",
     Language::De,
     {
         {started("i1", 0, "\"spk-a\""), {boundary("i1", 0)}},
         {completed("i1", "One"), {src("i1", "One", true, Language::Auto, "spk-a")}},
         {created("o1", "i1"), {}},
         {text_done("o1", "Eins"), {tgt("i1", "Eins", true, "spk-a"), fin("i1")}},
         {created("o2", "i1"), {}},
         {tgt_delta("o2", "Zwei"), {tgt("i1#1", "Zwei", false, "spk-a")}},
         {text_done("o2", "Zwei"), {tgt("i1#1", "Zwei", true, "spk-a"), fin("i1#1")}},
         {created("o3", "i1"), {}},
         {text_done("o3", "Drei"), {tgt("i1#2", "Drei", true, "spk-a"), fin("i1#2")}},
     }},
    {"an output never announced makes an orphan item",
     Language::De,
     {
         {tgt_delta("o9", "Guten"), {tgt("o9", "Guten", false)}},
         {transcript_done("o9", "Guten Tag"), {tgt("o9", "Guten Tag", true), fin("o9")}},
         {text_done("o8", "Tschüss"), {tgt("o8", "Tschüss", true), fin("o8")}},
         {R"({"type":"response.done","response":{"output":[{"id":"o7"}]}})", {}},  // unknown, no text
     }},
    // The service may give an input item and an output item one id: one item while it
    // lasts, one Final per item. A transcription that comes after the output's item ended
    // goes to a continuation item, as a late translation does, and the input's later
    // outputs join it there.
    {"one id for an output and then an input",
     Language::De,
     {
         {tgt_delta("x1", "Hal"), {tgt("x1", "Hal", false)}},
         {text_done("x1", "Hallo"), {tgt("x1", "Hallo", true), fin("x1")}},
         {src_delta("x1", "Hi"), {src("x1#1", "Hi", false)}},
         {completed("x1", "Hi there."), {src("x1#1", "Hi there.", true)}},
         {src_delta("x1", " late"), {}},  // source done: ignored
         {created("o2", "x1"), {}},
         {text_done("o2", "Hallo da."), {tgt("x1#1", "Hallo da.", true), fin("x1#1")}},
         {R"({"type":"session.finished"})", {ProviderEvent::Closed{"session finished"}}},
     }},
    {"one id for an output and then an input, before the output ends",
     Language::De,
     {
         {tgt_delta("x1", "Hal"), {tgt("x1", "Hal", false)}},
         {src_delta("x1", "Hi"), {src("x1", "Hi", false)}},
         {text_done("x1", "Hallo"), {tgt("x1", "Hallo", true)}},  // the transcription is awaited now
         {completed("x1", "Hi."), {src("x1", "Hi.", true), fin("x1")}},
     }},
    // The new input's speech boundaries and its speaker go to the continuation with its
    // text, never to the ended line (whose stored voice would be relabelled).
    {"an input reusing an ended output's id keeps its speech boundaries with its text",
     Language::De,
     {
         {text_done("x1", "Hallo"), {tgt("x1", "Hallo", true), fin("x1")}},
         {started("x1", 100, "\"spk-b\""), {boundary("x1#1", 100)}},
         {src_delta("x1", "Hi"), {src("x1#1", "Hi", false, Language::Auto, "spk-b")}},
         {stopped("x1", 900), {boundary("x1#1", 100, 900)}},
         {completed("x1", "Hi."), {src("x1#1", "Hi.", true, Language::Auto, "spk-b")}},
         {created("o2", "x1"), {}},
         {text_done("o2", "Hallo."), {tgt("x1#1", "Hallo.", true, "spk-b"), fin("x1#1")}},
     }},
    {"a transcription for an ended output's id that only completes",
     Language::De,
     {
         {text_done("x1", "Hallo"), {tgt("x1", "Hallo", true), fin("x1")}},
         {completed("x1", "Hi."), {src("x1#1", "Hi.", true)}},
         {R"({"type":"session.finished"})", {fin("x1#1"), ProviderEvent::Closed{"session finished"}}},
     }},
    {"one id for an input and then an output",
     Language::De,
     {
         {src_delta("x1", "Hi"), {src("x1", "Hi", false)}},
         {tgt_delta("x1", "Hal"), {tgt("x1", "Hal", false)}},
         {text_done("x1", "Hallo"), {tgt("x1", "Hallo", true)}},
         {completed("x1", "Hi."), {src("x1", "Hi.", true), fin("x1")}},
         {R"({"type":"session.finished"})", {ProviderEvent::Closed{"session finished"}}},
     }},
    {"one id for an input and an unlinked assistant item",
     Language::De,
     {
         {src_delta("x1", "Hi"), {src("x1", "Hi", false)}},
         {created("x1", ""), {}},
         {text_done("x1", "Hallo"), {tgt("x1", "Hallo", true)}},
         {completed("x1", "Hi."), {src("x1", "Hi.", true), fin("x1")}},
         {created("x1", ""), {}},
         {R"({"type":"session.finished"})", {ProviderEvent::Closed{"session finished"}}},
     }},
    {"an output with the id of an input that already ended goes to a continuation",
     Language::De,
     {
         {completed("x1", "One"), {src("x1", "One", true)}},
         {created("o2", "i2"), {fin("x1")}},
         {tgt_delta("x1", "Eins"), {tgt("x1#1", "Eins", false)}},
         {text_done("x1", "Eins"), {tgt("x1#1", "Eins", true), fin("x1#1")}},
     }},
    {"an assistant item without a link stands alone",
     Language::De,
     {
         {created("o1", ""), {}},
         {text_done("o1", "Hallo"), {tgt("o1", "Hallo", true), fin("o1")}},
         {created("u1", "", "user"), {}},
         {tgt_delta("u1", "x"), {tgt("u1", "x", false)}},  // not indexed: an orphan item
     }},
    {"utterances without an output end when a newer one gets an output",
     Language::De,
     {
         {completed("i0", ""), {}},  // nothing shown: ends silently
         {completed("i1", "Uh"), {src("i1", "Uh", true)}},
         {src_delta("i2", "Next"), {src("i2", "Next", false)}},
         {created("o2", "i2"), {fin("i1")}},
         {completed("i2", "Next"), {src("i2", "Next", true)}},
     }},
    {"an older utterance whose translation finished ends when a newer transcription completes",
     Language::De,
     {
         {src_delta("i1", "A"), {src("i1", "A", false)}},
         {created("o1", "i1"), {}},
         {text_done("o1", "B"), {tgt("i1", "B", true)}},
         {completed("i2", "C"), {src("i2", "C", true), fin("i1")}},
     }},
    {"speaker ids: numbers become text, empty strings change nothing",
     Language::De,
     {
         {started("i1", 5, "7"), {boundary("i1", 5)}},
         {started("i1", 6, "\"\""), {boundary("i1", 6)}},
         {started("i1", 7, "true"), {boundary("i1", 7)}},
         {src_delta("i1", "x"), {src("i1", "x", false, Language::Auto, "7")}},
     }},
    {"speech boundaries need an item id and a start",
     Language::De,
     {
         {R"({"type":"input_audio_buffer.speech_started","audio_start_ms":10})", {}},
         {stopped("i1", 500), {}},
         {R"({"type":"input_audio_buffer.speech_started","item_id":"i1"})", {}},
         {R"({"type":"input_audio_buffer.speech_stopped","item_id":"i1"})", {}},
         {started("i1", 40), {boundary("i1", 40)}},
         {stopped("i1", 700), {boundary("i1", 40, 700)}},
     }},
    {"failed transcription warns and counts as done",
     Language::De,
     {
         {src_delta("i1", "Hm"), {src("i1", "Hm", false)}},
         {created("o1", "i1"), {}},
         {text_done("o1", "Hm"), {tgt("i1", "Hm", true)}},
         {R"({"type":"conversation.item.input_audio_transcription.failed","item_id":"i1"})",
          {warn("qwen: transcription failed (unknown)"), src("i1", "Hm", true), fin("i1")}},
         {R"({"type":"conversation.item.input_audio_transcription.failed","item_id":"i2","error":{"code":"asr_error","message":"no audio"}})",
          {warn("qwen: transcription failed (asr_error: no audio)")}},
     }},
    {"a response that did not complete warns, then closes its outputs",
     Language::De,
     {
         {completed("i1", "Hi"), {src("i1", "Hi", true)}},
         {created("o1", "i1"), {}},
         {tgt_delta("o1", "Hal"), {tgt("i1", "Hal", false)}},
         {R"({"type":"response.done","response":{"status":"cancelled","output":[{},{"id":"o1"}]}})",
          {warn("qwen: translation response ended with status cancelled"), tgt("i1", "Hal", true), fin("i1")}},
         {R"({"type":"response.done","response":{"status":"completed","output":[{"id":"o1"}]}})", {}},
     }},
    {"translated audio",
     Language::De,
     {
         {created("o1", "i1"), {}},
         {R"({"type":"response.audio.delta","item_id":"o1","delta":"AQL/fw=="})",
          {ProviderEvent::Audio{.item_id = "i1", .pcm = {0x01, 0x02, 0xff, 0x7f}}}},
         {R"({"type":"response.audio.delta","delta":"AAA="})", {ProviderEvent::Audio{.pcm = {0, 0}}}},
         {R"({"type":"response.audio.delta","item_id":"o5","delta":""})", {ProviderEvent::Audio{}}},
         {R"({"type":"response.audio.delta","item_id":"o1","delta":"AA"})", {warn("qwen: undecodable audio delta")}},
         {R"({"type":"response.audio.delta","item_id":"o1","delta":"A-A="})", {warn("qwen: undecodable audio delta")}},
     }},
    {"a non-fatal service error is a warning",
     Language::De,
     {
         {R"({"type":"error","error":{"type":"invalid_request_error","message":"bad voice"}})",
          {warn("qwen: invalid_request_error: bad voice")}},
         {R"({"type":"error","error":{}})", {warn("qwen: error")}},
         {src_delta("i1", "still open"), {src("i1", "still open", false)}},
     }},
    {"a rate limit ends the session",
     Language::De,
     {
         {src_delta("i1", "A"), {src("i1", "A", false)}},
         {src_delta("i2", ""), {}},
         {R"({"type":"error","error":{"code":"Throttling","message":"Rate Limit exceeded"}})",
          {fin("i1"), ProviderEvent::Error{ProviderError{Kind::RateLimited, "Throttling: Rate Limit exceeded"}},
           ProviderEvent::Closed{"session failed"}}},
         {src_delta("i1", "B"), {}},
         {R"({"type":"session.finished"})", {}},
     }},
    {"an authentication error ends the session",
     Language::De,
     {
         {R"({"type":"error","error":{"type":"auth","code":"InvalidApiKey","message":"bad key"}})",
          {ProviderEvent::Error{ProviderError{Kind::Auth, "InvalidApiKey: bad key"}},
           ProviderEvent::Closed{"session failed"}}},
     }},
    {"session finished ends every open item",
     Language::De,
     {
         {R"({"type":"session.created","session":{"id":"s1"}})", {}},
         {R"({"type":"session.updated","session":{}})", {}},
         {R"({"type":"response.created","response":{}})", {}},
         {src_delta("i1", "A"), {src("i1", "A", false)}},
         {created("o2", "i2"), {}},
         {tgt_delta("o2", "B"), {tgt("i2", "B", false)}},
         {R"({"type":"session.finished"})", {fin("i1"), fin("i2"), ProviderEvent::Closed{"session finished"}}},
         {tgt_delta("o2", "C"), {}},
     }},
};

INSTANTIATE_TEST_SUITE_P(Table, QwenNormalizerScenario, ::testing::ValuesIn(kScenarios));

TEST(QwenNormalizerTest, FinishOnlyOnce) {
    QwenNormalizer n(Language::En);
    feed(n, src_delta("i1", "A"));
    const auto first =
        n.finish(ProviderError{Kind::Network, "connection reset"}, "connection lost");
    EXPECT_EQ(show(first), show(Events{fin("i1"), ProviderEvent::Error{ProviderError{Kind::Network, "connection reset"}},
                                       ProviderEvent::Closed{"connection lost"}}));
    EXPECT_TRUE(n.closed());
    EXPECT_TRUE(n.finish(ProviderError{Kind::Auth, "x"}, "again").empty());
    EXPECT_TRUE(feed(n, src_delta("i2", "B")).empty());
}

TEST(QwenNormalizerTest, FinalItemsBeyondTheRingAreEvicted) {
    QwenNormalizer n(Language::En);
    for (int k = 0; k <= 64; ++k) {
        feed(n, completed(fmt::format("i{}", k), "t"));
    }
    EXPECT_EQ(n.item_count(), 65u);
    EXPECT_TRUE(feed(n, src_delta("i0", "late")).empty());  // i0 is still held: source done

    // The output for i64 ends i0..i63; the oldest leaves the ring in the same call.
    const auto events = feed(n, created("o64", "i64"));
    EXPECT_EQ(events.size(), 64u);
    EXPECT_EQ(n.item_count(), 64u);

    // i0 is forgotten: naming it again makes a new item.
    EXPECT_EQ(show(feed(n, src_delta("i0", "new"))), show(Events{src("i0", "new", false)}));
    EXPECT_EQ(n.item_count(), 64u);  // the new item made 65; the oldest, i1, was final and left
}

TEST(QwenNormalizerTest, OpenOldestItemHoldsTheRing) {
    QwenNormalizer n(Language::En);
    for (int k = 0; k < 70; ++k) {
        feed(n, src_delta(fmt::format("i{}", k), "t"));
    }
    EXPECT_EQ(n.item_count(), 70u);  // nothing is final, so nothing leaves
    feed(n, created("o0", "i0"));
    feed(n, text_done("o0", "x"));
    feed(n, completed("i0", "t"));  // i0 final and evicted; the open i1 stops the trimming
    EXPECT_EQ(n.item_count(), 69u);
}

TEST(QwenNormalizerTest, EvictionDropsOutputIndexEntries) {
    QwenNormalizer n(Language::En);
    feed(n, completed("i0", "t"));
    feed(n, created("o0", "i0"));
    feed(n, text_done("o0", "x"));  // i0 final
    for (int k = 1; k <= 64; ++k) {
        feed(n, completed(fmt::format("i{}", k), "t"));
    }
    EXPECT_EQ(n.item_count(), 64u);  // i0 left with the 65th item
    EXPECT_EQ(show(feed(n, R"({"type":"response.audio.delta","item_id":"o0","delta":"AAA="})")),
              show(Events{ProviderEvent::Audio{.pcm = {0, 0}}}));
}

TEST(QwenErrorTest, ClassifiesByWordsThenType) {
    struct Case {
        ErrorInfo error;
        Kind kind;
        std::string message;
    };
    const Case cases[] = {
        {{.type = "invalid_request_error", .message = "bad voice"}, Kind::Unsupported, "invalid_request_error: bad voice"},
        {{.type = "Invalid_Request_Error"}, Kind::Protocol, "Invalid_Request_Error"},
        {{.code = "InvalidApiKey"}, Kind::Auth, "InvalidApiKey"},
        {{.message = "Not Authorized for this model"}, Kind::Auth, "error: Not Authorized for this model"},
        {{.type = "server_error", .code = "AccessDenied.Unpurchased", .message = "quota"}, Kind::Auth,
         "AccessDenied.Unpurchased: quota"},
        {{.message = "RATE LIMIT reached"}, Kind::RateLimited, "error: RATE LIMIT reached"},
        {{.code = "Arrearage", .param = "account"}, Kind::RateLimited, "Arrearage (param account)"},
        {{.type = "invalid_request_error", .code = "Throttling.AllocationQuota"}, Kind::RateLimited,
         "Throttling.AllocationQuota"},
        {{.param = "invalid api key"}, Kind::Protocol, "error (param invalid api key)"},  // param is not searched
        {{}, Kind::Protocol, "error"},
        {{.type = "t", .code = "", .message = "", .param = ""}, Kind::Protocol, ""},
    };
    for (const Case& c : cases) {
        const ProviderError e = classify_qwen_error(c.error);
        EXPECT_EQ(qx::providers::provider_error_kind_name(e.kind), qx::providers::provider_error_kind_name(c.kind))
            << c.message;
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(describe_qwen_error(c.error), c.message);
    }
}

TEST(QwenLanguageCodeTest, ReadsServiceLanguageTexts) {
    struct Case {
        std::string text;
        Language lang;
    };
    const Case cases[] = {
        {"en", Language::En},       {"en-US", Language::En},  {" EN_gb\n", Language::En},
        {"yue", Language::Yue},     {"yue-CN", Language::Yue}, {"zh-yue", Language::Zh},
        {"zh_Hans_CN", Language::Zh}, {"FIL", Language::Fil},  {"pt-BR", Language::Pt},
        {"uk", Language::Uk},       {"auto", Language::Auto}, {"", Language::Auto},
        {"-en", Language::Auto},    {"english", Language::Auto}, {"e n", Language::Auto},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<int>(parse_language_code(c.text)), static_cast<int>(c.lang)) << "'" << c.text << "'";
    }
}

}  // namespace

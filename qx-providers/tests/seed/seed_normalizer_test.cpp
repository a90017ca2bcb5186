/*
 * Feeds hand-built service responses to SeedNormalizer and checks the ProviderEvents that come
 * back. A normalizer carries state from call to call: items numbered seed-1, seed-2 and so on,
 * translations and speech matched to them in order, the speech format found so far, and whether
 * the stream has closed. The order of responses is therefore part of what is tested. Text tests
 * compare complete event lists, speech tests look at the converted bytes and the item they belong
 * to, and the last test plays pseudo-random sequences and checks only rules that must hold for any
 * order.
 */
#include "qx/providers/seed/seed_normalizer.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <set>

#include "qx/testing/log_capture.hpp"

namespace qx::providers::seed {
namespace {

using Kind = ProviderError::Kind;
using E = ProviderEvent;

// The event is stored as an integer, so a test can also cast in a number such as 999.
// response_meta is left unset; the session test shows that a failed session then reads as status 0
// with no message text.
TranslateResponse resp(Event event, std::string text = {}, std::string speaker = {}) {
    TranslateResponse r;
    r.event = static_cast<std::int32_t>(event);
    r.text = std::move(text);
    r.speaker_id = std::move(speaker);
    return r;
}

TranslateResponse with_status(std::int32_t event, std::int32_t status, std::string message) {
    TranslateResponse r;
    r.event = event;
    // response_meta must hold a value before the arrow writes through it.
    r.response_meta = ResponseMeta{};
    r.response_meta->status_code = status;
    r.response_meta->message = std::move(message);
    return r;
}

TranslateResponse speech(Event event, std::vector<std::uint8_t> data) {
    TranslateResponse r = resp(event);
    r.data = std::move(data);
    return r;
}

// Joins the events of several responses into one list, in order. The normalizer is taken by
// reference, so a later call goes on from the state this one leaves.
std::vector<ProviderEvent> feed(SeedNormalizer& n, const std::vector<TranslateResponse>& rs) {
    std::vector<ProviderEvent> out;
    for (const auto& r : rs) {
        for (auto& e : n.handle(r)) out.push_back(std::move(e));
    }
    return out;
}

E::SourceText src(std::string id, std::string text, bool stable, Language lang = Language::Auto,
                  std::optional<std::string> speaker = std::nullopt) {
    return {.item_id = std::move(id), .text = std::move(text), .speaker = std::move(speaker), .language = lang, .stable = stable};
}
E::TargetText tgt(std::string id, std::string text, bool stable) {
    return {.item_id = std::move(id), .text = std::move(text), .speaker = std::nullopt, .stable = stable};
}

TEST(SeedMergeText, ReplacesContinuationsAndAppendsPieces) {
    struct Case {
        std::string old_text, new_text, merged;
    };
    // New text replaces the old when it continues it or shares enough of its beginning; otherwise
    // it is appended with no separator. The share is not measured against the new text: abxy has 2
    // of its 4 letters in common with abcde, which would be half, yet it is appended because 2 of
    // 5 is less.
    const std::vector<Case> cases = {
        {"", "hello", "hello"},
        {"hello", "", "hello"},
        {"hello", "hello wor", "hello wor"},
        {"hello wor", "hello world", "hello world"},
        {"hello", "good", "hellogood"},
        {"abcd", "abxy", "abxy"},      // half the old text shared
        {"abcde", "abxy", "abcdeabxy"},  // less than half
        {"你好世界", "你好朋友", "你好朋友"},  // whole characters: 2 of 4
        {"你好世界", "你坏", "你好世界你坏"},  // 1 of 4 (the bytes of 好 and 坏 share a lead byte)
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SeedNormalizer::merge_text(c.old_text, c.new_text), c.merged) << c.old_text << " + " << c.new_text;
    }
}

TEST(SeedNormalizer, OneSentenceRunsThroughBothTextsToOneFinal) {
    SeedNormalizer n(false, Language::En);
    auto events = feed(n, {resp(Event::SourceUpdate, "hello"), resp(Event::SourceUpdate, "hello wor"),
                           resp(Event::SourceUpdate, "hello world"), resp(Event::TranslationStart),
                           resp(Event::TranslationUpdate, "bonjour"), resp(Event::SourceEnd),
                           resp(Event::TranslationEnd, "bonjour le monde")});
    // Seven responses give seven events, but not one each: TranslationStart yields none, while
    // TranslationEnd yields the stable text and then the Final. SourceEnd carries no text, so the
    // last source text is repeated as stable.
    const std::vector<ProviderEvent> expected = {
        src("seed-1", "hello", false, Language::En),      src("seed-1", "hello wor", false, Language::En),
        src("seed-1", "hello world", false, Language::En), tgt("seed-1", "bonjour", false),
        src("seed-1", "hello world", true, Language::En), tgt("seed-1", "bonjour le monde", true),
        E::Final{"seed-1"},
    };
    EXPECT_EQ(events, expected);
}

TEST(SeedNormalizer, SourceEndTakesItsTextAndDetectedLanguage) {
    SeedNormalizer n(false, Language::Auto);
    auto end = resp(Event::SourceEnd, "", "spk-2");
    // The tag arrives as Language::Yue, without its region part, and replaces the Auto given to
    // the constructor. The update sent before it still says Auto.
    end.detected_language = "yue-CN";
    EXPECT_EQ(feed(n, {resp(Event::SourceUpdate, "hi", "spk-2"), end}),
              (std::vector<ProviderEvent>{src("seed-1", "hi", false, Language::Auto, "spk-2"),
                                          src("seed-1", "hi", true, Language::Yue, "spk-2")}));

    // An empty sentence ends without any event; the next one gets a new item.
    EXPECT_TRUE(feed(n, {resp(Event::SourceStart), resp(Event::SourceEnd)}).empty());
    auto next = feed(n, {resp(Event::SourceUpdate, "again"), resp(Event::SourceEnd, "again!")});
    ASSERT_EQ(next.size(), 2U);
    // The sentence that ended without text used up seed-2, so item numbers can have gaps.
    EXPECT_EQ(next[1], ProviderEvent{src("seed-3", "again!", true)});
}

TEST(SeedNormalizer, TranslationWithoutSourceMakesATargetOnlyItem) {
    SeedNormalizer n(false, Language::Zh);
    // With no source sentence waiting, the translation opens seed-1 itself, and its end alone
    // makes the item final.
    EXPECT_EQ(feed(n, {resp(Event::TranslationUpdate, "Hi"), resp(Event::TranslationEnd)}),
              (std::vector<ProviderEvent>{tgt("seed-1", "Hi", false), tgt("seed-1", "Hi", true), E::Final{"seed-1"}}));
}

TEST(SeedNormalizer, TranslationsPairWithTheOldestWaitingSentence) {
    SeedNormalizer n(false, Language::En);
    (void)feed(n, {resp(Event::SourceUpdate, "one"), resp(Event::SourceEnd), resp(Event::SourceUpdate, "two"),
                   resp(Event::SourceEnd)});
    // Both sentences are already complete on the source side, so each TranslationEnd finishes one
    // of them, first in, first out. Matching the newest sentence instead would put "un" on seed-2.
    auto events = feed(n, {resp(Event::TranslationStart), resp(Event::TranslationEnd, "un"),
                           resp(Event::TranslationStart), resp(Event::TranslationEnd, "deux")});
    EXPECT_EQ(events, (std::vector<ProviderEvent>{tgt("seed-1", "un", true), E::Final{"seed-1"},
                                                  tgt("seed-2", "deux", true), E::Final{"seed-2"}}));
}

TEST(SeedNormalizer, SessionEventsEndTheStreamOnce) {
    const auto failed = with_status(153, 55000000, "internal error");
    struct Case {
        TranslateResponse response;
        std::optional<ProviderError> error;
        std::string reason;
    };
    // Events 153 and 51 both close with "session failed", but the error kind varies: status
    // 55000000 gives Network, 10000 with its quota message gives RateLimited, and a failure
    // without a status gives Protocol. A completed session reports no error.
    const std::vector<Case> cases = {
        {resp(Event::SessionComplete), std::nullopt, "session finished"},
        {resp(Event::SessionCanceled), ProviderError{Kind::SessionEnded, "session canceled by the service"},
         "session canceled"},
        {failed, ProviderError{Kind::Network, "seed status 55000000: internal error"}, "session failed"},
        {with_status(51, 10000, "Quota exceeded"), ProviderError{Kind::RateLimited, "seed status 10000: Quota exceeded"},
         "session failed"},
        {resp(Event::SessionFailed), ProviderError{Kind::Protocol, "seed status 0: "}, "session failed"},
    };
    for (const auto& c : cases) {
        SeedNormalizer n(false, Language::En);
        (void)feed(n, {resp(Event::SourceUpdate, "open"), resp(Event::SourceStart)});
        // Closing first settles the open item, then reports the error if there is one, and sends
        // Closed last. The SourceStart sent without text adds no Final of its own.
        std::vector<ProviderEvent> expected = {E::Final{"seed-1"}};
        if (c.error) expected.emplace_back(E::Error{*c.error});
        expected.emplace_back(E::Closed{c.reason});
        EXPECT_EQ(n.handle(c.response), expected) << c.reason;
        EXPECT_TRUE(n.finished());
        // After Closed the normalizer stays silent, so neither a late response nor a second
        // shutdown adds events.
        EXPECT_TRUE(n.handle(resp(Event::SourceUpdate, "late")).empty());
        EXPECT_TRUE(n.finish(std::nullopt, "again").empty());
    }
}

TEST(SeedNormalizer, OtherEventsWarnOnlyWithAFailingStatus) {
    SeedNormalizer n(false, Language::En);
    EXPECT_TRUE(n.handle(with_status(999, 20000000, "ok")).empty());
    EXPECT_TRUE(n.handle(resp(static_cast<Event>(999))).empty());
    // A failing status is not enough by itself: event 250 with status 1 is silent, while 999 with
    // the same status warns.
    EXPECT_TRUE(n.handle(with_status(250, 1, "x")).empty());
    EXPECT_EQ(n.handle(with_status(999, 1, "odd")),
              (std::vector<ProviderEvent>{E::Warning{"seed: event 999 status 1: odd"}}));
}

TEST(SeedNormalizer, RingKeepsSixtyFourItemsOnceTheOldestAreFinal) {
    SeedNormalizer n(false, Language::En);
    for (int i = 0; i < 70; ++i) {
        (void)feed(n, {resp(Event::SourceUpdate, "s"), resp(Event::SourceEnd), resp(Event::TranslationEnd, "t")});
    }
    EXPECT_EQ(n.item_count(), SeedNormalizer::kRingLimit);
    // An open sentence at the front holds the ring.
    SeedNormalizer held(false, Language::En);
    (void)held.handle(resp(Event::SourceUpdate, "open"));
    // The open sentence gets its translation but never its source end, so it does not become
    // final. The other 69 translations make target-only items, and 1 + 69 = 70. Final items behind
    // an open one are kept, which lets the count pass the limit.
    for (int i = 0; i < 70; ++i) (void)feed(held, {resp(Event::TranslationEnd, "t")});
    EXPECT_EQ(held.item_count(), 70U);  // the first translation went to the open sentence
}

// Copies the samples as they lie in memory, 4 bytes each, so the result is little-endian on a
// little-endian host.
std::vector<std::uint8_t> le_floats(const std::vector<float>& samples) {
    std::vector<std::uint8_t> out(samples.size() * 4);
    std::memcpy(out.data(), samples.data(), out.size());
    return out;
}

TEST(SeedSpeech, SixteenBitPayloadIsDetectedAndPassedUnchanged) {
    // Has to exist before the first payload, because the message counted at the end is logged
    // while payloads are handled.
    qx::testing::LogCapture logs;
    SeedNormalizer n(true, Language::En);
    std::vector<std::uint8_t> pcm;
    for (int i = 0; i < 256; ++i) {
        // The odd samples are -16384, or 0xC000. Read as little-endian floats, each pair of
        // samples forms a word from 0xC0000000 to 0xC00000FE, about -2.0, which is outside the -1
        // to 1 range of normal float audio. That makes the 128 words look wrong as floats.
        const std::int16_t v = i % 2 == 1 ? -16384 : static_cast<std::int16_t>(i);
        pcm.push_back(static_cast<std::uint8_t>(v & 0xff));
        pcm.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
    }
    auto first = n.push_speech_payload(pcm);
    ASSERT_TRUE(first);
    EXPECT_EQ(n.speech_format(), SpeechFormat::pcm16);
    EXPECT_EQ(std::get<E::Audio>(first->value).pcm, pcm);

    // Five bytes: two samples out, one byte waits until the speech ends.
    auto odd = n.push_speech_payload(std::vector<std::uint8_t>{1, 2, 3, 4, 5});
    ASSERT_TRUE(odd);
    EXPECT_EQ(std::get<E::Audio>(odd->value).pcm, (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(n.pending_speech_bytes(), 1U);
    EXPECT_TRUE(n.handle(speech(Event::SpeechEnd, {})).empty());
    EXPECT_EQ(n.pending_speech_bytes(), 0U);
    // Two payloads were pushed, yet the message appears once: it marks the format decision, not
    // each payload.
    EXPECT_EQ(logs.find("TTS payload is 16-bit PCM, not the documented f32").size(), 1U);
}

TEST(SeedSpeech, FloatSamplesAreConverted) {
    SeedNormalizer n(true, Language::En);
    const auto pcm = [](const std::vector<std::int16_t>& samples) {
        std::vector<std::uint8_t> bytes;
        for (auto v : samples) {
            bytes.push_back(static_cast<std::uint8_t>(v & 0xff));
            bytes.push_back(static_cast<std::uint8_t>((static_cast<std::uint16_t>(v) >> 8) & 0xff));
        }
        return bytes;
    };
    // Few plausible samples leave the format open; they are read as floats.
    auto out = n.push_speech_payload(le_floats({0.5f, -1.0f, 1.0f, 0.0f, 0.25f}));
    ASSERT_TRUE(out);
    EXPECT_EQ(n.speech_format(), SpeechFormat::undecided);
    // Samples are scaled by 32767 and rounded: 0.5 gives 16383.5 and so 16384, and 0.25 gives
    // 8191.75 and so 8192. Full scale is symmetric, which is why -1.0 becomes -32767 and not
    // -32768.
    EXPECT_EQ(std::get<E::Audio>(out->value).pcm, pcm({16384, -32767, 32767, 0, 8192}));

    // 128 plausible samples decide for floats, a few odd ones among them become 0 or are
    // clamped; a partial word waits.
    std::vector<float> many(126, 0.1f);
    many.push_back(std::numeric_limits<float>::quiet_NaN());
    many.push_back(-3.0f);
    auto decided = le_floats(many);
    // The 126 ordinary values, the NaN and the -3.0 make 128 words, and this byte is left over:
    // 513 bytes go in and 256 bytes of PCM come out.
    decided.push_back(7);
    auto converted = n.push_speech_payload(decided);
    ASSERT_TRUE(converted);
    EXPECT_EQ(n.speech_format(), SpeechFormat::f32);
    const auto& out_pcm = std::get<E::Audio>(converted->value).pcm;
    ASSERT_EQ(out_pcm.size(), 256U);
    // The last four bytes are the last two samples: the NaN turned into 0, and -3.0 clamped to
    // -1.0 before scaling.
    EXPECT_EQ(std::vector<std::uint8_t>(out_pcm.end() - 4, out_pcm.end()), pcm({0, -32767}));
    EXPECT_EQ(n.pending_speech_bytes(), 1U);
    // An empty payload yields no event, even while a byte is pending.
    EXPECT_FALSE(n.push_speech_payload({}));
}

TEST(SeedSpeech, AudioGoesToTheSentencesInTheOrderTheirTranslationsBegan) {
    // Both translations begin before any speech arrives, so seed-1 and seed-2 are queued for audio
    // in that order.
    SeedNormalizer n(true, Language::En);
    (void)feed(n, {resp(Event::SourceUpdate, "a"), resp(Event::SourceEnd), resp(Event::SourceUpdate, "b"),
                   resp(Event::SourceEnd), resp(Event::TranslationStart), resp(Event::TranslationStart)});
    const auto samples = le_floats({0.5f});
    auto first = n.handle(speech(Event::SpeechStart, samples));
    auto more = n.handle(speech(Event::SpeechAudio, samples));
    // SpeechEnd lets go of seed-1, and the next SpeechStart takes the following item from the
    // queue. Speech data is accepted on SpeechStart as well as on SpeechAudio.
    auto second = feed(n, {speech(Event::SpeechEnd, {}), speech(Event::SpeechStart, samples)});
    auto after = feed(n, {speech(Event::SpeechEnd, {}), speech(Event::SpeechStart, samples)});
    ASSERT_EQ(first.size(), 1U);
    EXPECT_EQ(std::get<E::Audio>(first[0].value).item_id, "seed-1");
    EXPECT_EQ(std::get<E::Audio>(more[0].value).item_id, "seed-1");
    ASSERT_EQ(second.size(), 1U);
    EXPECT_EQ(std::get<E::Audio>(second[0].value).item_id, "seed-2");
    ASSERT_EQ(after.size(), 1U);
    // Audio that finds no item is still delivered, just without an id.
    EXPECT_EQ(std::get<E::Audio>(after[0].value).item_id, std::nullopt);  // nothing queued
}

}  // namespace
}  // namespace qx::providers::seed

namespace qx::providers::seed {
namespace {

// Any order of service events keeps the promises made to the engine: no text for an item
// after its Final, one Final per item, nothing after Closed, and at most one Closed.
TEST(SeedNormalizer, ArbitraryEventOrdersKeepTheEventContract) {
    const std::vector<std::int32_t> codes = {150, 154, 250, 350, 351, 352, 650, 651, 652, 653, 654, 655, 999};
    const std::vector<std::string> texts = {"", "a", "ab", "abc", "x", "你好", " "};
    std::uint32_t seed = 12345;
    const auto next = [&](std::uint32_t n) {
        // A linear congruential generator with a fixed seed, so a failure repeats on the next run.
        // The unsigned product wraps modulo 2^32 by definition, and the shift drops the low bits,
        // which repeat with short periods. The state lives outside the round loop, so rounds
        // continue one sequence. n must not be zero.
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    for (int round = 0; round < 50; ++round) {
        SeedNormalizer n(round % 2 == 0, Language::Auto);
        std::set<std::string> finals;
        bool closed = false;
        // finals and closed are captured by reference and outlive a single call, so the rules are
        // checked across a whole round. The closed test comes first, which also catches a second
        // Closed or an event behind it in the same list. A failed ASSERT leaves only this lambda,
        // not the test.
        const auto check = [&](const std::vector<ProviderEvent>& events) {
            for (const auto& e : events) {
                ASSERT_FALSE(closed) << "event after Closed";
                if (const auto* f = std::get_if<E::Final>(&e.value)) {
                    EXPECT_TRUE(finals.insert(f->item_id).second) << f->item_id;
                } else if (const auto* s = std::get_if<E::SourceText>(&e.value)) {
                    EXPECT_FALSE(finals.contains(s->item_id)) << s->item_id;
                } else if (const auto* t = std::get_if<E::TargetText>(&e.value)) {
                    EXPECT_FALSE(finals.contains(t->item_id)) << t->item_id;
                } else if (e.is<E::Closed>()) {
                    closed = true;
                }
            }
        };
        for (int i = 0; i < 400; ++i) {
            TranslateResponse r;
            r.event = codes[next(static_cast<std::uint32_t>(codes.size()))];
            r.text = texts[next(static_cast<std::uint32_t>(texts.size()))];
            if (next(3) == 0) r.speaker_id = "s" + std::to_string(next(3));
            // Sizes run from 0 to 8 bytes, so samples are often cut in the middle and bytes must
            // be carried over.
            r.data.resize(next(9));
            for (auto& b : r.data) b = static_cast<std::uint8_t>(next(256));
            check(n.handle(r));
        }
        // The bound is the number of responses, at most one item for each, and not the ring limit,
        // because an open item at the front can hold back later ones.
        EXPECT_LE(n.item_count(), 400U);
        // The events from finish pass through the same check, so items already final must not get
        // a second Final here.
        check(n.finish(std::nullopt, "closed by client"));
        EXPECT_TRUE(closed);
    }
}

}  // namespace
}  // namespace qx::providers::seed

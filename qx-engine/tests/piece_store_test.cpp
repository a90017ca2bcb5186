#include "qx/engine/piece_store.hpp"

#include <malloc.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/rt/virtual_clock.hpp"

namespace qx::engine {
namespace {

using namespace std::chrono_literals;

GlossaryTerm keep(std::string id, std::string source) {
    return GlossaryTerm{.id = std::move(id), .source = std::move(source), .mode = GlossaryMode::KeepOriginal};
}

class PieceStoreTest : public ::testing::Test {
protected:
    // The segments the writer queue holds now, in order.
    std::vector<Segment> written() {
        std::vector<Segment> out;
        while (auto s = writer_rx_.try_recv()) out.push_back(std::move(*s));
        return out;
    }
    // A source update at the current time, with the session's usual languages.
    std::optional<Segment> source(Channel ch, const std::string& item, std::string text,
                                  std::optional<std::string_view> speaker = std::nullopt,
                                  std::optional<Language> lang = std::nullopt) {
        return store_.upsert_source(ch, item, std::move(text), speaker, lang, Language::En);
    }
    std::optional<Segment> target(Channel ch, const std::string& item, std::string text,
                                  std::optional<std::string_view> speaker = std::nullopt) {
        return store_.upsert_target(ch, item, std::move(text), speaker, Language::En);
    }

    rt::VirtualClock clock_;
    PieceStore store_{clock_, {keep("ny", "New York"), keep("tokyo", "Tokyo")}};
    rt::MpscReceiver<Segment> writer_rx_ = [this] {
        auto [tx, rx] = rt::Mpsc<Segment>::unbounded();
        store_.set_writer(std::move(tx));
        return std::move(rx);
    }();
};

TEST_F(PieceStoreTest, IdsShareOneCounterAcrossStreams) {
    clock_.advance(1200ms);
    auto first = source(Channel::Them, "1:a", "hallo", std::nullopt, Language::De);
    auto second = target(Channel::Me, "1:a", "hello");
    auto again = source(Channel::Them, "1:a", "hallo welt");  // same item: no new piece

    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->id, "them-1");
    EXPECT_EQ(first->stream, Channel::Them);
    EXPECT_EQ(first->source_lang, Language::De);
    EXPECT_EQ(first->target_lang, Language::En);
    EXPECT_EQ(first->start_ms, 1200u);
    EXPECT_EQ(first->stability, Stability::Partial);
    EXPECT_EQ(first->end_ms, std::nullopt);
    EXPECT_EQ(second->id, "me-2");
    EXPECT_EQ(second->target_text, "hello");
    EXPECT_FALSE(again.has_value());  // throttled
    EXPECT_EQ(store_.recent_segments().size(), 2u);
}

struct ThrottleCase {
    std::chrono::milliseconds second_after;
    bool emitted;
};

class PieceStoreThrottleTest : public PieceStoreTest, public ::testing::WithParamInterface<ThrottleCase> {};

TEST_P(PieceStoreThrottleTest, EmitsAtMostOncePer50Ms) {
    ASSERT_TRUE(source(Channel::Them, "a", "one"));
    clock_.advance(GetParam().second_after);
    auto second = target(Channel::Them, "a", "two");
    EXPECT_EQ(second.has_value(), GetParam().emitted);
    // A held-back change is still applied.
    EXPECT_EQ(store_.recent_segments().at(0).target_text, "two");
}

INSTANTIATE_TEST_SUITE_P(EmitDelays, PieceStoreThrottleTest,
                         ::testing::Values(ThrottleCase{0ms, false}, ThrottleCase{10ms, false},
                                           ThrottleCase{49ms, false}, ThrottleCase{50ms, true},
                                           ThrottleCase{60ms, true}));

TEST_F(PieceStoreTest, ThrottledChangeTravelsWithTheNextCopy) {
    ASSERT_TRUE(source(Channel::Them, "a", "one"));
    clock_.advance(10ms);
    EXPECT_FALSE(source(Channel::Them, "a", "one two"));
    clock_.advance(50ms);
    auto third = target(Channel::Them, "a", "eins zwei");
    ASSERT_TRUE(third);
    EXPECT_EQ(third->source_text, "one two");
    EXPECT_EQ(third->target_text, "eins zwei");
    // The window restarts at the last emission, not at the last change.
    clock_.advance(40ms);
    EXPECT_FALSE(target(Channel::Them, "a", "eins zwei drei"));
}

TEST_F(PieceStoreTest, PartialBecomesFinalOnceWithHitsAndAWriterCopy) {
    clock_.advance(100ms);
    source(Channel::Them, "a", "nach New York");
    target(Channel::Them, "a", "to New York");
    clock_.advance(900ms);
    Segment fin = store_.finalize(Channel::Them, "a", Language::En);

    EXPECT_EQ(fin.stability, Stability::Final);
    EXPECT_EQ(fin.start_ms, 100u);
    EXPECT_EQ(fin.end_ms, 1000u);
    EXPECT_EQ(fin.glossary_hits, (std::vector<GlossaryHit>{{"ny", 3, 11}}));
    EXPECT_EQ(store_.finals(), std::vector<Segment>{fin});
    EXPECT_EQ(written(), std::vector<Segment>{fin});

    // finalize sets the emission time: a change right after it is held back, and a
    // later one still changes the live line (final) but not its recorded entry.
    EXPECT_FALSE(target(Channel::Them, "a", "to New York!"));
    clock_.advance(50ms);
    auto later = target(Channel::Them, "a", "to New York City");
    ASSERT_TRUE(later);
    EXPECT_EQ(later->stability, Stability::Final);
    EXPECT_EQ(store_.finals().at(0).target_text, "to New York");
    EXPECT_TRUE(written().empty());
}

TEST_F(PieceStoreTest, FinalizeOfAnUnseenItemIsAnEmptyLineCreatedNow) {
    clock_.advance(2500ms);
    Segment fin = store_.finalize(Channel::Me, "ghost", Language::Zh);
    EXPECT_EQ(fin.id, "me-1");
    EXPECT_EQ(fin.target_lang, Language::Zh);
    EXPECT_TRUE(fin.source_text.empty());
    EXPECT_TRUE(fin.target_text.empty());
    EXPECT_TRUE(fin.glossary_hits.empty());
    EXPECT_EQ(fin.start_ms, 2500u);
    EXPECT_EQ(fin.end_ms, 2500u);
}

TEST_F(PieceStoreTest, RepeatedFinalKeepsOneEntryUpdatedInPlace) {
    source(Channel::Them, "a", "eins");
    target(Channel::Them, "a", "one");
    store_.finalize(Channel::Them, "a", Language::En);
    source(Channel::Them, "b", "zwei");
    store_.finalize(Channel::Them, "b", Language::En);
    clock_.advance(100ms);
    target(Channel::Them, "a", "one, in Tokyo");
    store_.apply_polish("them-1", "One, in Tokyo.");
    Segment again = store_.finalize(Channel::Them, "a", Language::En);
    store_.assign_speaker(Channel::Them, "a", "v1");

    auto finals = store_.finals();
    ASSERT_EQ(finals.size(), 2u);
    EXPECT_EQ(finals[0].id, "them-1");  // first-final order is kept
    EXPECT_EQ(finals[1].id, "them-2");
    EXPECT_EQ(finals[0].target_text, "one, in Tokyo");
    EXPECT_EQ(finals[0].polished_target, "One, in Tokyo.");
    EXPECT_EQ(finals[0].speaker, (Speaker{"v1", std::nullopt}));
    EXPECT_EQ(finals[0].end_ms, 100u);
    // The hits follow the polished text, which is what they point into.
    EXPECT_EQ(again.glossary_hits, (std::vector<GlossaryHit>{{"tokyo", 8, 13}}));
    EXPECT_EQ(finals[0].glossary_hits, again.glossary_hits);
    // The last copy the writer got is the line's latest state.
    auto sent = written();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), finals[0]);
}

TEST_F(PieceStoreTest, LateFinalAfterEvictionKeepsTheRecordedLine) {
    source(Channel::Them, "a", "eins");
    target(Channel::Them, "a", "one");
    Segment fin = store_.finalize(Channel::Them, "a", Language::En);
    for (int i = 0; i < 100; ++i) source(Channel::Them, "n" + std::to_string(i), "x");
    (void)written();

    Segment late = store_.finalize(Channel::Them, "a", Language::En);
    EXPECT_EQ(late, fin);
    EXPECT_EQ(store_.finals(), std::vector<Segment>{fin});
    EXPECT_TRUE(written().empty());
}

TEST_F(PieceStoreTest, SourceLanguageEqualToTargetSuppressesTheTranslation) {
    target(Channel::Them, "a", "hello");
    clock_.advance(60ms);
    auto same = source(Channel::Them, "a", "hello", std::nullopt, Language::En);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->target_text, "");
    clock_.advance(60ms);
    EXPECT_FALSE(target(Channel::Them, "a", "hello again"));
    EXPECT_EQ(store_.recent_segments().at(0).target_text, "");
    EXPECT_FALSE(store_.wants_translation(Channel::Them, "a"));
    // A later source update without a language keeps the known one and the rule.
    clock_.advance(60ms);
    EXPECT_EQ(source(Channel::Them, "a", "hello there")->source_lang, Language::En);

    EXPECT_TRUE(store_.wants_translation(Channel::Them, std::nullopt));
    EXPECT_TRUE(store_.wants_translation(Channel::Them, "unknown"));
    EXPECT_TRUE(store_.wants_translation(Channel::Me, "a"));
    source(Channel::Them, "b", "hallo", std::nullopt, Language::De);
    EXPECT_TRUE(store_.wants_translation(Channel::Them, "b"));
}

struct SpeakerCase {
    Channel channel;
    const char* name;
    std::optional<Speaker> speaker;
};

class PieceStoreSpeakerTest : public PieceStoreTest, public ::testing::WithParamInterface<SpeakerCase> {};

TEST_P(PieceStoreSpeakerTest, AppliesTheProviderSpeakerRule) {
    const SpeakerCase& c = GetParam();
    auto seg = source(c.channel, "a", "text", std::string_view(c.name));
    ASSERT_TRUE(seg);
    EXPECT_EQ(seg->speaker, c.speaker);
}

INSTANTIATE_TEST_SUITE_P(
    ProviderNames, PieceStoreSpeakerTest,
    ::testing::Values(SpeakerCase{Channel::Them, "Bob", Speaker{"Bob", std::nullopt}},
                      SpeakerCase{Channel::Them, "Anna", Speaker{"Anna", "Anna"}},
                      SpeakerCase{Channel::Them, "1234", Speaker{"1234", std::nullopt}},
                      SpeakerCase{Channel::Them, "李小龍", Speaker{"李小龍", std::nullopt}},  // 3 characters
                      SpeakerCase{Channel::Them, "王小明x", Speaker{"王小明x", "王小明x"}},
                      SpeakerCase{Channel::Them, "", std::nullopt},
                      SpeakerCase{Channel::Me, "Anna", std::nullopt}),
    // Named by position: the default name prints the case's bytes, pointers included,
    // which differ between the run that lists the tests and the one that runs them.
    [](const ::testing::TestParamInfo<SpeakerCase>& info) { return "Case" + std::to_string(info.index); });

TEST_F(PieceStoreTest, EvictsTheOldestBeyond100Pieces) {
    clock_.advance(700ms);
    for (int i = 1; i <= 101; ++i) source(Channel::Them, "i" + std::to_string(i), "t" + std::to_string(i));

    auto recent = store_.recent_segments();
    ASSERT_EQ(recent.size(), 100u);
    EXPECT_EQ(recent.front().id, "them-2");  // creation order, oldest first
    EXPECT_EQ(recent.back().id, "them-101");

    // The evicted item keeps its id; its stand-in starts from the partial line it was
    // and is not listed.
    auto late = source(Channel::Them, "i1", "late", std::nullopt, Language::De);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->id, "them-1");
    EXPECT_EQ(late->start_ms, 700u);
    EXPECT_EQ(late->source_text, "late");
    EXPECT_EQ(store_.recent_segments(), recent);
    // Polish and labeller speakers for an evicted line are lost.
    store_.finalize(Channel::Them, "i3", Language::En);
    for (int i = 102; i <= 103; ++i) source(Channel::Them, "i" + std::to_string(i), "t");
    EXPECT_EQ(store_.recent_segments().front().id, "them-4");
    EXPECT_FALSE(store_.apply_polish("them-3", "lost"));
    EXPECT_FALSE(store_.assign_speaker(Channel::Them, "i3", "v9"));
    EXPECT_EQ(store_.finals().at(0).polished_target, std::nullopt);
    EXPECT_EQ(store_.finals().at(0).speaker, std::nullopt);
}

// A line pushed out of the live set before it became final (an item the provider never
// completes) keeps the text it had when it is finished later.
TEST_F(PieceStoreTest, ALinePushedOutWhilePartialKeepsItsText) {
    clock_.advance(300ms);
    source(Channel::Them, "q", "noch nicht");
    target(Channel::Them, "q", "not yet");
    for (int i = 0; i < 150; ++i) {
        source(Channel::Them, "n" + std::to_string(i), "x");
        store_.finalize(Channel::Them, "n" + std::to_string(i), Language::En);
    }
    const Segment fin = store_.finalize(Channel::Them, "q", Language::En);
    EXPECT_EQ(fin.id, "them-1");
    EXPECT_EQ(fin.source_text, "noch nicht");
    EXPECT_EQ(fin.target_text, "not yet");
    EXPECT_EQ(fin.start_ms, 300u);
    EXPECT_EQ(store_.finals().back(), fin);
}

// A polish that comes back after its line was evicted is lost, also when a late event
// of the item has meanwhile made a stand-in under the line's id: the stand-in knows none
// of the line's text, so neither the screen nor the record may take the polish.
TEST_F(PieceStoreTest, PolishOfALineEvictedMeanwhileIsLostEvenWithAStandIn) {
    source(Channel::Them, "a", "eins");
    target(Channel::Them, "a", "one");
    const Segment fin = store_.finalize(Channel::Them, "a", Language::En);
    for (int i = 0; i < 100; ++i) source(Channel::Them, "n" + std::to_string(i), "x");
    clock_.advance(60ms);
    ASSERT_TRUE(target(Channel::Them, "a", "one, late"));  // the stand-in
    (void)written();

    EXPECT_EQ(store_.apply_polish(fin.id, "One."), std::nullopt);
    EXPECT_EQ(store_.finals(), std::vector<Segment>{fin});
    EXPECT_TRUE(written().empty());
}

TEST_F(PieceStoreTest, MarkSpokenOnceAndOnTheFinalEntryWithoutWriting) {
    source(Channel::Them, "a", "eins");
    store_.finalize(Channel::Them, "a", Language::En);
    source(Channel::Me, "m", "mine");
    source(Channel::Them, "b", "zwei");
    (void)written();

    auto first = store_.mark_spoken(Channel::Them, "a");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->spoken);
    EXPECT_FALSE(store_.mark_spoken(Channel::Them, "a"));
    EXPECT_TRUE(store_.finals().at(0).spoken);
    EXPECT_TRUE(written().empty());

    // Without an item id: the channel's newest live piece.
    auto newest = store_.mark_spoken(Channel::Them, std::nullopt);
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->id, "them-3");
    EXPECT_EQ(store_.mark_spoken(Channel::Me, std::nullopt)->id, "me-2");
    EXPECT_FALSE(store_.mark_spoken(Channel::Me, std::nullopt));
    EXPECT_FALSE(store_.mark_spoken(Channel::Them, "unknown"));
}

TEST_F(PieceStoreTest, LabellerSpeakersArePendingUntilTheItemAppears) {
    EXPECT_FALSE(store_.assign_speaker(Channel::Them, "a", "v1"));
    auto seg = source(Channel::Them, "a", "hello");
    ASSERT_TRUE(seg);
    EXPECT_EQ(seg->speaker, (Speaker{"v1", std::nullopt}));

    // A later key for the live line: set, copied to its final entry and written.
    store_.finalize(Channel::Them, "a", Language::En);
    (void)written();
    EXPECT_FALSE(store_.assign_speaker(Channel::Them, "a", "v1"));  // unchanged
    auto changed = store_.assign_speaker(Channel::Them, "a", "v2");
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->speaker, (Speaker{"v2", std::nullopt}));
    auto sent = written();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].speaker, (Speaker{"v2", std::nullopt}));
    EXPECT_EQ(store_.finals().at(0).speaker, sent[0].speaker);
}

TEST_F(PieceStoreTest, PendingSpeakersAreClearedBeyond100) {
    for (int i = 0; i < 100; ++i) store_.assign_speaker(Channel::Them, "p" + std::to_string(i), "v1");
    store_.assign_speaker(Channel::Them, "last", "v2");  // empties the map first
    EXPECT_EQ(source(Channel::Them, "p0", "x")->speaker, std::nullopt);
    EXPECT_EQ(source(Channel::Them, "last", "y")->speaker, (Speaker{"v2", std::nullopt}));
}

TEST_F(PieceStoreTest, PolishSetsTextAndHitsOnTheLineAndItsFinalEntry) {
    target(Channel::Them, "a", "see you in tokyo");
    Segment fin = store_.finalize(Channel::Them, "a", Language::En);
    EXPECT_EQ(fin.glossary_hits, (std::vector<GlossaryHit>{{"tokyo", 11, 16}}));
    (void)written();

    auto polished = store_.apply_polish("them-1", "See you in New York, then Tokyo.");
    ASSERT_TRUE(polished);
    EXPECT_EQ(polished->polished_target, "See you in New York, then Tokyo.");
    EXPECT_EQ(polished->target_text, "see you in tokyo");
    const std::vector<GlossaryHit> hits = {{"ny", 11, 19}, {"tokyo", 26, 31}};
    EXPECT_EQ(polished->glossary_hits, hits);
    EXPECT_EQ(store_.finals().at(0), *polished);
    EXPECT_EQ(written(), std::vector<Segment>{*polished});

    // A partial line takes the polish too, but has no entry to write.
    target(Channel::Them, "b", "draft");
    EXPECT_TRUE(store_.apply_polish("them-2", "Draft."));
    EXPECT_TRUE(written().empty());
    EXPECT_FALSE(store_.apply_polish("them-99", "nothing"));
}

TEST_F(PieceStoreTest, GlossaryReplacementAffectsLaterLines) {
    store_.set_glossary({keep("osaka", "Osaka")});
    target(Channel::Them, "a", "Tokyo and Osaka");
    EXPECT_EQ(store_.finalize(Channel::Them, "a", Language::En).glossary_hits,
              (std::vector<GlossaryHit>{{"osaka", 10, 15}}));
}

TEST_F(PieceStoreTest, ClosedOrReplacedWriterDropsCopiesSilently) {
    auto [tx, rx] = rt::Mpsc<Segment>::unbounded();
    store_.set_writer(std::move(tx));
    EXPECT_EQ(writer_rx_.try_recv().error(), rt::TryRecvError::closed);  // old sender dropped
    rx.close();
    target(Channel::Them, "a", "x");
    EXPECT_EQ(store_.finalize(Channel::Them, "a", Language::En).stability, Stability::Final);
    EXPECT_EQ(store_.finals().size(), 1u);
}

// A finished line that has left the live set keeps, besides its final segment, only its
// item's key and number: the heap the store holds grows by little more than one segment
// per line, with no room kept spare ahead of the lines to come.
TEST(PieceStoreMemory, AFinishedLineKeepsLittleMoreThanItsSegment) {
    rt::VirtualClock clock;
    PieceStore store(clock, {});
    auto finish = [&](int from, int to) {
        for (int n = from; n < to; ++n) {
            const std::string item = "i" + std::to_string(n);
            (void)store.upsert_source(Channel::Them, item, "hallo", std::nullopt, Language::De, Language::En);
            (void)store.upsert_target(Channel::Them, item, "hello", std::nullopt, Language::En);
            (void)store.finalize(Channel::Them, item, Language::En);
        }
    };
    // Past the live set's bound first, so that what follows only adds finished lines.
    finish(0, 300);
    // In use: the arena's chunks and the blocks mapped on their own (large ones).
    const auto held = [] {
        const struct mallinfo2 info = mallinfo2();
        return info.uordblks + info.hblkhd;
    };
    const std::size_t held_before = held();
    if (held_before == 0) GTEST_SKIP() << "this allocator does not report the heap in use";
    constexpr int kLines = 2000;
    finish(300, 300 + kLines);
    const std::size_t held_after = held();
    ASSERT_EQ(store.finals().size(), 300u + kLines);
    const double per_line = static_cast<double>(held_after - held_before) / kLines;
    EXPECT_LE(per_line, static_cast<double>(sizeof(Segment) + 160)) << "bytes held per finished line";
}

TEST(SharedPieceStore, RunsOperationsUnderItsLock) {
    rt::VirtualClock clock;
    SharedPieceStore shared(clock, {});
    auto seg = shared.with([](PieceStore& s) { return s.upsert_source(Channel::Them, "a", "x", {}, {}, Language::En); });
    ASSERT_TRUE(seg);
    EXPECT_EQ(shared.with([](PieceStore& s) { return s.recent_segments().size(); }), 1u);
}

}  // namespace
}  // namespace qx::engine

/*
 * Feeds TranscriptSegmenter with fragments of two transcripts, source and target, and compares the
 * events it returns. Time is passed in as an argument, so delays are tested without waiting. The
 * first tests fix where a sentence ends. The next ones build on that: segment_transcript cuts the
 * text, next_deadline tells when take_due has work, and sentences with the same number share one
 * item until its Final. The last ones run longer sessions through EventChecker, which remembers
 * what it has seen and checks the order of events.
 */
#include "qx/providers/transcript_segmenter.hpp"

#include <map>
#include <ostream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/unicode.hpp"

namespace qx::providers {

// Readable failure output; internal to this file.
[[maybe_unused]] static void PrintTo(const ProviderEvent& e, std::ostream* os) {
    // GoogleTest finds PrintTo by argument-dependent lookup, so it has to be in the namespace of
    // ProviderEvent and not in the anonymous one below. An event kind without a branch here prints
    // as its variant index.
    if (const auto* s = std::get_if<ProviderEvent::SourceText>(&e.value)) {
        *os << "SourceText{" << s->item_id << ", \"" << s->text << "\", " << (s->stable ? "stable" : "unstable")
            << ", lang " << static_cast<int>(s->language) << "}";
    } else if (const auto* t = std::get_if<ProviderEvent::TargetText>(&e.value)) {
        *os << "TargetText{" << t->item_id << ", \"" << t->text << "\", " << (t->stable ? "stable" : "unstable") << "}";
    } else if (const auto* f = std::get_if<ProviderEvent::Final>(&e.value)) {
        *os << "Final{" << f->item_id << "}";
    } else {
        *os << "event #" << e.value.index();
    }
}

}  // namespace qx::providers

namespace {

using qx::Language;
using qx::providers::ProviderEvent;
using qx::providers::TranscriptKind;
using qx::providers::TranscriptSegmenter;
using Instant = TranscriptSegmenter::Instant;
using std::chrono::milliseconds;
using Events = std::vector<ProviderEvent>;

constexpr auto kSource = TranscriptKind::Source;
constexpr auto kTarget = TranscriptKind::Target;

// Test times count from here in milliseconds. The hour keeps them apart from a default-constructed
// Instant, so a time of 0 ms cannot be mistaken for an unset one.
const Instant t0 = Instant{} + std::chrono::hours(1);

Instant at(int ms) { return t0 + milliseconds(ms); }

ProviderEvent src(std::string id, std::string text, bool stable, Language lang = Language::Auto) {
    return ProviderEvent::SourceText{.item_id = std::move(id), .text = std::move(text), .language = lang, .stable = stable};
}
ProviderEvent tgt(std::string id, std::string text, bool stable) {
    return ProviderEvent::TargetText{.item_id = std::move(id), .text = std::move(text), .stable = stable};
}
ProviderEvent fin(std::string id) { return ProviderEvent::Final{std::move(id)}; }

// ---------------------------------------------------------------------------------------
// Cutting rules

struct CutCase {
    std::string text;
    std::optional<std::string> sentence;  // the text before the cut; none: no cut
};

class FindSentenceEndTest : public ::testing::TestWithParam<CutCase> {};

// The cut is a byte offset into the UTF-8 text, just past the sentence and its closing marks, so
// substr up to it gives the sentence. On the no-cut path, *cut is read only if the expectation
// fails, which means that it has a value.
TEST_P(FindSentenceEndTest, CutsAfterTheFirstCompleteSentence) {
    const auto& c = GetParam();
    const auto cut = TranscriptSegmenter::find_sentence_end(c.text);
    if (!c.sentence) {
        EXPECT_FALSE(cut.has_value()) << "cut at " << *cut;
        return;
    }
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(c.text.substr(0, *cut), *c.sentence);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FindSentenceEndTest,
    ::testing::Values(
        CutCase{"Hello world.", std::nullopt},                       // nothing follows yet
        CutCase{"Hello world. How are you?", "Hello world."},
        CutCase{"Hi! ", std::nullopt},                               // only white space follows
        CutCase{"Dr. Smith is here. Next", "Dr. Smith is here."},
        CutCase{"Mrs. Jones", std::nullopt},
        CutCase{"MRS. Jones", std::nullopt},                         // compared in lower case
        CutCase{"e.g. apples", std::nullopt},
        CutCase{"(e.g. apples", std::nullopt},                      // the parenthesis is trimmed
        CutCase{"\u201CProf. Li", std::nullopt},
        CutCase{"U.S. policy", std::nullopt},
        CutCase{"J. Smith", std::nullopt},                           // an initial
        CutCase{"\u0416. Smith", std::nullopt},                      // a Cyrillic initial
        CutCase{"\u0436. Next", "\u0436."},                          // lower case: no initial
        CutCase{"\u01C5. Next", "\u01C5."},                          // title case: no initial
        CutCase{"\u0130.E. this", "\u0130.E."},                      // full lower-casing: "i̇.e", not "i.e"
        CutCase{"It costs 5. Next", "It costs 5."},
        CutCase{"a. Next", "a."},
        CutCase{"He said \u201CStop.\u201D Then left.", "He said \u201CStop.\u201D"},
        CutCase{"Wait... OK", "Wait..."},
        CutCase{"3.5 percent", std::nullopt},
        CutCase{"Ok.\"Next", std::nullopt},                          // no white space after the run
        CutCase{"\u4F60\u597D\u3002\u4ECA\u5929", "\u4F60\u597D\u3002"},
        CutCase{"\u4F60\u597D\u3002", std::nullopt},
        CutCase{"\u4F60\u597D\u3002  ", std::nullopt},
        CutCase{"\u597D\uFF01\u597D", "\u597D\uFF01"},
        CutCase{"Really?!\u300D Yes", "Really?!\u300D"},
        CutCase{"Done.\u00A0Next", "Done."},                         // no-break space is white space
        CutCase{"\u0643\u064A\u0641\u061F \u0628\u062E\u064A\u0631", "\u0643\u064A\u0641\u061F"},
        CutCase{"\u0928\u092E\u0938\u094D\u0924\u0947\u0964 \u0906\u092A", "\u0928\u092E\u0938\u094D\u0924\u0947\u0964"},
        CutCase{"No. 5 is fine. Yes", "No. 5 is fine."},
        CutCase{"Ends with stop.", std::nullopt}));

// The argument is the text before the period, without the period itself. White space at its end
// and opening marks before the last word are ignored, and the word must match as a whole, so
// "mister" does not count. A single letter counts only in upper case: "J" is an initial, "j" is
// not. If nothing is left, as with "((", the answer is false.
TEST(IsAbbreviationTest, LastWordDecides) {
    struct Case {
        std::string before;
        bool abbreviation;
    };
    const std::vector<Case> cases = {
        {"Dr", true},    {"Hello Dr", true}, {"(e.g", true},  {"\u201CProf", true}, {"J", true},
        {"SRTA", true},  {"a.m", true},      {"Mr ", true},   {"j", false},         {"5", false},
        {"", false},     {"((", false},      {"Hello", false}, {"\u0130.e", false}, {"mister", false},
    };
    for (const auto& c : cases) EXPECT_EQ(TranscriptSegmenter::is_abbreviation(c.before), c.abbreviation) << c.before;
}

TEST(EndsSentenceTest, TerminatorBeforeTrailingClosersAndSpace) {
    struct Case {
        std::string text;
        bool ends;
    };
    const std::vector<Case> cases = {
        {"Hello.", true},   {"Hello.\u201D ", true}, {"Hi!  ", true},          {"Really?!\u300D", true},
        {"\u4F60\u597D\u3002", true},                {"Hello", false},         {"", false},
        {"   ", false},     {"\u201D", false},       {"Hello. \u201D", false},  // space between: not removed again
    };
    for (const auto& c : cases) EXPECT_EQ(TranscriptSegmenter::ends_sentence(c.text), c.ends) << c.text;
}

// ---------------------------------------------------------------------------------------
// Fragments, pairing and timers

TEST(TranscriptSegmenterTest, GrowingSentenceIsCutOnceTheNextBegins) {
    TranscriptSegmenter seg("P");
    EXPECT_EQ(seg.segment_transcript(kTarget, "Hello world.", at(0)), (Events{tgt("P-0", "Hello world.", false)}));
    // The pending text is now "Hello world. How are you?". The cut makes the first part stable
    // under the number it already had, and the rest starts the next number. Each event carries the
    // whole trimmed sentence so far, not just the new fragment.
    EXPECT_EQ(seg.segment_transcript(kTarget, " How are you?", at(100)),
              (Events{tgt("P-0", "Hello world.", true), tgt("P-1", "How are you?", false)}));
    EXPECT_EQ(seg.segment_transcript(kTarget, " Hi! ", at(200)),
              (Events{tgt("P-1", "How are you?", true), tgt("P-2", "Hi!", false)}));
    // One fragment can complete several sentences. The space after "Hi!" was trimmed from the last
    // event but has to stay in the pending text, since this fragment brings no white space of its
    // own for the cut after "Hi!".
    EXPECT_EQ(seg.segment_transcript(kTarget, "\u4F60\u597D\u3002\u4ECA\u5929", at(300)),
              (Events{tgt("P-2", "Hi!", true), tgt("P-3", "\u4F60\u597D\u3002", true), tgt("P-4", "\u4ECA\u5929", false)}));
}

// Each transcript counts its own sentences, and the number goes into the item id. The Final comes
// as soon as the second half of an item is stable, before any text of the next item, whichever
// transcript is ahead. The language that was set appears on source events.
TEST(TranscriptSegmenterTest, SentenceNOfBothKindsSharesOneItem) {
    TranscriptSegmenter seg("openai-5c0d9e21");
    seg.set_source_language(Language::Es);
    EXPECT_EQ(seg.segment_transcript(kSource, "Hola mundo. Qu\u00E9", at(0)),
              (Events{src("openai-5c0d9e21-0", "Hola mundo.", true, Language::Es),
                      src("openai-5c0d9e21-1", "Qu\u00E9", false, Language::Es)}));
    EXPECT_EQ(seg.segment_transcript(kTarget, "Hello world. What", at(100)),
              (Events{tgt("openai-5c0d9e21-0", "Hello world.", true), fin("openai-5c0d9e21-0"),
                      tgt("openai-5c0d9e21-1", "What", false)}));
    EXPECT_EQ(seg.target_item_in_progress(), "openai-5c0d9e21-1");
    EXPECT_EQ(seg.segment_transcript(kTarget, " happens? ", at(200)),
              (Events{tgt("openai-5c0d9e21-1", "What happens?", false)}));
    EXPECT_EQ(seg.segment_transcript(kSource, " pasa? Bien", at(300)),
              (Events{src("openai-5c0d9e21-1", "Qu\u00E9 pasa?", true, Language::Es),
                      src("openai-5c0d9e21-2", "Bien", false, Language::Es)}));
    EXPECT_EQ(seg.segment_transcript(kTarget, "Fine", at(400)),
              (Events{tgt("openai-5c0d9e21-1", "What happens?", true), fin("openai-5c0d9e21-1"),
                      tgt("openai-5c0d9e21-2", "Fine", false)}));
}

// Two delays of 2500 ms end together here: the one for the pending "Next" and the wait of sentence
// 0 for its source. Sentence 1 closes only at that moment, so its own wait starts then and it gets
// no Final yet. The source skips number 0, because text for an item must not follow its Final.
TEST(TranscriptSegmenterTest, MissingPartnerIsGivenUpAfterTheLongDelay) {
    TranscriptSegmenter seg("P");
    EXPECT_EQ(seg.segment_transcript(kTarget, "Hi there. Next", at(0)),
              (Events{tgt("P-0", "Hi there.", true), tgt("P-1", "Next", false)}));
    EXPECT_EQ(seg.next_deadline(), at(2500));
    EXPECT_TRUE(seg.take_due(at(2499)).empty());

    // The pending "Next" is closed, and the source gives up sentence 0.
    EXPECT_EQ(seg.take_due(at(2500)), (Events{tgt("P-1", "Next", true), fin("P-0")}));

    // The next source sentence is number 1 and pairs with target sentence 1.
    EXPECT_EQ(seg.segment_transcript(kSource, "Siguiente. Y", at(2600)),
              (Events{src("P-1", "Siguiente.", true), fin("P-1"), src("P-2", "Y", false)}));
}

// Each block uses a fresh segmenter and one way for pending text to close. The delay counts from
// the last fragment: 900 ms if the sentence seems complete or its end was signalled, otherwise
// 2500 ms.
TEST(TranscriptSegmenterTest, TextDeadlines) {
    {
        TranscriptSegmenter seg("P");
        (void)seg.segment_transcript(kTarget, "Hello world", at(0));
        EXPECT_EQ(seg.next_deadline(), at(2500));  // no terminator: the long delay
        EXPECT_TRUE(seg.take_due(at(2400)).empty());
        EXPECT_EQ(seg.take_due(at(2500)), (Events{tgt("P-0", "Hello world", true)}));
    }
    {
        TranscriptSegmenter seg("P");
        (void)seg.segment_transcript(kTarget, "Hello world.", at(0));
        EXPECT_EQ(seg.next_deadline(), at(900));  // ends a sentence: the short delay
        EXPECT_EQ(seg.take_due(at(900)), (Events{tgt("P-0", "Hello world.", true)}));
    }
    {
        TranscriptSegmenter seg("P");
        (void)seg.segment_transcript(kSource, "Hello world", at(0));
        // The mark takes no time argument. It shortens the delay of the pending source text from
        // 2500 to 900 ms, still counted from the fragment at 0.
        seg.mark_utterance_ended();
        EXPECT_EQ(seg.next_deadline(), at(900));
        EXPECT_EQ(seg.take_due(at(900)), (Events{src("P-0", "Hello world", true)}));
    }
    {
        TranscriptSegmenter seg("P");
        (void)seg.segment_transcript(kTarget, "Hello world", at(0));
        // The turn ends at 100, but the deadline becomes 900 and not 1000, because it still counts
        // from the fragment.
        EXPECT_TRUE(seg.close_target_turn(at(100)).empty());  // not terminated: closes soon
        EXPECT_EQ(seg.next_deadline(), at(900));
        EXPECT_EQ(seg.take_due(at(900)), (Events{tgt("P-0", "Hello world", true)}));
    }
    {
        TranscriptSegmenter seg("P");
        (void)seg.segment_transcript(kSource, "Hola.", at(0));
        (void)seg.segment_transcript(kTarget, "Hello.\u201D ", at(0));
        // This text already ends a sentence, so closing the turn makes it stable at once. The
        // source keeps its own deadline, and the Final waits for it.
        EXPECT_EQ(seg.close_target_turn(at(100)), (Events{tgt("P-0", "Hello.\u201D", true)}));
        EXPECT_EQ(seg.take_due(at(900)), (Events{src("P-0", "Hola.", true), fin("P-0")}));
        EXPECT_TRUE(seg.close_target_turn(at(1000)).empty());  // nothing pending
    }
}

TEST(TranscriptSegmenterTest, TimersDriveASessionToRest) {
    TranscriptSegmenter seg("P");
    EXPECT_EQ(seg.segment_transcript(kSource, "Uno. Dos. Tres", at(0)),
              (Events{src("P-0", "Uno.", true), src("P-1", "Dos.", true), src("P-2", "Tres", false)}));
    EXPECT_EQ(seg.segment_transcript(kTarget, "One. ", at(0)), (Events{tgt("P-0", "One.", false)}));

    EXPECT_EQ(seg.next_deadline(), at(900));
    EXPECT_EQ(seg.take_due(at(900)), (Events{tgt("P-0", "One.", true), fin("P-0")}));

    // "Tres" closes after the long delay; the target gives up sentence 1 (closed at 0),
    // not yet sentence 2 (closed just now).
    EXPECT_EQ(seg.next_deadline(), at(2500));
    EXPECT_EQ(seg.take_due(at(2500)), (Events{src("P-2", "Tres", true), fin("P-1")}));

    // An empty fragment changes nothing, not even the time of the last activity.
    EXPECT_TRUE(seg.segment_transcript(kTarget, "", at(2900)).empty());

    // 3 s after the last fragment everything outstanding becomes final.
    EXPECT_EQ(seg.next_deadline(), at(3000));
    EXPECT_EQ(seg.take_due(at(3000)), (Events{fin("P-2")}));
    EXPECT_EQ(seg.next_deadline(), std::nullopt);

    // Numbering goes on from the common number.
    EXPECT_EQ(seg.segment_transcript(kTarget, "Three. Four", at(9000)),
              (Events{tgt("P-3", "Three.", true), tgt("P-4", "Four", false)}));
}

TEST(TranscriptSegmenterTest, IdleResetSettlesLoneSentencesAndUtteranceMarks) {
    TranscriptSegmenter seg("P");
    (void)seg.segment_transcript(kSource, "Eins. ", at(0));
    EXPECT_EQ(seg.take_due(at(900)), (Events{src("P-0", "Eins.", true)}));
    EXPECT_EQ(seg.next_deadline(), at(3000));  // idle comes before the pairing time-out (3400)
    EXPECT_EQ(seg.take_due(at(3000)), (Events{fin("P-0")}));
    EXPECT_EQ(seg.next_deadline(), std::nullopt);

    (void)seg.segment_transcript(kSource, "Zwei. ", at(5000));
    (void)seg.segment_transcript(kTarget, "Two. ", at(5000));
    EXPECT_EQ(seg.take_due(at(5900)), (Events{src("P-1", "Zwei.", true), tgt("P-1", "Two.", true), fin("P-1")}));
    EXPECT_EQ(seg.next_deadline(), std::nullopt);  // nothing outstanding

    // An utterance mark alone is outstanding until the idle reset clears it.
    seg.mark_utterance_ended();
    // Idle time counts from the last fragment at 5000, so the mark is due at 5000 + 3000. take_due
    // then returns no events, but it has to clear the mark, or next_deadline would keep asking for
    // a call.
    EXPECT_EQ(seg.next_deadline(), at(8000));
    EXPECT_TRUE(seg.take_due(at(8000)).empty());
    EXPECT_EQ(seg.next_deadline(), std::nullopt);
}

TEST(TranscriptSegmenterTest, FinishClosesEverything) {
    TranscriptSegmenter seg("P");
    (void)seg.segment_transcript(kSource, "Eins. Zwei. Hallo", at(0));
    (void)seg.segment_transcript(kTarget, "Hel", at(10));
    // The pending source text closes first, then the target text, and the Finals follow in rising
    // order. Items 1 and 2 become final without any target text. A second finish finds nothing
    // left and returns no events.
    EXPECT_EQ(seg.finish(at(20)), (Events{src("P-2", "Hallo", true), tgt("P-0", "Hel", true), fin("P-0"), fin("P-1"),
                                          fin("P-2")}));
    EXPECT_EQ(seg.next_deadline(), std::nullopt);
    EXPECT_TRUE(seg.finish(at(30)).empty());
}

// ---------------------------------------------------------------------------------------
// Invariants over random sessions

// Watches the events of one session and checks what every consumer relies on.
class EventChecker {
public:
    void add(const Events& events) {
        for (const auto& e : events) add(e);
    }

    // Sorts an event by kind, with index 0 for source and 1 for target in the arrays below. An
    // event of another kind fails the test.
    void add(const ProviderEvent& e) {
        if (const auto* s = std::get_if<ProviderEvent::SourceText>(&e.value)) {
            text(0, s->item_id, s->text, s->stable);
        } else if (const auto* t = std::get_if<ProviderEvent::TargetText>(&e.value)) {
            text(1, t->item_id, t->text, t->stable);
        } else if (const auto* f = std::get_if<ProviderEvent::Final>(&e.value)) {
            const auto n = number(f->item_id);
            EXPECT_FALSE(finals_.contains(n)) << "second Final for " << n;
            EXPECT_TRUE(seen_.contains(n)) << "Final for an item without text " << n;
            if (last_final_) {
                EXPECT_GT(n, *last_final_) << "Final ids must increase";
            }
            last_final_ = n;
            // A half that never had text is allowed, since its partner may have been given up. A
            // half that was only shown as unstable is not: its last text would never have been
            // confirmed.
            for (int k = 0; k < 2; ++k) {
                // An item becomes final only once each half it has is complete.
                if (unstable_[k].contains(n)) {
                    EXPECT_TRUE(stable_[k].contains(n)) << "half " << k << " of " << n;
                }
            }
            finals_.insert(n);
        } else {
            ADD_FAILURE() << "unexpected event kind " << e.value.index();
        }
    }

    void expect_all_final() const {
        for (const auto n : seen_) EXPECT_TRUE(finals_.contains(n)) << "no Final for " << n;
    }

    std::string stable_text(int kind) const { return stable_joined_[kind]; }

private:
    // Works only for a segmenter created with the prefix "sess": five characters are cut off and
    // the rest is read as the number, so "sess-12" gives 12.
    static std::uint64_t number(const std::string& id) {
        EXPECT_EQ(id.rfind("sess-", 0), 0u) << id;
        return std::stoull(id.substr(5));
    }

    void text(int kind, const std::string& id, const std::string& body, bool stable) {
        const auto n = number(id);
        EXPECT_FALSE(finals_.contains(n)) << "text after Final for " << n;
        EXPECT_FALSE(stable_[kind].contains(n)) << "text after the stable piece of " << n;
        // Text events must be non-empty and already trimmed, so a consumer can show them as they
        // are.
        EXPECT_FALSE(body.empty());
        EXPECT_EQ(qx::unicode::trim(body), body);
        seen_.insert(n);
        if (stable) {
            if (last_stable_[kind]) {
                EXPECT_GT(n, *last_stable_[kind]) << "sentence numbers must increase";
            }
            last_stable_[kind] = n;
            stable_[kind].insert(n);
            stable_joined_[kind] += body;
        } else {
            // The growing sentence is always the kind's next one.
            if (last_stable_[kind]) {
                EXPECT_GT(n, *last_stable_[kind]);
            }
            unstable_[kind].insert(n);
        }
    }

    // seen_ holds the numbers that had text of either kind; expect_all_final compares it with
    // finals_.
    std::set<std::uint64_t> seen_, finals_;
    std::set<std::uint64_t> stable_[2], unstable_[2];
    std::optional<std::uint64_t> last_stable_[2], last_final_;
    std::string stable_joined_[2];
};

std::string without_white_space(const std::string& text) {
    std::string out;
    // The loop has no increment of its own: next_scalar moves i past one whole character. That
    // makes i - start its length in bytes, so a character of several bytes is copied or dropped as
    // a unit.
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        if (!qx::unicode::is_white_space(qx::unicode::next_scalar(text, i))) out.append(text, start, i - start);
    }
    return out;
}

TEST(TranscriptSegmenterInvariantTest, RandomSessionsKeepTheirPromises) {
    const std::vector<std::string> pieces = {
        "Hello",  " world", ".",      " ",      "Dr.",     " Smith", "?!",      "\u300D", "\u4F60\u597D", "\u3002",
        "3.5",    " e.g.",  "\u00A0", "...",    "\u201C", "\u201D", " J.",     "Ok",     "!",            " and",
        "\uFF1F", "\u0964", " U.S.",  "\n",     "\u0130.", "word",   " Mrs.",   ")",      "\u061F",       "x",
    };
    // The fixed seed repeats the same sessions on each run. The engine's output is set by the C++
    // standard but that of uniform_int_distribution is not, so another standard library may
    // produce different sessions.
    std::mt19937 rng(20261217);
    // Returns 0 to n - 1. n must be at least 1, because n - 1 would wrap around for 0.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };

    for (int session = 0; session < 200; ++session) {
        SCOPED_TRACE(testing::Message() << "session " << session);
        TranscriptSegmenter seg("sess");
        EventChecker checker;
        std::string fed[2];
        Instant now = t0;

        // Runs the timer the way a driver does, checking that each step makes progress.
        auto run_timers_until = [&](Instant until) {
            while (const auto due = seg.next_deadline()) {
                if (*due > until) break;
                // A deadline may already have passed when the loop reaches it. Taking the later of
                // the two keeps time from running backwards.
                const Instant step = std::max(*due, now);
                checker.add(seg.take_due(step));
                const auto after = seg.next_deadline();
                // Without progress this loop would not end. A failing ASSERT leaves only the
                // lambda, which is why the callers check HasFatalFailure afterwards.
                ASSERT_TRUE(!after || *after > step) << "timer did not advance";
                now = step;
            }
        };

        const int steps = 20 + static_cast<int>(pick(60));
        for (int i = 0; i < steps; ++i) {
            // One gap in four, on average, is up to 4999 ms, long enough to pass the 2500 ms delay
            // and the 3 s idle reset. The others stay below 600 ms, less than the short delay of
            // 900 ms.
            const Instant next = now + milliseconds(pick(4) == 0 ? pick(5000) : pick(600));
            run_timers_until(next);
            if (HasFatalFailure()) return;
            now = next;
            const auto op = pick(20);
            // Of twenty values, seventeen feed a fragment of one to three pieces. The other three
            // mark an utterance, close the target turn and feed an empty fragment.
            if (op < 17) {
                const int kind = static_cast<int>(pick(2));
                std::string fragment;
                for (std::size_t j = 0, n = 1 + pick(3); j < n; ++j) fragment += pieces[pick(pieces.size())];
                fed[kind] += fragment;
                checker.add(seg.segment_transcript(kind == 0 ? kSource : kTarget, fragment, now));
            } else if (op == 17) {
                seg.mark_utterance_ended();
            } else if (op == 18) {
                checker.add(seg.close_target_turn(now));
            } else {
                checker.add(seg.segment_transcript(kSource, "", now));
            }
        }
        // About half of the sessions run their timers far past the idle reset before finish is
        // called. The others leave finish to close whatever is still pending.
        if (pick(2) == 0) run_timers_until(now + std::chrono::seconds(60));
        if (HasFatalFailure()) return;
        checker.add(seg.finish(now));
        checker.expect_all_final();
        EXPECT_EQ(seg.next_deadline(), std::nullopt);

        // Nothing is lost or invented: the sentences hold every character fed in.
        for (int k = 0; k < 2; ++k) EXPECT_EQ(without_white_space(checker.stable_text(k)), without_white_space(fed[k]));
    }
}

// take_due is not called, so a sentence closes only when the next one begins or at finish. Numbers
// such as "Frase 5." are cut as usual, since a digit before the period is not an initial.
TEST(TranscriptSegmenterInvariantTest, LockStepSentencesPairByNumber) {
    TranscriptSegmenter seg("sess");
    EventChecker checker;
    std::mt19937 rng(7);
    std::map<std::uint64_t, std::pair<std::string, std::string>> items;
    auto collect = [&](const Events& events) {
        checker.add(events);
        for (const auto& e : events) {
            if (const auto* x = std::get_if<ProviderEvent::SourceText>(&e.value); x && x->stable) {
                items[std::stoull(x->item_id.substr(5))].first = x->text;
            }
            if (const auto* x = std::get_if<ProviderEvent::TargetText>(&e.value); x && x->stable) {
                items[std::stoull(x->item_id.substr(5))].second = x->text;
            }
        }
    };
    for (int i = 0; i < 50; ++i) {
        const std::string s = "Frase " + std::to_string(i) + ". ";
        const std::string t = "Sentence " + std::to_string(i) + ". ";
        // Each sentence is cut when the next begins; both transcripts run at their own pace.
        const bool source_first = (rng() & 1) != 0;
        // Runs twice with opposite values, so each transcript gets its sentence once per round and
        // only the order changes.
        for (const bool first : {source_first, !source_first}) {
            collect(seg.segment_transcript(first ? kSource : kTarget, first ? s : t, at(i * 100)));
        }
    }
    collect(seg.finish(at(5000)));
    checker.expect_all_final();
    // Exactly 50 items means that no sentence was split, merged or given a number of its own. The
    // loop then checks that both halves of item n carry the number n in their text.
    ASSERT_EQ(items.size(), 50u);
    for (const auto& [n, texts] : items) {
        EXPECT_EQ(texts.first, "Frase " + std::to_string(n) + ".");
        EXPECT_EQ(texts.second, "Sentence " + std::to_string(n) + ".");
    }
}

}  // namespace

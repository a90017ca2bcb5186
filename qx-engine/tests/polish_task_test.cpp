/*
 * Drives the polishing of final translation lines against a scripted polisher, on a virtual clock
 * and with no network. Lines are made final in a shared piece store, and a job naming a line's id
 * and channel is turned into a request holding source, draft, glossary and context. Some tests
 * check that request directly; others run the loop, which takes jobs from a bounded queue, calls
 * the polisher, and on a changed text updates the store, the event sink and the writer queue. The
 * loop ends when the job sender is dropped or the token is cancelled, and tests that start it pump
 * until it is done.
 */
#include "qx/engine/polish_task.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "qx/engine/ui_event.hpp"
#include "qx/rt/sleep.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "qx/testing/io_pump.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/recording_event_sink.hpp"

namespace qx::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using llm::LlmError;
using llm::PolishContext;
using llm::PolishTerm;
using Outcome = std::expected<std::string, LlmError>;

// The id is the source text itself, so an expected hit can name its term directly, as {"合同", 9,
// 17} does.
GlossaryTerm term(std::string source, std::optional<std::string> target, Language from, Language to,
                  GlossaryMode mode = GlossaryMode::Translate) {
    // Designated initializers run in order: id must copy source before the next member moves it
    // away.
    return GlossaryTerm{.id = source, .source = std::move(source), .target = std::move(target), .mode = mode,
                        .source_lang = from, .target_lang = to};
}

// Gives the loop a bool result, so that it can be started as a Pending<bool> whose done and error
// fields the tests read. The parameters are taken by value and so live in the coroutine frame
// while the loop is suspended.
asio::awaitable<bool> run_loop(rt::MpscReceiver<PolishJob> jobs, std::shared_ptr<SharedPieceStore> pieces,
                               std::shared_ptr<const SessionTermList> terms, std::shared_ptr<EventSink> sink,
                               Polisher polish, rt::CancellationToken cancel) {
    co_await polish_loop(std::move(jobs), std::move(pieces), std::move(terms), std::move(sink), std::move(polish),
                         std::move(cancel));
    co_return true;
}

class PolishTest : public ::testing::Test, protected qx::testing::IoPump {
protected:
    PolishTest() {
        auto [tx, rx] = rt::Mpsc<Segment>::unbounded();
        // The writer has to be attached before the first line is finalized, or that line's copy
        // would not reach the queue that written() drains.
        pieces->with([&](PieceStore& s) { s.set_writer(std::move(tx)); });
        writer = std::move(rx);
    }

    // A final line of `channel` whose source is `source` and draft `draft`.
    Segment final_line(Channel channel, const std::string& item, std::string source, std::string draft,
                       Language to = Language::En) {
        // The three steps run under one hold of the store's lock. The clock stands still, so the
        // target update falls within the store's 50 ms emission window and returns nothing, but
        // its text is still applied and finalize picks it up. The source language is Zh whatever
        // the text, which differs from the default target and so keeps the draft from being
        // suppressed.
        return pieces->with([&](PieceStore& s) {
            (void)s.upsert_source(channel, item, std::move(source), std::nullopt, Language::Zh, to);
            (void)s.upsert_target(channel, item, std::move(draft), std::nullopt, to);
            return s.finalize(channel, item, to);
        });
    }

    std::optional<llm::PolishRequest> request_for(const std::string& id, Channel channel = Channel::Them) {
        return pieces->with([&](const PieceStore& s) { return polish_request_for(s, terms->terms, {id, channel}); });
    }

    // A polisher that records each request and answers from `answers`; while `hold` is
    // set it waits (on the virtual clock, which nobody moves) instead.
    Polisher scripted() {
        // The closure holds the fixture pointer, and a coroutine lambda reads its captures from
        // the closure, so the Polisher must outlive each call it has started.
        return [this](llm::PolishRequest r) -> asio::awaitable<Outcome> {
            // Recorded before any wait, so a test can tell that a request is in progress while it
            // is still unanswered.
            seen.push_back(std::move(r));
            if (hold) co_await rt::sleep(clock, 1h);
            // There must be an answer queued for each request that gets this far, since front() on
            // an empty deque is undefined. An abandoned request leaves its answer in place.
            Outcome a = answers.front();
            answers.pop_front();
            co_return a;
        };
    }

    // Starts the loop over the scripted polisher.
    std::shared_ptr<qx::testing::Pending<bool>> start_loop() {
        auto [tx, rx] = rt::Mpsc<PolishJob>::bounded(kPolishQueueCapacity);
        jobs = std::move(tx);
        Polisher polish = scripted();
        return start(run_loop(std::move(rx), pieces, terms, sink, std::move(polish), cancel));
    }

    // Takes nothing out of the sink, so it can be polled as a pump condition and then read again.
    std::vector<Segment> emitted() const {
        std::vector<Segment> out;
        for (auto& s : sink->of<UiEvent::SegmentUpdate>()) out.push_back(s.segment);
        return out;
    }
    // Drains the queue: a second call returns just the copies sent since the first. Tests call it
    // after final_line to discard the copy finalize wrote.
    std::vector<Segment> written() {
        std::vector<Segment> out;
        while (auto s = writer.try_recv()) out.push_back(std::move(*s));
        return out;
    }

    rt::VirtualClock clock;
    // Needs clock, which is therefore declared first. This glossary gives the hit ranges on a
    // line; the terms sent with a request come from the separate list below.
    std::shared_ptr<SharedPieceStore> pieces = std::make_shared<SharedPieceStore>(
        clock, std::vector<GlossaryTerm>{term("合同", "contract", Language::Zh, Language::En)});
    std::shared_ptr<SessionTermList> terms = std::make_shared<SessionTermList>();
    std::shared_ptr<qx::testing::RecordingEventSink> sink = std::make_shared<qx::testing::RecordingEventSink>();
    rt::MpscReceiver<Segment> writer;
    // Optional so that a test can drop the sender, which closes the queue.
    std::optional<rt::MpscSender<PolishJob>> jobs;
    rt::CancellationToken cancel;
    std::vector<llm::PolishRequest> seen;
    std::deque<Outcome> answers;
    bool hold = false;
    qx::testing::LogCapture logs;
};

TEST_F(PolishTest, ContextIsTheStreamsEarlierLinesOldestFirstWithoutRepeats) {
    final_line(Channel::Them, "1", "Eins.", "One.");
    final_line(Channel::Them, "2", "Zwei.", "Two.");
    // Both streams share one id counter, so this line becomes me-3 and the next "them" line
    // them-4.
    final_line(Channel::Me, "m", "Mein.", "Mine.");
    pieces->with([](PieceStore& s) { return s.apply_polish("them-2", "Two, polished."); });
    final_line(Channel::Them, "3", "Drei.", "Three.");

    // The third "them" line goes with the first two (the polished text where there is
    // one), never with a "me" line.
    auto third = request_for("them-4");
    ASSERT_TRUE(third);
    EXPECT_EQ(third->source, "Drei.");
    EXPECT_EQ(third->draft, "Three.");
    EXPECT_EQ(third->target_language, Language::En);
    // The window is them-1, them-2 and them-4; the last is the line itself and drops out.
    EXPECT_EQ(third->context, (std::vector<PolishContext>{{"Eins.", "One."}, {"Zwei.", "Two, polished."}}));

    // Only the three newest lines are looked at; those repeating the current source are
    // left out, the line itself included.
    final_line(Channel::Them, "4", "Zwei.", "Two again.");
    auto repeat = request_for("them-5");
    ASSERT_TRUE(repeat);
    // The newest three are them-2, them-4 and them-5. The first and last have the source "Zwei.",
    // which leaves "Drei."; "Eins." is already outside the window and does not move up to fill the
    // gap.
    EXPECT_EQ(repeat->context, (std::vector<PolishContext>{{"Drei.", "Three."}}));

    // A "me" line takes its own stream's lines.
    auto mine = request_for("me-3", Channel::Me);
    ASSERT_TRUE(mine);
    EXPECT_TRUE(mine->context.empty());

    // A line no longer live has no request.
    EXPECT_FALSE(request_for("them-99"));
}

TEST_F(PolishTest, ContextIsTheLinesBeforeTheJobsOwnLineWhenLaterLinesAreFinal) {
    // Jobs wait while the endpoint is slow: five lines are final before the first is
    // polished. Each line goes with the lines before it, never with later ones.
    final_line(Channel::Them, "1", "Eins.", "One.");
    final_line(Channel::Them, "2", "Zwei.", "Two.");
    final_line(Channel::Them, "3", "Drei.", "Three.");
    final_line(Channel::Them, "4", "Vier.", "Four.");
    final_line(Channel::Them, "5", "Fünf.", "Five.");

    auto first = request_for("them-1");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->context.empty());

    auto second = request_for("them-2");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->context, (std::vector<PolishContext>{{"Eins.", "One."}}));

    auto third = request_for("them-3");
    ASSERT_TRUE(third);
    EXPECT_EQ(third->context, (std::vector<PolishContext>{{"Eins.", "One."}, {"Zwei.", "Two."}}));
}

TEST_F(PolishTest, GlossaryIsEveryTermIntoTheLinesLanguage) {
    terms->terms = {term("Vertrag", "contract", Language::De, Language::En),
                    term("契約", "契約書", Language::Zh, Language::Ja),
                    term("Orvandelle", std::nullopt, Language::Zh, Language::En, GlossaryMode::KeepOriginal),
                    term("Q3", "third quarter", Language::Ja, Language::En, GlossaryMode::KeepOriginal),
                    term("路线图", std::nullopt, Language::Zh, Language::En)};
    // Neither the source nor the draft contains a listed term, so terms are chosen by target
    // language and not by a match in the text.
    final_line(Channel::Them, "1", "签合同。", "Sign it.");
    auto request = request_for("them-1");
    ASSERT_TRUE(request);
    // From any source language, in list order; a term that keeps its source (or has no
    // translation) carries none.
    EXPECT_EQ(request->glossary, (std::vector<PolishTerm>{{"Vertrag", "contract"},
                                                          {"Orvandelle", std::nullopt},
                                                          {"Q3", std::nullopt},
                                                          {"路线图", std::nullopt}}));
}

TEST_F(PolishTest, ABetterTextIsAppliedEmittedAndStored) {
    final_line(Channel::Them, "1", "签合同。", "Sign it.");
    (void)written();
    answers = {Outcome("Sign the contract.")};
    auto loop = start_loop();
    ASSERT_TRUE(jobs->try_send(PolishJob{"them-1", Channel::Them}));
    ASSERT_TRUE(pump_until([&] { return !emitted().empty(); }));

    const auto out = emitted();
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(out[0].id, "them-1");
    EXPECT_EQ(out[0].target_text, "Sign it.");
    EXPECT_EQ(out[0].polished_target, "Sign the contract.");
    // "Sign the " is 9 characters and "contract" 8, so the range is 9 up to but not including 17.
    // The draft has no such word, so the hit comes from the polished text.
    EXPECT_EQ(out[0].glossary_hits, (std::vector<GlossaryHit>{{"合同", 9, 17}}));
    // The stored copy of the line gets the same.
    EXPECT_EQ(written(), std::vector<Segment>{out[0]});

    // The queue closes with the streams: the task ends.
    jobs.reset();
    ASSERT_TRUE(pump_until([&] { return loop->done; }));
    EXPECT_FALSE(loop->error);
}

TEST_F(PolishTest, TheDraftOrAFailureLeavesTheLineAsItIs) {
    final_line(Channel::Them, "1", "一。", "One.");
    final_line(Channel::Them, "2", "二。", "Two.");
    final_line(Channel::Them, "3", "三。", "Three.");
    (void)written();
    // One answer per job, in queue order: the draft unchanged, an error, and a new text.
    answers = {Outcome("One."), Outcome(std::unexpect, LlmError::status_code(429, "slow down")), Outcome("Three!")};
    auto loop = start_loop();
    for (const char* id : {"them-1", "them-2", "them-3"}) ASSERT_TRUE(jobs->try_send(PolishJob{id, Channel::Them}));
    // The first two jobs emit nothing, so the first event shows that the loop has passed both and
    // carried on after the error.
    ASSERT_TRUE(pump_until([&] { return !emitted().empty(); }));

    // Handled in queue order; only the third changed.
    ASSERT_EQ(seen.size(), 3U);
    EXPECT_EQ(seen[0].source, "一。");
    EXPECT_EQ(seen[2].source, "三。");
    const auto out = emitted();
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(out[0].id, "them-3");
    const auto finals = pieces->with([](const PieceStore& s) { return s.finals(); });
    EXPECT_EQ(finals[0].polished_target, std::nullopt);
    EXPECT_EQ(finals[1].polished_target, std::nullopt);

    const auto failed = logs.find("polish failed");
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(failed[0].level, log::Level::warn);
    EXPECT_EQ(failed[0].target, "qx_engine::polish");
    ASSERT_NE(failed[0].field("error"), nullptr);
    EXPECT_EQ(*failed[0].field("error"), "status 429: slow down");
    // The sender is still open here, so it is the token that ends the idle loop.
    cancel.cancel();
    ASSERT_TRUE(pump_until([&] { return loop->done; }));
}

TEST_F(PolishTest, StoppingDuringARequestEndsTheTaskQuietly) {
    final_line(Channel::Them, "1", "一。", "One.");
    hold = true;
    answers = {Outcome("One!")};
    auto loop = start_loop();
    ASSERT_TRUE(jobs->try_send(PolishJob{"them-1", Channel::Them}));
    // Waits until the polisher holds the request, so that the cancel arrives in the middle of it
    // and not before the job is taken.
    ASSERT_TRUE(pump_until([&] { return seen.size() == 1; }));

    cancel.cancel();
    ASSERT_TRUE(pump_until([&] { return loop->done; }));
    EXPECT_FALSE(loop->error);
    EXPECT_TRUE(logs.find("polish failed").empty());
    EXPECT_TRUE(emitted().empty());
    // The abandoned request never answered.
    EXPECT_EQ(answers.size(), 1U);
}

TEST_F(PolishTest, AnEvictedLineIsSkipped) {
    answers = {Outcome("Two!")};
    // Ids count pieces, not item names: item "2" is the first piece here and becomes them-1.
    final_line(Channel::Them, "2", "二。", "Two.");
    auto loop = start_loop();
    ASSERT_TRUE(jobs->try_send(PolishJob{"them-404", Channel::Them}));
    ASSERT_TRUE(jobs->try_send(PolishJob{"them-1", Channel::Them}));
    ASSERT_TRUE(pump_until([&] { return !emitted().empty(); }));
    // No piece has the id them-404, so that job makes no request and leaves the single answer for
    // them-1.
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].source, "二。");
    jobs.reset();
    ASSERT_TRUE(pump_until([&] { return loop->done; }));
}

}  // namespace
}  // namespace qx::engine

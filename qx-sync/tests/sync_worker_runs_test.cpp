// The sync worker over hours of virtual time against a fake server that answers each
// meeting in its own way: some meetings fail for ever, some now and then, some only
// during an outage, and the others are accepted. Whatever the failing ones get, the
// accepted ones keep going up: the live meeting's lines within 60 s of being written,
// the other meetings' lines within 10 minutes; no line is sent again after a success;
// and after any cycle with a success the worker waits its idle 5 s again.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qx/sync/sync_schedule.hpp"
#include "qx/sync/sync_worker.hpp"
#include "sync_fixture.hpp"

namespace qx::sync::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::duration_cast;
using std::chrono::seconds;

// What a request of a meeting is for.
enum class Part { header, segments, summary };

// A request as the answer of its meeting sees it.
struct Asked {
    Part part;
    std::size_t nth = 0;     // the meeting's requests before this one
    rt::Duration at{};       // since the start of the run
};
using Answer = std::function<HttpReply(const Asked&)>;

// One meeting of a run.
struct RunMeeting {
    std::string id;
    int backlog = 0;         // lines waiting at the start
    bool ended = true;
    bool live = false;       // written to during the run
    rt::Duration starts{};   // a live meeting that starts this long after the run's start
    bool accepted = false;   // every request of it is accepted: the goals hold for it
    Answer answer;           // called on the server's thread, under the run's lock
};

HttpReply ok() { return HttpReply::json(200, "{}"); }
HttpReply fail_500() { return HttpReply::json(500, R"({"error":{"code":"internal"}})"); }

// What the server saw of a run.
struct Seen {
    std::mutex mutex;
    std::map<std::string, std::size_t> requests;                           // per meeting
    std::map<std::string, std::map<std::int64_t, rt::Duration>> accepted;  // seq -> first success
    std::set<std::tuple<std::string, std::int64_t, std::int64_t>> delivered;
    std::size_t sent_again = 0;   // segments sent once more after a success for the same version
    std::size_t successes = 0;    // requests answered 2xx
    std::vector<rt::Duration> succeeded_at;  // when each of them was answered
    std::vector<std::string> notes;
};

class SyncWorkerRunTest : public SyncTest {
protected:
    // The worker's wait while it waits for its next cycle (its timer alone, one of the
    // back-off table), else none: a request's time-out in flight is not one.
    std::optional<rt::Duration> worker_wait() const {
        rt::Instant deadline;
        if (clock.pending_timers() != 1 || !clock.next_deadline(deadline)) return std::nullopt;
        const rt::Duration wait = deadline - clock.now();
        for (std::uint32_t i = 0; i < 5; ++i) {
            if (wait == backoff_delay(i)) return wait;
        }
        return std::nullopt;
    }
    // Runs the io_context until the worker waits for its next cycle (bounded in real
    // time only as a guard against a hang).
    bool until_waiting() {
        const auto end = std::chrono::steady_clock::now() + kWaitLimit;
        while (!worker_wait()) {
            if (std::chrono::steady_clock::now() > end) return false;
            ioc.restart();
            ioc.run_one_for(1ms);
        }
        return true;
    }

    void add_run_meetings(const std::vector<RunMeeting>& meetings) {
        std::int64_t start = 1'700'000'000'000;
        for (const auto& m : meetings) {
            if (m.starts > rt::Duration::zero()) continue;
            add_meeting(m.id, "u1", start);
            start += 60'000;
            if (m.backlog > 0) add_segments(m.id, m.backlog);
            if (m.ended) end_meeting(m.id);
            for (int seq = 0; seq < m.backlog; ++seq) written[m.id].push_back(rt::Duration::zero());
        }
    }

    // Answers every meeting request with its meeting's answer, and notes what it saw.
    void serve(const std::vector<RunMeeting>& meetings) {
        std::map<std::string, Answer> answers;
        for (const auto& m : meetings) answers[m.id] = m.answer;
        const rt::Instant t0 = clock.now();
        server.fallback([this, seen = seen_kept, answers, t0](const qx::testing::HttpRecordedRequest& r) {
            constexpr std::string_view kPrefix = "/api/v1/app/meetings/";
            std::string rest = r.path.substr(kPrefix.size());
            Part part = Part::header;
            if (rest.ends_with("/segments")) {
                part = Part::segments;
                rest.resize(rest.size() - 9);
            } else if (rest.ends_with("/summary")) {
                part = Part::summary;
                rest.resize(rest.size() - 8);
            }
            std::lock_guard lock(seen->mutex);
            const rt::Duration at = clock.now() - t0;
            const auto it = answers.find(rest);
            if (it == answers.end()) return HttpReply::json(404, "{}");
            HttpReply reply = it->second(Asked{part, seen->requests[rest]++, at});
            const bool success = reply.fault == HttpReply::Fault::none && reply.status >= 200 && reply.status <= 299;
            seen->successes += success ? 1 : 0;
            if (success) seen->succeeded_at.push_back(at);
            if (part == Part::segments) {
                const auto body = json::parse(r.body);
                for (const auto& s : body.value_or(Json::object()).value("segments", Json::array())) {
                    const auto key = std::make_tuple(rest, s.at("seq").get<std::int64_t>(), s.at("ver").get<std::int64_t>());
                    if (seen->delivered.contains(key)) ++seen->sent_again;
                    if (!success) continue;
                    seen->delivered.insert(key);
                    seen->accepted[rest].try_emplace(std::get<1>(key), at);
                }
            }
            return reply;
        });
    }

    // Runs the worker for `span` of virtual time; a live meeting gets its next line
    // `every(at)` after the one it got at `at` (a span of a few seconds, now and then
    // minutes of quiet). Returns false when the worker stopped waiting for cycles.
    using Every = std::function<rt::Duration(rt::Duration)>;
    bool run(const std::vector<RunMeeting>& meetings, rt::Duration span, const Every& every) {
        serve(meetings);
        const rt::Instant t0 = clock.now();
        std::map<std::string, rt::Duration> next_line;
        std::set<std::string> to_start;
        for (const auto& m : meetings) {
            if (m.live) next_line[m.id] = m.starts + every(m.starts);
            if (m.starts > rt::Duration::zero()) to_start.insert(m.id);
        }
        std::int64_t later_start = 1'800'000'000'000;
        (void)start_sync_worker(ioc.get_executor(), *account, store);
        std::size_t successes = 0;
        for (;;) {
            if (!until_waiting()) {
                ADD_FAILURE() << "the worker stopped waiting for cycles";
                return false;
            }
            const rt::Duration wait = *worker_wait();
            {
                std::lock_guard lock(seen.mutex);
                if (seen.successes > successes && wait != rt::Duration(5s)) {
                    ++waits_after_success;
                    worst_wait_after_success = std::max(worst_wait_after_success, wait);
                }
                successes = seen.successes;
            }
            ++cycles;
            if (clock.now() - t0 >= span) break;
            // The lines written until the next cycle starts; nothing reads the store
            // before it, so they go in together.
            const rt::Duration cycle_at = clock.now() - t0 + wait;
            for (const auto& m : meetings) {
                if (m.starts <= cycle_at && to_start.erase(m.id) > 0) add_meeting(m.id, "u1", later_start += 60'000);
            }
            for (auto& [id, at] : next_line) {
                while (at <= cycle_at) {
                    EXPECT_TRUE(store->upsert_segment(id, remote_line(next_segment++)).has_value());
                    written[id].push_back(at);
                    at += every(at);
                }
            }
            clock.advance(ioc, wait);
        }
        end_at = clock.now() - t0;
        return true;
    }

    // The longest time from writing one of the meeting's lines to its upload; a line
    // not up by the end counts from its writing to the end, unless it was written in
    // the last `grace`.
    // With an outage, a line that went up after the outage began counts from the first
    // request the server took after it, when it was written before.
    rt::Duration worst_delay(const std::string& id, rt::Duration grace) {
        std::lock_guard lock(seen.mutex);
        std::optional<rt::Duration> back;
        if (outage) {
            for (const rt::Duration at : seen.succeeded_at) {
                if (at >= outage->second) {
                    back = at;
                    break;
                }
            }
        }
        rt::Duration worst = rt::Duration::zero();
        const auto& up = seen.accepted[id];
        const auto& at = written[id];
        for (std::size_t seq = 0; seq < at.size(); ++seq) {
            const auto it = up.find(static_cast<std::int64_t>(seq));
            if (it != up.end()) {
                const bool caught = outage && it->second >= outage->first && back && at[seq] < *back;
                worst = std::max(worst, it->second - (caught ? *back : at[seq]));
            } else if (end_at - at[seq] > grace) {
                worst = std::max(worst, end_at - at[seq]);
            }
        }
        return worst;
    }

    // Checks the goals for the accepted meetings; returns the worst delays (live, rest).
    std::pair<rt::Duration, rt::Duration> expect_goals(const std::vector<RunMeeting>& meetings,
                                                      rt::Duration live_bound = 60s,
                                                      rt::Duration rest_bound = 600s) {
        rt::Duration live_worst{}, rest_worst{};
        for (const auto& m : meetings) {
            if (!m.accepted) continue;
            const rt::Duration bound = m.live ? live_bound : rest_bound;
            const rt::Duration worst = worst_delay(m.id, bound);
            EXPECT_LE(worst, bound) << m.id << ": worst delay "
                                    << duration_cast<seconds>(worst).count() << " s";
            (m.live ? live_worst : rest_worst) = std::max(m.live ? live_worst : rest_worst, worst);
            if (m.ended) {
                EXPECT_EQ(column(m.id, "header_synced_ver"), column(m.id, "header_ver")) << m.id;
            }
        }
        std::lock_guard lock(seen.mutex);
        EXPECT_EQ(seen.sent_again, 0U);
        EXPECT_EQ(waits_after_success, 0U)
            << "cycles with a success followed by a longer wait, up to "
            << duration_cast<seconds>(worst_wait_after_success).count() << " s";
        return {live_worst, rest_worst};
    }
    std::size_t requests_of(const std::string& id) {
        std::lock_guard lock(seen.mutex);
        return seen.requests[id];
    }

    // Kept by the server's handler too, which may still be answering a request when a
    // failed test ends.
    std::shared_ptr<Seen> seen_kept = std::make_shared<Seen>();
    Seen& seen = *seen_kept;
    std::map<std::string, std::vector<rt::Duration>> written;   // when each line was written
    std::size_t waits_after_success = 0;
    rt::Duration worst_wait_after_success{};
    std::size_t cycles = 0;
    rt::Duration end_at{};
    std::optional<std::pair<rt::Duration, rt::Duration>> outage;  // every request fails in [first, second)
};

// A line every 5 s.
rt::Duration every_five(rt::Duration) { return 5s; }

RunMeeting failing(std::string id, Answer answer = [](const Asked&) { return fail_500(); }) {
    return RunMeeting{.id = std::move(id), .backlog = 3, .answer = std::move(answer)};
}
RunMeeting live_meeting(Answer answer = [](const Asked&) { return ok(); }) {
    return RunMeeting{.id = "live", .backlog = 2, .ended = false, .live = true, .accepted = true,
                      .answer = std::move(answer)};
}

// Two old meetings fail for ever; the live meeting's batch fails once. It is tried
// again on its own schedule, not behind the two.
TEST_F(SyncWorkerRunTest, ALiveMeetingThatFailedOnceIsNotHeldBackByTwoThatAlwaysFail) {
    const std::vector<RunMeeting> meetings = {
        failing("old1"), failing("old2"), live_meeting([](const Asked& a) {
            return a.part == Part::segments && a.nth == 2 ? fail_500() : ok();
        })};
    add_run_meetings(meetings);
    ASSERT_TRUE(run(meetings, 2h, every_five));
    expect_goals(meetings);
    EXPECT_EQ(pending_count("live"), 0);
}

// Every request fails for ten minutes; afterwards the two old headers still fail. The
// live meeting is caught up within the worker's longest back-off after the outage,
// and then keeps its idle pace.
TEST_F(SyncWorkerRunTest, AfterAnOutageTwoFailingOldMeetingsDoNotHoldBackTheLiveOne) {
    const auto outage = [](Answer after) {
        return [after](const Asked& a) { return a.at < 600s ? HttpReply::dropped() : after(a); };
    };
    const std::vector<RunMeeting> meetings = {
        failing("old1", outage([](const Asked&) { return fail_500(); })),
        failing("old2", outage([](const Asked&) { return fail_500(); })),
        live_meeting(outage([](const Asked&) { return ok(); }))};
    add_run_meetings(meetings);
    ASSERT_TRUE(run(meetings, 2h, every_five));
    // Lines written during the outage wait for it and for the back-off it caused.
    expect_goals(meetings, 600s + 600s + 60s);
    const rt::Duration worst_after = [&] {
        std::lock_guard lock(seen.mutex);
        rt::Duration worst{};
        for (const auto& [seq, up] : seen.accepted["live"]) {
            const rt::Duration at = written["live"][static_cast<std::size_t>(seq)];
            if (at >= 1200s) worst = std::max(worst, up - at);
        }
        return worst;
    }();
    EXPECT_LE(worst_after, rt::Duration(60s));
    EXPECT_EQ(pending_count("live"), 0);
}

// Every request fails for ten minutes, and a meeting that starts just after the
// outage goes up at once: the server answers again, and the live meeting, tried once
// per step of a back-off that the outage grew to 600 s, goes up in the next cycle
// rather than at the end of that back-off.
TEST_F(SyncWorkerRunTest, OnceTheServerAnswersAgainAfterAnOutageTheLiveMeetingGoesUpAtOnce) {
    outage = {0s, 600s};
    const auto down = [](Answer after) {
        return [after](const Asked& a) { return a.at < 600s ? HttpReply::dropped() : after(a); };
    };
    const std::vector<RunMeeting> meetings = {
        failing("old1", down([](const Asked&) { return fail_500(); })), live_meeting(down([](const Asked&) { return ok(); })),
        RunMeeting{.id = "new", .ended = false, .live = true, .starts = 620s, .accepted = true,
                   .answer = [](const Asked&) { return ok(); }}};
    add_run_meetings(meetings);
    ASSERT_TRUE(run(meetings, 1h, every_five));
    expect_goals(meetings);
    EXPECT_EQ(pending_count("live"), 0);
}

// Old meetings that always fail, a few or more than a cycle's list holds: the newest
// meeting's lines go up within a minute all the same, and an ended meeting the server
// takes between them within ten minutes.
class FailingOldMeetingsTest : public SyncWorkerRunTest, public ::testing::WithParamInterface<int> {};

TEST_P(FailingOldMeetingsTest, NeverCrowdOutTheNewerOnes) {
    std::vector<RunMeeting> meetings;
    for (int i = 0; i < GetParam(); ++i) meetings.push_back(failing("old" + std::to_string(i)));
    meetings.push_back(RunMeeting{.id = "done", .backlog = 50, .accepted = true, .answer = [](const Asked&) { return ok(); }});
    meetings.push_back(live_meeting());
    add_run_meetings(meetings);
    ASSERT_TRUE(run(meetings, 30min, every_five));
    expect_goals(meetings);
}

INSTANTIATE_TEST_SUITE_P(SyncWorkerRuns, FailingOldMeetingsTest, ::testing::Values(3, 4, 10, 19, 20, 21));

// Two meetings that always fail, or four that fail in turns (each in its own way, so
// that their turns come at different times): the live meeting keeps going up every
// 5 s (about 1,440 uploads in 2 h).
class FailingInTurnsTest : public SyncWorkerRunTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FailingInTurnsTest, KeepTheLiveMeetingAtItsIdlePace) {
    std::vector<RunMeeting> meetings;
    if (!GetParam()) {
        meetings = {failing("old1"), failing("old2")};
    } else {
        const std::vector<HttpReply> ways = {fail_500(), HttpReply::dropped(), HttpReply::json(408, "{}"),
                                             HttpReply::json(503, "{}").header("Retry-After", "45")};
        for (std::size_t i = 0; i < ways.size(); ++i) {
            meetings.push_back(failing("old" + std::to_string(i), [reply = ways[i]](const Asked&) { return reply; }));
        }
    }
    meetings.push_back(live_meeting());
    add_run_meetings(meetings);
    ASSERT_TRUE(run(meetings, 2h, every_five));
    expect_goals(meetings);
    EXPECT_GE(requests_of("live"), 1400U);
}

INSTANTIATE_TEST_SUITE_P(SyncWorkerRuns, FailingInTurnsTest, ::testing::Bool());

// Old meetings that fail for ever while nothing else has work: the live meeting is
// quiet for half an hour, then speaks again, and a new meeting starts later still.
// Their lines go up within a minute: the failing meetings wait on their own back-off,
// not the worker on theirs.
struct QuietCase {
    const char* name;
    int failing;
    HttpReply reply;
    friend void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.name; }
};

class QuietWhileOthersFailTest : public SyncWorkerRunTest, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(QuietWhileOthersFailTest, TheLiveMeetingSpeakingAgainAndANewMeetingAreNotHeldBack) {
    std::vector<RunMeeting> meetings;
    for (int i = 0; i < GetParam().failing; ++i) {
        meetings.push_back(failing("old" + std::to_string(i), [reply = GetParam().reply](const Asked&) { return reply; }));
    }
    meetings.push_back(live_meeting());
    meetings.push_back(RunMeeting{.id = "new", .ended = false, .live = true, .starts = 50min, .accepted = true,
                                  .answer = [](const Asked&) { return ok(); }});
    add_run_meetings(meetings);
    // Lines every 5 s, but none from the second minute to the fortieth.
    ASSERT_TRUE(run(meetings, 90min, [](rt::Duration at) {
        return at >= 2min && at < 40min ? rt::Duration(40min) - at : rt::Duration(5s);
    }));
    const auto [live_worst, rest_worst] = expect_goals(meetings);
    std::printf("%s: worst delay of the live and the new meeting %.1f s\n", GetParam().name,
                std::chrono::duration<double>(live_worst).count());
    EXPECT_EQ(pending_count("live"), 0);
    EXPECT_EQ(pending_count("new"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    SyncWorkerRuns, QuietWhileOthersFailTest,
    ::testing::Values(QuietCase{"three_500", 3, fail_500()}, QuietCase{"five_dropped", 5, HttpReply::dropped()},
                      QuietCase{"four_408", 4, HttpReply::json(408, "{}")},
                      QuietCase{"three_503_retry_after", 3, HttpReply::json(503, "{}").header("Retry-After", "3600")},
                      QuietCase{"one_401", 1, HttpReply::json(401, "{}")},
                      QuietCase{"twenty_500", 20, fail_500()}, QuietCase{"twenty_one_500", 21, fail_500()},
                      QuietCase{"three_401", 3, HttpReply::json(401, "{}")}),
    [](const auto& info) { return std::string(info.param.name); });

// A meeting whose requests are answered 503 with a Retry-After of 300 s while the
// live meeting writes only once a minute: cycles in which the live meeting has no
// work see no success, and the server's Retry-After to the failing meeting must
// still hold it for 300 s when the next line of the live meeting goes up.
TEST_F(SyncWorkerRunTest, AMeetingsRetryAfterHoldsEvenWhenItCameInACycleWithoutASuccess) {
    const HttpReply reply_of_old = HttpReply::json(503, "{}").header("Retry-After", "300");
    auto asked = std::make_shared<std::vector<rt::Duration>>();
    const std::vector<RunMeeting> meetings = {
        failing("old", [asked, reply_of_old](const Asked& a) {
            asked->push_back(a.at);
            return reply_of_old;
        }),
        RunMeeting{.id = "live", .ended = false, .live = true, .starts = 20s, .accepted = true,
                   .answer = [](const Asked&) { return ok(); }}};
    add_run_meetings(meetings);
    ASSERT_TRUE(run(meetings, 30min, [](rt::Duration) { return rt::Duration(60s); }));
    expect_goals(meetings);
    std::lock_guard lock(seen.mutex);
    rt::Duration shortest = rt::Duration::max();
    for (std::size_t i = 1; i < asked->size(); ++i) shortest = std::min(shortest, (*asked)[i] - (*asked)[i - 1]);
    std::printf("old asked %zu times in 30 min, shortest gap %.1f s\n", asked->size(),
                std::chrono::duration<double>(shortest).count());
    EXPECT_GE(shortest, rt::Duration(300s)) << "asked " << asked->size() << " times";
}

// Twenty-five old meetings fail for ever while the live meeting is quiet from the
// start; when it speaks again its first line goes up in the first cycle after it
// was written, not behind the old ones put back on the idle schedule by its success.

// The same old meeting answered 500 for ever: its own back-off reaches 600 s, though
// its failures come in cycles in which the live meeting, writing once a minute, has
// nothing to send.
TEST_F(SyncWorkerRunTest, AMeetingFailingForEverInCyclesWithoutASuccessStillBacksOffToTenMinutes) {
    auto asked = std::make_shared<std::vector<rt::Duration>>();
    const std::vector<RunMeeting> meetings = {
        failing("old", [asked](const Asked& a) {
            asked->push_back(a.at);
            return fail_500();
        }),
        RunMeeting{.id = "live", .ended = false, .live = true, .starts = 20s, .accepted = true,
                   .answer = [](const Asked&) { return ok(); }}};
    add_run_meetings(meetings);
    ASSERT_TRUE(run(meetings, 60min, [](rt::Duration) { return rt::Duration(60s); }));
    expect_goals(meetings);
    std::lock_guard lock(seen.mutex);
    std::size_t after_first_ten_minutes = 0;
    for (const rt::Duration at : *asked) after_first_ten_minutes += at >= 10min ? 1 : 0;
    std::printf("old asked %zu times in 60 min, %zu of them after the first 10 min\n", asked->size(),
                after_first_ten_minutes);
    // 5 + 10 + 30 + 120 + 600 s: from the fifth failure on, once per 10 minutes.
    EXPECT_LE(after_first_ten_minutes, 6U);
}

class QuietEndTest : public SyncWorkerRunTest, public ::testing::WithParamInterface<int> {};

TEST_P(QuietEndTest, TheLiveMeetingSpeakingAfterQuietIsNotCrowdedOutByMeetingsItsSuccessForgot) {
    const rt::Duration quiet_end = std::chrono::seconds(GetParam());
    std::vector<RunMeeting> meetings;
    for (int i = 0; i < 25; ++i) meetings.push_back(failing("old" + std::to_string(i)));
    auto live_asked = std::make_shared<std::vector<rt::Duration>>();
    meetings.push_back(RunMeeting{.id = "live", .backlog = 0, .ended = false, .live = true, .accepted = true,
                                  .answer = [live_asked](const Asked& a) {
                                      if (a.part == Part::segments) live_asked->push_back(a.at);
                                      return ok();
                                  }});
    add_run_meetings(meetings);
    ASSERT_TRUE(run(meetings, 60min, [quiet_end](rt::Duration at) {
        return at < quiet_end ? quiet_end - at : rt::Duration(5s);
    }));
    const auto [live_worst, rest_worst] = expect_goals(meetings);
    std::lock_guard lock(seen.mutex);
    // Lines every 5 s from 30 min: one batch per 5 s cycle; a skipped cycle shows as a gap.
    rt::Duration longest{};
    for (std::size_t i = 1; i < live_asked->size(); ++i) {
        longest = std::max(longest, (*live_asked)[i] - (*live_asked)[i - 1]);
    }
    std::printf("live: worst delay %.1f s, %zu batches, longest gap between batches %.1f s, %zu requests in all\n",
                std::chrono::duration<double>(live_worst).count(), live_asked->size(),
                std::chrono::duration<double>(longest).count(), [&] {
                    std::size_t n = 0;
                    for (const auto& [id, c] : seen.requests) n += c;
                    return n;
                }());
    EXPECT_LE(longest, rt::Duration(5s));
}

INSTANTIATE_TEST_SUITE_P(SyncWorkerRuns, QuietEndTest, ::testing::Values(1800, 1803, 2011));

// Thirty meetings, one of them live (a line every 1 to 6 s), against a server whose
// answer to each request is drawn at random per meeting: some are always accepted
// (200 or 204), some always fail (500, 503 with a Retry-After, 408, a dropped
// connection, 404), the rest get anything (those and 410 too). Over each run and seed
// the goals hold for every accepted meeting; the worst delays of each seed are printed.
class RandomAnswersTest : public SyncWorkerRunTest {
protected:
    // With `outage_at`, every request fails (a dropped connection) for ten minutes
    // from then.
    void run_seed(unsigned seed, rt::Duration span, std::optional<rt::Duration> outage_at = std::nullopt);
};

void RandomAnswersTest::run_seed(unsigned seed, rt::Duration span, std::optional<rt::Duration> outage_at) {
    std::mt19937 rng(seed);
    const auto pick = [](std::vector<std::function<HttpReply(std::mt19937&)>> replies, unsigned meeting_seed) {
        auto gen = std::make_shared<std::mt19937>(meeting_seed);
        return [replies = std::move(replies), gen](const Asked&) {
            return replies[std::uniform_int_distribution<std::size_t>(0, replies.size() - 1)(*gen)](*gen);
        };
    };
    using Make = std::function<HttpReply(std::mt19937&)>;
    const Make r200 = [](std::mt19937&) { return ok(); };
    const Make r204 = [](std::mt19937&) { return HttpReply::text(204, ""); };
    const Make r500 = [](std::mt19937&) { return fail_500(); };
    const Make r503 = [](std::mt19937& g) {
        return HttpReply::json(503, "{}").header("Retry-After",
                                                 std::to_string(std::uniform_int_distribution<int>(1, 300)(g)));
    };
    const Make r408 = [](std::mt19937&) { return HttpReply::json(408, "{}"); };
    const Make dropped = [](std::mt19937&) { return HttpReply::dropped(); };
    const Make r404 = [](std::mt19937&) { return HttpReply::json(404, R"({"error":{"code":"no_meeting"}})"); };
    const Make r410 = [](std::mt19937&) { return HttpReply::json(410, "{}"); };

    std::vector<RunMeeting> meetings;
    for (unsigned i = 0; i < 29; ++i) {
        RunMeeting m{.id = "m" + std::to_string(100 + i),
                     .backlog = std::uniform_int_distribution<int>(1, 1500)(rng),
                     .ended = std::uniform_int_distribution<int>(0, 4)(rng) != 0};
        const unsigned meeting_seed = seed * 1000 + i;
        switch (std::uniform_int_distribution<int>(0, 9)(rng)) {
            case 0: case 1: case 2: case 3:
                m.accepted = true;
                m.answer = pick({r200, r204}, meeting_seed);
                break;
            case 4: case 5: case 6:
                m.answer = pick({r500, r503, r408, dropped, r404}, meeting_seed);
                break;
            default:
                m.answer = pick({r200, r204, r500, r503, r408, dropped, r404, r410}, meeting_seed);
        }
        meetings.push_back(std::move(m));
    }
    RunMeeting live = live_meeting(pick({r200, r204}, seed * 1000 + 29));
    meetings.push_back(live);
    // Meetings that start during the run, while the others fail: some accepted, some
    // failing for ever.
    for (unsigned i = 0; i < 4; ++i) {
        const rt::Duration starts = std::chrono::seconds(std::uniform_int_distribution<int>(60, static_cast<int>(
                                                             duration_cast<seconds>(span).count() - 600))(rng));
        const bool accepted = i % 2 == 0;
        meetings.push_back(RunMeeting{.id = "new" + std::to_string(i), .ended = false, .live = true,
                                      .starts = starts, .accepted = accepted,
                                      .answer = accepted ? pick({r200, r204}, seed * 1000 + 40 + i)
                                                         : pick({r500, r503, r408, dropped}, seed * 1000 + 40 + i)});
    }
    if (outage_at) {
        outage = {*outage_at, *outage_at + 10min};
        for (auto& m : meetings) {
            m.answer = [inner = m.answer, from = outage->first, to = outage->second](const Asked& a) {
                return a.at >= from && a.at < to ? HttpReply::dropped() : inner(a);
            };
        }
    }
    add_run_meetings(meetings);
    auto line_rng = std::make_shared<std::mt19937>(seed + 7);
    // A line every 1 to 6 s, and now and then minutes of quiet.
    ASSERT_TRUE(run(meetings, span, [line_rng](rt::Duration) {
        if (std::uniform_int_distribution<int>(0, 99)(*line_rng) < 2) {
            return rt::Duration(std::chrono::seconds(std::uniform_int_distribution<int>(120, 1200)(*line_rng)));
        }
        return rt::Duration(std::chrono::milliseconds(std::uniform_int_distribution<int>(1000, 6000)(*line_rng)));
    }));
    const auto [live_worst, rest_worst] = expect_goals(meetings);
    std::printf("seed %u: worst delay live %.1f s, other accepted meetings %.1f s (%zu cycles)\n", seed,
                std::chrono::duration<double>(live_worst).count(), std::chrono::duration<double>(rest_worst).count(),
                cycles);
}

// An hour for a few seeds in every run of the unit tests.
class AnHourOfRandomAnswers : public RandomAnswersTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(AnHourOfRandomAnswers, AcceptedMeetingsGoUpWhateverTheOthersGet) { run_seed(GetParam(), 1h); }

INSTANTIATE_TEST_SUITE_P(SyncWorkerRuns, AnHourOfRandomAnswers, ::testing::Values(101U, 102U, 103U));

// The same with ten minutes in which the server is down: once it takes a request
// again, the accepted meetings' lines written before go up by the same goals counted
// from then.
class AnHourOfRandomAnswersWithAnOutage : public RandomAnswersTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(AnHourOfRandomAnswersWithAnOutage, AcceptedMeetingsGoUpOnceTheServerIsBack) {
    run_seed(GetParam(), 1h, 20min);
}

INSTANTIATE_TEST_SUITE_P(SyncWorkerRuns, AnHourOfRandomAnswersWithAnOutage, ::testing::Values(201U, 202U, 203U));

// Six hours for many seeds: each seed a test of its own, labelled slow (CMakeLists.txt).
class SixHoursOfRandomAnswers : public RandomAnswersTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(SixHoursOfRandomAnswers, DISABLED_AcceptedMeetingsGoUpWhateverTheOthersGet) { run_seed(GetParam(), 6h); }

INSTANTIATE_TEST_SUITE_P(SyncWorkerRuns, SixHoursOfRandomAnswers, ::testing::Range(1U, 13U));

}  // namespace
}  // namespace qx::sync::testing

#include "qx/sync/sync_worker.hpp"

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "qx/account/api_error.hpp"
#include "qx/log.hpp"
#include "qx/rt/select.hpp"
#include "qx/rt/sleep.hpp"
#include "qx/store/store.hpp"
#include "qx/sync/sync_schedule.hpp"
#include "qx/rt/spawn_detached.hpp"
#include "store_call.hpp"

namespace qx::sync {

namespace {

using boost::asio::awaitable;

constexpr std::uint32_t kDrainRows = 1000;

// Requests of one cycle that fail, none succeeding, before the server is taken to be
// down and the cycle ends (counted once the meetings without failures of their own
// have had their pass).
constexpr std::uint32_t kDownAfterFailures = 3;

// What the worker task keeps between cycles (in memory only).
struct WorkerState {
    SyncSchedule schedule;
    MeetingSchedules meetings; // meetings whose own requests failed, each on its own schedule
    RunMemory memory;          // what the passes keep for the run
    LostSet refused;           // refused by the server for good (410)
    LostSet unreadable;        // meetings whose row did not read, warned once
    LostSet unreadable_lines;  // refused meetings whose lines did not read, warned once
    // Where the summary-only part of the next list starts: after the last one of a
    // full list, so that those beyond the limit get their turn.
    std::optional<store::SyncCursor> summaries_after;
    // The sign-in (the account's token generation) of the last cycle that had a user.
    std::optional<std::uint64_t> sign_in;
    // Since the last success, some cycle looked like the server being down (several
    // meetings failed in it, none succeeded).
    bool server_down = false;
};

// The status of a skipped request as the log writes it ("none" without a failed reply).
std::string status_text(std::uint16_t status) { return status == 0 ? "none" : std::to_string(status); }

// Waits until the schedule lets a cycle start.
awaitable<void> wait_for_cycle(rt::RuntimeClock& clock, rt::MpscReceiver<SyncWake>& wakeups, bool& wakeups_open,
                               const SyncSchedule& schedule) {
    for (;;) {
        const auto delay = schedule.delay(clock.now());
        auto ended = co_await rt::select(rt::biased, rt::only_if(wakeups_open, rt::on_recv(wakeups)),
                                         rt::on_sleep(clock, delay));
        bool woken = false;
        if (ended.index() == 0) {
            woken = std::get<0>(ended).has_value();
            // Every waker is gone: from now on only the timer ends a wait.
            if (!woken) wakeups_open = false;
        }
        if (schedule.may_start(clock.now(), woken)) co_return;
    }
}

awaitable<store::StoreResult<std::vector<store::SyncCandidate>>> read_candidates(const SyncContext& c,
                                                                                 const std::string& user,
                                                                                 store::SyncCandidateQuery query) {
    auto job = [store = c.store, user, query = std::move(query)] {
        return store->sync_candidates(user, kCandidatesPerCycle, query);
    };
    co_return co_await detail::store_call(std::move(job));
}

// How a cycle is going.
struct CycleCount {
    std::uint32_t failed = 0;  // passes that ended with a failure that may pass
    // A refusal of every request (the rate limit, an application too old) to a meeting
    // that had no failure of its own before: the only news that lengthens the worker's
    // wait. Everything else that fails is the failing meeting's own: it waits on its
    // own back-off, and the worker keeps its idle pace for the others, so that a line
    // that a meeting writes after minutes of quiet, or a meeting that starts meanwhile,
    // is not held back by meetings that fail for ever.
    bool refused_afresh = false;
    bool cut_short = false;
    std::optional<std::chrono::nanoseconds> hold;  // the server's rate limit
    // Failures that may pass (a 5xx, a time-out, a dropped connection), put on their
    // meetings' schedules when the cycle ends: as the meetings' own when some request
    // of the cycle succeeded, else as what may be the server's.
    struct Failure {
        std::string meeting_id;
        rt::Instant at;
        std::optional<std::chrono::nanoseconds> after;
    };
    std::vector<Failure> retried;
};

// What a pass's early end means for the meeting and the cycle.
void handle_stop(const SyncContext& c, WorkerState& state, const store::SyncCandidate& meeting, const SyncStop& stop,
                 bool had_failed, const CycleState& cycle, CycleCount& count) {
    const rt::Instant now = c.account.clock().now();
    if (const auto* skip = std::get_if<SyncStop::Skip>(&stop.value)) {
        // This meeting alone failed: it waits out a back-off of its own, the others go on.
        const rt::Duration wait = state.meetings.failed(meeting.id, now);
        log::warn(kSyncTarget, "sync: a request of this meeting failed; trying it again later",
                  {{"meeting", std::string_view(meeting.id)},
                   {"request", std::string_view(skip->request)},
                   {"status", log::Display{status_text(skip->status)}},
                   {"error", log::Display{skip->error}},
                   {"retry_in", log::Display{account::describe_duration(wait)}}});
        return;
    }
    ++count.failed;
    if (const auto* retry = std::get_if<SyncStop::Retry>(&stop.value)) {
        if (retry->server_wide) {
            // Every request would fail so (the rate limit, an application too old): the
            // cycle ends; the meeting goes after the others next time, in case the
            // refusal was its route's alone.
            (void)state.meetings.failed(meeting.id, now);
            count.cut_short = true;
            count.refused_afresh = !had_failed;
            count.hold = retry->after;
            return;
        }
        // The meeting's next attempt comes after its own back-off, or the server's
        // Retry-After to its request; the cycle goes on with the others, unless nothing
        // has succeeded in it and meetings that were failing already fail again: then
        // the server is down, and the rest wait for a later cycle. The worker's wait
        // stays as it is: a server that is down costs each meeting one request per step
        // of its back-off, and a meeting without failures is tried at the idle pace.
        count.retried.push_back({meeting.id, now, retry->after});
        count.cut_short = cycle.answered == 0 && had_failed && count.failed >= kDownAfterFailures;
        return;
    }
    // The server does not take the sign-in (401) while the account still holds it: the
    // cycle ends and the worker's wait stays as it is (the account notices a sign-in
    // that is really gone by itself); the meeting goes after the others next time, on
    // a back-off of its own, in case the refusal was its route's alone.
    log::warn(kSyncTarget, "sync: the server refuses the sign-in; will retry", {{"meeting", std::string_view(meeting.id)}});
    (void)state.meetings.failed(meeting.id, now);
    count.cut_short = true;
}

// One cycle over the signed-in user's meetings with work: those without failures of
// their own first, then the failed ones whose turn has come, the one that failed
// longest ago first (the store applies the row limit after this order).
awaitable<void> run_cycle(const SyncContext& c, WorkerState& state) {
    rt::RuntimeClock& clock = c.account.clock();
    const std::optional<std::string> user = c.account.user_id();
    if (!user) co_return;
    // A sign-in other than the last cycle's (signed out and in again, or another
    // token): the meetings' back-offs came from what the server answered the old one,
    // a refused sign-in above all, and would hold the new one back for minutes.
    if (const std::uint64_t sign_in = c.account.token_generation(); state.sign_in != sign_in) {
        if (state.sign_in) state.meetings.forget_all();
        state.sign_in = sign_in;
        state.server_down = false;
    }
    const rt::Instant started = clock.now();
    store::SyncCandidateQuery query{.skipped = state.meetings.waiting(started),
                                    .failing = state.meetings.due_failed(started),
                                    .summaries_after = state.summaries_after};
    auto candidates = co_await read_candidates(c, *user, query);
    if (!candidates) {
        log::warn(kSyncTarget, "sync: cannot read the local queue", {{"error", log::Display{candidates.error().message()}}});
        co_return;
    }
    // A failed meeting whose turn has come and that is not listed has no work left: its
    // schedule is forgotten, so that those of deleted meetings do not pile up.
    {
        LostSet listed;
        for (const auto& m : *candidates) listed.insert(m.id);
        state.meetings.forget_missing(query.failing, listed, candidates->size() >= kCandidatesPerCycle);
    }
    // A full list that ends in summary work of meetings that are not failing: the next
    // one starts its summary part after it.
    state.summaries_after.reset();
    if (candidates->size() >= kCandidatesPerCycle) {
        const store::SyncCandidate& last = candidates->back();
        if (!last.unreadable && !last.has_upload_work() && !state.meetings.has_failed(last.id)) {
            state.summaries_after = store::SyncCursor{last.started_at, last.id};
        }
    }

    CycleState cycle{.poll_due = state.schedule.poll_due(clock.now())};
    CycleCount count;
    for (const auto& meeting : *candidates) {
        if (meeting.unreadable) {
            // Its row stays as it is until a version that reads it: left out on a
            // back-off of its own, and said once.
            (void)state.meetings.failed(meeting.id, clock.now());
            if (state.unreadable.insert(meeting.id).second) {
                log::warn(kSyncTarget, "sync: a meeting cannot be read; leaving it out",
                          {{"meeting", std::string_view(meeting.id)}, {"error", log::Display{*meeting.unreadable}}});
            }
            continue;
        }
        if (state.refused.contains(meeting.id)) {
            (void)co_await stop_syncing_meeting(c, meeting, state.unreadable_lines);
            continue;
        }
        const bool had_failed = state.meetings.has_failed(meeting.id);
        const std::uint32_t answered = cycle.answered;
        const std::uint32_t recorded = cycle.recorded;
        const std::optional<SyncStop> stop = co_await sync_meeting(c, state.memory, meeting, cycle);
        // Only a request that succeeded puts the meeting back on the idle schedule; a
        // pass that sent nothing (a poll not yet due, the cycle's batches spent) leaves it.
        if (!stop) {
            if (cycle.answered > answered) state.meetings.succeeded(meeting.id);
            continue;
        }
        // A pass that got some of its work up (and stored as up) before it failed: its
        // failures in a row end with that success, and this failure is a first one. A
        // success the store could not record is no progress: the meeting would send it
        // again at once.
        if (cycle.recorded > recorded) state.meetings.succeeded(meeting.id);
        if (const auto* deleted = std::get_if<SyncStop::Deleted>(&stop->value)) {
            log::info(kSyncTarget, "sync: server refuses this meeting; no longer syncing it",
                      {{"meeting", std::string_view(meeting.id)}, {"stop", stop_name(*stop)}});
            state.refused.insert(meeting.id);
            state.meetings.succeeded(meeting.id);
            const std::size_t dropped = co_await stop_syncing_meeting(c, meeting, state.unreadable_lines);
            // What the server will never have of this meeting, for tracing a partial copy.
            log::warn(kSyncTarget, "sync: the server refused the meeting; its unsent lines are dropped",
                      {{"meeting", std::string_view(meeting.id)},
                       {"request", std::string_view(deleted->request)},
                       {"status", 410},
                       {"lines", dropped}});
            continue;
        }
        handle_stop(c, state, meeting, *stop, had_failed, cycle, count);
        if (count.cut_short) break;
    }
    // A failure in a cycle without a success may be the server's rather than its
    // meeting's; which, the next success tells. When some cycle since the last success
    // saw several meetings fail and none succeed, the server looked down: those failures
    // are forgotten, so that every meeting is tried at its own pace again rather than
    // after a back-off that the outage grew (a Retry-After to a meeting's request holds
    // all the same). Otherwise only single meetings failed, which says nothing about the
    // server: the failures become their meetings' own. After a cycle with a success
    // every failure is its meeting's own.
    const bool succeeded = cycle.answered > 0;
    const bool several_failed = [&] {
        for (const auto& failure : count.retried) {
            if (failure.meeting_id != count.retried.front().meeting_id) return true;
        }
        return false;
    }();
    if (succeeded) {
        state.meetings.server_answered(clock.now(), state.server_down);
        state.server_down = false;
    } else if (several_failed) {
        state.server_down = true;
    }
    for (const auto& failure : count.retried) {
        (void)state.meetings.failed(failure.meeting_id, failure.at, failure.after, succeeded);
    }
    state.schedule.ended(clock.now(), CycleEnd{.succeeded = succeeded,
                                               .failed = count.refused_afresh,
                                               .complete = !count.cut_short,
                                               .did_poll = cycle.did_poll,
                                               .hold = count.hold});
}

}  // namespace

awaitable<std::size_t> drain_pending_segments(const SyncContext& c, std::string meeting_id, LostSet& warned) {
    std::size_t marked_rows = 0;
    for (;;) {
        auto read_job = [store = c.store, meeting_id] {
            return store->pending_segments(meeting_id, kDrainRows, std::numeric_limits<std::uint64_t>::max());
        };
        auto rows = co_await detail::store_call(std::move(read_job));
        if (!rows) {
            // A line that does not read stays so: said once per meeting and run.
            if (warned.insert(meeting_id).second) {
                log::warn(kSyncTarget, "sync: cannot read segments", {{"error", log::Display{rows.error().message()}}});
            }
            co_return marked_rows;
        }
        if (rows->empty()) co_return marked_rows;
        std::vector<std::pair<std::int64_t, std::int64_t>> seq_ver;
        for (const auto& r : *rows) seq_ver.emplace_back(r.seq, r.ver);
        auto mark_job = [store = c.store, meeting_id, seq_ver = std::move(seq_ver)] {
            return store->mark_segments_synced(meeting_id, seq_ver);
        };
        auto marked = co_await detail::store_call(std::move(mark_job));
        if (!marked) {
            log_store_failure(marked);
            co_return marked_rows;
        }
        marked_rows += rows->size();
    }
}

awaitable<std::size_t> stop_syncing_meeting(const SyncContext& c, const store::SyncCandidate& meeting,
                                            LostSet& warned) {
    std::string id = meeting.id;
    const std::size_t dropped = co_await drain_pending_segments(c, id, warned);
    auto header_job = [store = c.store, id, ver = meeting.header_ver] { return store->mark_header_synced(id, ver); };
    auto marked = co_await detail::store_call(std::move(header_job));
    log_store_failure(marked);
    if (meeting.summary_state == "pending" || meeting.summary_state == "requested") {
        auto state_job = [store = c.store, id] { return store->set_summary_state(id, "none"); };
        auto changed = co_await detail::store_call(std::move(state_job));
        announce_meeting_change(c.account.windows(), id, changed);
    }
    co_return dropped;
}

awaitable<void> sync_worker(SyncContext context, rt::MpscReceiver<SyncWake> wakeups) {
    WorkerState state;
    bool wakeups_open = true;
    rt::RuntimeClock& clock = context.account.clock();
    for (;;) {
        co_await wait_for_cycle(clock, wakeups, wakeups_open, state.schedule);
        state.schedule.started(clock.now());
        co_await run_cycle(context, state);
    }
}

std::shared_ptr<SyncService> start_sync_worker(const boost::asio::any_io_executor& executor, account::Account account,
                                               std::shared_ptr<store::Store> store) {
    auto [service, wakeups] = SyncService::create();
    SyncContext context{std::move(account), std::move(store)};
    qx::rt::spawn_detached(executor, sync_worker(std::move(context), std::move(wakeups)));
    return service;
}

}  // namespace qx::sync

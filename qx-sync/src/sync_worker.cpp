#include "qx/sync/sync_worker.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <variant>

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

// What the worker task keeps between cycles (in memory only).
struct WorkerState {
    SyncSchedule schedule;
    MeetingBackoffs backoffs;  // meetings left out for a while after failures of their own
    RunMemory memory;          // what the passes keep for the run
    LostSet refused;           // refused by the server for good (410)
    LostSet unreadable;        // meetings whose row did not read, warned once
    LostSet unreadable_lines;  // refused meetings whose lines did not read, warned once
    // Where the summary-only part of the next list starts: after the last one of a
    // full list, so that those beyond the limit get their turn.
    std::optional<store::SyncCursor> summaries_after;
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

bool all_unreadable(const std::vector<store::SyncCandidate>& candidates) {
    return std::all_of(candidates.begin(), candidates.end(), [](const auto& m) { return m.unreadable.has_value(); });
}

// One cycle over the signed-in user's meetings with work.
awaitable<void> run_cycle(const SyncContext& c, WorkerState& state) {
    rt::RuntimeClock& clock = c.account.clock();
    const std::optional<std::string> user = c.account.user_id();
    if (!user) co_return;
    // Meetings on a back-off of their own are left out; those whose failure may have
    // been everyone's only while others have work.
    store::SyncCandidateQuery query{.skipped = state.backoffs.waiting(clock.now()),
                                    .summaries_after = state.summaries_after};
    auto candidates = co_await read_candidates(c, *user, query);
    if (candidates && all_unreadable(*candidates) && state.backoffs.any_yielding(clock.now())) {
        query.skipped = state.backoffs.waiting(clock.now(), false);
        candidates = co_await read_candidates(c, *user, query);
    }
    if (!candidates) {
        log::warn(kSyncTarget, "sync: cannot read the local queue", {{"error", log::Display{candidates.error().message()}}});
        co_return;
    }
    // A full list that ends in summary work: the next one starts its summary part after it.
    state.summaries_after.reset();
    if (candidates->size() >= kCandidatesPerCycle && !candidates->back().unreadable &&
        !candidates->back().has_upload_work()) {
        state.summaries_after = store::SyncCursor{candidates->back().started_at, candidates->back().id};
    }

    // Meetings whose last failure may have been everyone's go last: two of them that
    // fail in turns keep no other waiting.
    std::stable_partition(candidates->begin(), candidates->end(),
                          [&](const store::SyncCandidate& m) { return !state.backoffs.yields(m.id); });

    CycleState cycle{.poll_due = state.schedule.poll_due(clock.now())};
    for (const auto& meeting : *candidates) {
        if (meeting.unreadable) {
            // Its row stays as it is until a version that reads it: left out on a
            // back-off of its own, and said once.
            (void)state.backoffs.failed(meeting.id, clock.now());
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
        const std::uint32_t answered = cycle.answered;
        const std::optional<SyncStop> stop = co_await sync_meeting(c, state.memory, meeting, cycle);
        // Only a request that succeeded ends the meeting's back-off; a pass that sent
        // nothing (a poll not yet due, the cycle's batches spent) leaves it.
        if (cycle.answered > answered && !stop) state.backoffs.succeeded(meeting.id);
        if (!stop) continue;
        if (const auto* deleted = std::get_if<SyncStop::Deleted>(&stop->value)) {
            log::info(kSyncTarget, "sync: server refuses this meeting; no longer syncing it",
                      {{"meeting", std::string_view(meeting.id)}, {"stop", stop_name(*stop)}});
            state.refused.insert(meeting.id);
            const std::size_t dropped = co_await stop_syncing_meeting(c, meeting, state.unreadable_lines);
            // What the server will never have of this meeting, for tracing a partial copy.
            log::warn(kSyncTarget, "sync: the server refused the meeting; its unsent lines are dropped",
                      {{"meeting", std::string_view(meeting.id)},
                       {"request", std::string_view(deleted->request)},
                       {"status", 410},
                       {"lines", dropped}});
            continue;
        }
        if (const auto* skip = std::get_if<SyncStop::Skip>(&stop->value)) {
            // This meeting alone failed: it waits out a back-off of its own, the others go on.
            const rt::Duration wait = state.backoffs.failed(meeting.id, clock.now());
            log::warn(kSyncTarget, "sync: a request of this meeting failed; trying it again later",
                      {{"meeting", std::string_view(meeting.id)},
                       {"request", std::string_view(skip->request)},
                       {"status", log::Display{status_text(skip->status)}},
                       {"error", log::Display{skip->error}},
                       {"retry_in", log::Display{account::describe_duration(wait)}}});
            continue;
        }
        if (const auto* retry = std::get_if<SyncStop::Retry>(&stop->value)) {
            state.schedule.retry(clock.now(), retry->after);
        } else {
            // The server does not take the sign-in (401) while the account still holds
            // it: the worker backs off rather than asking again every few seconds.
            log::warn(kSyncTarget, "sync: the server refuses the sign-in; will retry",
                      {{"meeting", std::string_view(meeting.id)}});
            state.schedule.retry(clock.now(), std::nullopt);
        }
        // The worker backs off; so does this meeting, so that the next cycle goes on with
        // the others first (when the failure is everyone's, they fail as well). The other
        // meetings wait for a later cycle.
        (void)state.backoffs.yielded(meeting.id, clock.now(), clock.now() + state.schedule.delay(clock.now()));
        co_return;
    }
    state.schedule.completed(clock.now(), cycle.did_poll);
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

#pragma once

// When the sync worker runs its next cycle, and when each meeting is tried again after
// failures of its own. Pure rules over monotonic instants; the worker asks them and
// waits.
//
// The worker (SyncSchedule) waits the idle period between cycles, longer only after
// cycles in which nothing succeeded and the server refused every request (the worker
// judges which, sync_worker.hpp):
//
//   cycles in a row without a success   0    1     2     3      4+
//   wait                                5 s  10 s  30 s  120 s  600 s
//
// Any success in a cycle returns the wait to 5 s; a cycle without such a refusal
// leaves it as it was. The server's rate limit (its Retry-After to a 429) holds the worker: a
// longer hold wins over the wait and no wake-up shortens it. While backing off, a
// wake-up starts a cycle only when the last one started 30 s or more ago; otherwise it
// is used up and the full wait begins again.
//
//     SyncSchedule schedule;
//     auto delay = schedule.delay(now);                // wait this long, or for a wake-up
//     if (schedule.may_start(now, woken)) { schedule.started(now); ... }
//     schedule.ended(now, {.succeeded = true});        // how the cycle went
//
// Each meeting (MeetingSchedules) keeps its own next attempt and back-off: after its
// own failures in a row it is left out for
//
//   failures of the meeting in a row   1    2     3     4      5+
//   left out for                       5 s  10 s  30 s  120 s  600 s
//
// or until the end of a longer Retry-After that the server gave to its request. One
// success of the meeting's own forgets its failures; so does a restart (nothing of this
// is stored). A failure in a cycle in which no request succeeded may be the server's
// (it is down) rather than the meeting's: it spaces the meeting's attempts by the same
// table, counted on from the meeting's own failures, and the next success of any
// meeting tells which it was. When the server looked down meanwhile (some cycle saw
// several meetings fail and none succeed) such failures are forgotten, so that once
// the server answers again every meeting is tried at its own pace rather than after a
// back-off that the outage grew; a Retry-After to the meeting's request still holds
// it to its end. Otherwise (single meetings failing say nothing about the server) they
// become the meeting's own. A
// cycle takes the meetings without failures first, then the failed ones whose turn
// has come, the one that failed longest ago first:
//
//     MeetingSchedules meetings;
//     auto wait = meetings.failed("m1", now);          // 5 s
//     meetings.waiting(now + 1s);                      // {"m1"}: left out
//     meetings.due_failed(now + 5s);                   // {"m1"}: after the others
//     meetings.failed("m2", now, std::nullopt, false); // 5 s, in a cycle without a success
//     meetings.server_answered(now + 6s, true);        // the server was down: m2 is forgotten, m1 kept
//     meetings.succeeded("m1");

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qx/rt/runtime_clock.hpp"

namespace qx::sync {

// The wait after `failures` cycles in a row without a success.
[[nodiscard]] std::chrono::seconds backoff_delay(std::uint32_t failures);

// A wake-up this soon after the last cycle's start does not end a back-off.
inline constexpr std::chrono::seconds kWakeGuard{30};
// How often summaries of meetings that did not end recently are polled.
inline constexpr std::chrono::seconds kPollPeriod{600};

// How a cycle went, as the worker's schedule reads it.
struct CycleEnd {
    bool succeeded = false;  // some request of the cycle succeeded
    bool failed = false;     // the server refused every request (rate limit, application)
    bool complete = true;    // every meeting of the cycle had its pass (not cut short)
    bool did_poll = false;   // the cycle used the 600 s turn for polling old summaries
    // The server's rate limit: no cycle starts before this long after the cycle's end.
    std::optional<std::chrono::nanoseconds> hold;
};

class SyncSchedule {
public:
    // How long to wait from `now`: the back-off, or the rest of a longer hold.
    [[nodiscard]] rt::Duration delay(rt::Instant now) const;
    // Whether a wait that ended at `now` (by a wake-up or not) starts a cycle.
    [[nodiscard]] bool may_start(rt::Instant now, bool woken) const;
    // A cycle starts at `now`.
    void started(rt::Instant now) { last_cycle_ = now; }
    // Whether a cycle starting at `now` may poll old summaries.
    [[nodiscard]] bool poll_due(rt::Instant now) const;
    // A cycle ended at `now`: a success returns the wait to the idle period; a refusal
    // of every request without a success lengthens it; other cycles leave it. The poll turn
    // counts as used only when the cycle was complete.
    void ended(rt::Instant now, const CycleEnd& end);

    [[nodiscard]] std::uint32_t failures() const { return failures_; }

private:
    std::uint32_t failures_ = 0;              // cycles in a row without a success; saturates
    std::optional<rt::Instant> retry_at_;     // no cycle before this (the server's rate limit)
    std::optional<rt::Instant> last_cycle_;   // start of the last cycle
    std::optional<rt::Instant> last_poll_;    // end of the last cycle that used the poll turn
};

// The schedules of the meetings whose own requests failed (in memory only).
class MeetingSchedules {
public:
    // One of the meeting's requests failed at `now`; `after`: the server's Retry-After
    // to it. Returns how long the meeting is left out.
    // Without `own`, the request failed in a cycle in which nothing succeeded: the
    // failure spaces the meeting's attempts as one of its own, and the next success
    // (server_answered) tells whether it was.
    rt::Duration failed(const std::string& meeting_id, rt::Instant now,
                        std::optional<std::chrono::nanoseconds> after = std::nullopt, bool own = true);
    // One of the meeting's requests succeeded: it is on the idle schedule again.
    void succeeded(std::string_view meeting_id);
    // A request of some meeting succeeded at `now`, after cycles without a success.
    // With `was_down` (the server looked down in them), the failures that were not
    // counted as their meetings' own are forgotten: a meeting without failures of its
    // own is on the idle schedule again, the others on their own back-off; a Retry-After
    // that the server gave to a meeting's request still holds that meeting to its end.
    // Without it, they become their meetings' own, and every back-off goes on as it was.
    void server_answered(rt::Instant now, bool was_down);
    // The failed meetings `due` (due_failed) were asked for at their turn and `listed`
    // came back, the list cut at its row limit when `full`: those missing have no work
    // left (done elsewhere, or deleted), and their schedules are forgotten. The failed
    // ones come last in the list, in the order of `due`, so a full list speaks only for
    // those before the last one listed.
    void forget_missing(const std::vector<std::string>& due, const std::set<std::string, std::less<>>& listed,
                        bool full);
    // How many meetings have a schedule of their own.
    [[nodiscard]] std::size_t size() const { return entries_.size(); }
    // Every meeting is on the idle schedule again (a new sign-in: what the server
    // answered the old one says nothing about it).
    void forget_all() { entries_.clear(); }
    // Whether the meeting's last pass failed (no success of its own since).
    [[nodiscard]] bool has_failed(std::string_view meeting_id) const;
    // The failed meetings whose next attempt is after `now`: left out of the cycle.
    [[nodiscard]] std::vector<std::string> waiting(rt::Instant now) const;
    // The failed meetings whose turn has come at `now`, the one that failed longest ago
    // first: a cycle takes them after every meeting without failures.
    [[nodiscard]] std::vector<std::string> due_failed(rt::Instant now) const;

private:
    struct Entry {
        std::uint32_t failures = 0;  // its own, in a row; saturates
        std::uint32_t unsure = 0;    // after those, in cycles without a success; saturates
        rt::Instant next;            // left out before this
        rt::Instant own_next;        // the same by its own failures alone
        std::optional<rt::Instant> retry_at;  // the end of the server's last Retry-After to it
        std::uint64_t order = 0;     // when it last failed, as a running count
    };
    std::map<std::string, Entry, std::less<>> entries_;
    std::uint64_t failures_seen_ = 0;
};

}  // namespace qx::sync

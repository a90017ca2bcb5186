#pragma once

// When the sync worker runs its next cycle: the idle period, the back-off after
// failed cycles, the server's Retry-After, and the 600 s turn for polling summaries of
// meetings that ended long ago. Pure rules over monotonic instants; the worker asks
// them and waits.
//
//   failures in a row   0    1     2     3      4+
//   wait                5 s  10 s  30 s  120 s  600 s
//
// A Retry-After longer than the back-off wins and no wake-up shortens it. While
// backing off, a wake-up starts a cycle only when the last one started 30 s or more
// ago; otherwise it is used up and the full wait begins again.
//
//     SyncSchedule schedule;
//     auto delay = schedule.delay(now);                // wait this long, or for a wake-up
//     if (schedule.may_start(now, woken)) { schedule.started(now); ... }
//     schedule.retry(now, server_delay);               // a cycle cut short by a failure
//     schedule.completed(now, did_poll);               // a cycle that reached its end

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qx/rt/runtime_clock.hpp"

namespace qx::sync {

// The wait after `failures` failed cycles in a row.
[[nodiscard]] std::chrono::seconds backoff_delay(std::uint32_t failures);

// A wake-up this soon after the last cycle's start does not end a back-off.
inline constexpr std::chrono::seconds kWakeGuard{30};
// How often summaries of meetings that did not end recently are polled.
inline constexpr std::chrono::seconds kPollPeriod{600};

class SyncSchedule {
public:
    // How long to wait from `now`: the back-off, or the rest of a longer Retry-After.
    [[nodiscard]] rt::Duration delay(rt::Instant now) const;
    // Whether a wait that ended at `now` (by a wake-up or not) starts a cycle.
    [[nodiscard]] bool may_start(rt::Instant now, bool woken) const;
    // A cycle starts at `now`.
    void started(rt::Instant now) { last_cycle_ = now; }
    // Whether a cycle starting at `now` may poll old summaries.
    [[nodiscard]] bool poll_due(rt::Instant now) const;
    // A cycle ended early with a failure that may pass; `after`: the server's Retry-After.
    void retry(rt::Instant now, std::optional<std::chrono::nanoseconds> after);
    // A cycle reached its end; `did_poll`: it used the poll turn.
    void completed(rt::Instant now, bool did_poll);

    [[nodiscard]] std::uint32_t failures() const { return failures_; }

private:
    std::uint32_t failures_ = 0;              // cycles in a row cut short by Retry; saturates
    std::optional<rt::Instant> retry_at_;     // no cycle before this (server's Retry-After)
    std::optional<rt::Instant> last_cycle_;   // start of the last cycle
    std::optional<rt::Instant> last_poll_;    // end of the last cycle that used the poll turn
};

// Meetings whose requests failed, each left out of the cycles for a back-off of its
// own while the others go on:
//
//   failures of the meeting in a row   1    2     3     4      5+
//   left out for                       5 s  10 s  30 s  120 s  600 s
//
// A failure of the meeting alone (SyncStop::Skip) counts from its time. A failure that
// may be every meeting's (SyncStop::Retry or SignedOut, after which the whole worker
// backs off)
// counts from the start of the next cycle, so that the meeting sits that cycle out and
// the others go first; such a meeting only yields to others: a cycle that has nothing
// else to do takes it all the same, so that a lone meeting keeps the worker's own
// back-off; and until one of its requests succeeds it goes after the meetings that did
// not fail so, so that two of them failing in turns keep no third one waiting. Only a
// success of one of the meeting's requests forgets its failures; so does a restart
// (nothing of this is stored).
//
//     MeetingBackoffs backoffs;
//     auto wait = backoffs.failed("m1", now);              // 5 s
//     auto skipped = backoffs.waiting(now + 1s);           // {"m1"}
//     backoffs.yielded("m2", now, now + 10s);              // left out until now + 15 s
//     auto alone = backoffs.waiting(now + 1s, false);      // {"m1"}: m2 goes if nothing else does
//     backoffs.succeeded("m1");
class MeetingBackoffs {
public:
    // The meeting failed on its own at `now`; returns how long it is left out.
    rt::Duration failed(const std::string& meeting_id, rt::Instant now);
    // The meeting failed with a failure that may pass for every meeting at `now`; the
    // next cycle starts at `next_cycle`. Returns how long it is left out.
    rt::Duration yielded(const std::string& meeting_id, rt::Instant now, rt::Instant next_cycle);
    // One of the meeting's requests succeeded.
    void succeeded(std::string_view meeting_id);
    // The meetings still left out at `now`; without `yielding`, only those left out even
    // when nothing else has work.
    [[nodiscard]] std::vector<std::string> waiting(rt::Instant now, bool yielding = true) const;
    // Whether the meeting's last failure may have been everyone's (it goes after the
    // others until one of its requests succeeds).
    [[nodiscard]] bool yields(std::string_view meeting_id) const;
    // Whether a meeting that only yields to others is left out at `now`.
    [[nodiscard]] bool any_yielding(rt::Instant now) const;

private:
    struct Entry {
        std::uint32_t failures = 0;  // in a row; saturates
        rt::Instant until;           // left out before this
        bool yields = false;         // the last failure may pass for every meeting
    };
    // Counts a failure and returns the meeting's own wait.
    rt::Duration count_failure(Entry& e);
    std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace qx::sync

/*
 * Decides when the next sync cycle may start and when each failed meeting may be tried again.
 * SyncSchedule paces whole cycles: ended() records the outcome, from which delay() and may_start()
 * work out the wait. MeetingSchedules keeps an entry per failing meeting, which failed() creates
 * and a success removes; waiting() and due_failed() split those entries by time. Both take their
 * steps from one back-off table, and the caller passes in the current time.
 */
#include "qx/sync/sync_schedule.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace qx::sync {

// Zero failures give the idle pace of 5 s, and any count from 4 up stays at 600 s.
std::chrono::seconds backoff_delay(std::uint32_t failures) {
    static constexpr std::array<std::chrono::seconds, 5> kTable = {
        std::chrono::seconds(5), std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::seconds(120),
        std::chrono::seconds(600)};
    return kTable[failures < kTable.size() ? failures : kTable.size() - 1];
}

// The longer of the back-off and what is left of the server's hold: with one failure (10 s) and 40
// s of hold left, the wait is 40 s.
rt::Duration SyncSchedule::delay(rt::Instant now) const {
    rt::Duration wait = backoff_delay(failures_);
    if (retry_at_) {
        const rt::Duration remaining = *retry_at_ > now ? *retry_at_ - now : rt::Duration::zero();
        if (remaining > wait) wait = remaining;
    }
    return wait;
}

bool SyncSchedule::may_start(rt::Instant now, bool woken) const {
    if (retry_at_ && now < *retry_at_) return false;
    // After a failure, a wake-up soon after the last cycle does not start another; a wait that ran
    // out by timer is not held to this.
    if (woken && failures_ > 0 && last_cycle_ && now - *last_cycle_ < kWakeGuard) return false;
    return true;
}

bool SyncSchedule::poll_due(rt::Instant now) const { return !last_poll_ || now - *last_poll_ >= kPollPeriod; }

// A cycle that neither succeeded nor failed leaves the count alone, while the hold is replaced or
// cleared every time.
void SyncSchedule::ended(rt::Instant now, const CycleEnd& end) {
    if (end.succeeded) {
        failures_ = 0;
    } else if (end.failed && failures_ < std::numeric_limits<std::uint32_t>::max()) {
        ++failures_;
    }
    if (end.hold) {
        retry_at_ = now + std::chrono::duration_cast<rt::Duration>(*end.hold);
    } else {
        retry_at_.reset();
    }
    // A cycle cut short leaves the poll due, so the next one polls again.
    if (end.complete && end.did_poll) last_poll_ = now;
}

// Counts a failure either as the meeting's own or as unsure, which server_answered() later
// settles. Both count towards the wait: 2 own and 1 unsure make 3 in a row, so 30 s.
rt::Duration MeetingSchedules::failed(const std::string& meeting_id, rt::Instant now,
                                      std::optional<std::chrono::nanoseconds> after, bool own) {
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    Entry& e = entries_[meeting_id];
    if (own) {
        if (e.failures < kMax) ++e.failures;
        e.unsure = 0;
    } else if (e.unsure < kMax) {
        ++e.unsure;
    }
    // The server's Retry-After to this meeting's request holds whatever else is forgotten.
    if (after) e.retry_at = now + std::chrono::duration_cast<rt::Duration>(*after);
    // The cycle table without its idle entry: 5 s after the first failure, then 10 s, ...
    const std::uint32_t in_a_row = e.failures > kMax - e.unsure ? kMax : e.failures + e.unsure;
    // One of the two counters was just raised or is at its maximum, so the sum is at least 1 and
    // the subtraction cannot wrap.
    rt::Duration wait = backoff_delay(in_a_row - 1);
    if (after) wait = std::max(wait, std::chrono::duration_cast<rt::Duration>(*after));
    e.next = now + wait;
    // Unsure failures leave this time alone, so it can be restored if they are forgotten.
    if (own) e.own_next = e.next;
    e.order = ++failures_seen_;
    return wait;
}

void MeetingSchedules::succeeded(std::string_view meeting_id) {
    if (auto it = entries_.find(meeting_id); it != entries_.end()) entries_.erase(it);
}

void MeetingSchedules::server_answered(rt::Instant now, bool was_down) {
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    for (auto it = entries_.begin(); it != entries_.end();) {
        Entry& e = it->second;
        if (e.unsure == 0) {
            ++it;
            continue;
        }
        if (!was_down) {
            // The server was up: those failures were the meeting's own, and its back-off
            // goes on as it was.
            e.failures = e.failures > kMax - e.unsure ? kMax : e.failures + e.unsure;
            e.unsure = 0;
            e.own_next = e.next;
            ++it;
            continue;
        }
        // Only the failures the outage added are forgotten: the next attempt comes
        // forward to where the meeting's own failures put it, never before the end of
        // the server's Retry-After to it.
        e.unsure = 0;
        const bool held = e.retry_at && *e.retry_at > now;
        if (e.failures == 0 && !held) {
            it = entries_.erase(it);
            continue;
        }
        rt::Instant next = e.failures > 0 ? e.own_next : now;
        if (held) next = std::max(next, *e.retry_at);
        // The minimum means this can only bring the attempt forward, never put it off.
        e.next = std::min(e.next, next);
        ++it;
    }
}

// Drops due meetings that the list shows to have no work. A full list may have been cut off, so it
// speaks only for entries before the last one it contains: with a, b, c, d due and a, c listed, b
// is dropped and d stays.
void MeetingSchedules::forget_missing(const std::vector<std::string>& due,
                                      const std::set<std::string, std::less<>>& listed, bool full) {
    std::size_t known = due.size();  // the entries of `due` the list speaks for
    if (full) {
        known = 0;
        for (std::size_t i = 0; i < due.size(); ++i) {
            if (listed.contains(due[i])) known = i;
        }
    }
    for (std::size_t i = 0; i < known; ++i) {
        if (!listed.contains(due[i])) succeeded(due[i]);
    }
}

bool MeetingSchedules::has_failed(std::string_view meeting_id) const { return entries_.contains(meeting_id); }

std::vector<std::string> MeetingSchedules::waiting(rt::Instant now) const {
    std::vector<std::string> out;
    for (const auto& [id, e] : entries_) {
        if (now < e.next) out.push_back(id);
    }
    return out;
}

std::vector<std::string> MeetingSchedules::due_failed(rt::Instant now) const {
    std::vector<std::pair<std::uint64_t, std::string>> due;
    for (const auto& [id, e] : entries_) {
        if (now >= e.next) due.emplace_back(e.order, id);
    }
    // Sorts by the failure counter, so the meeting whose latest failure is oldest comes first.
    std::sort(due.begin(), due.end());
    std::vector<std::string> out;
    out.reserve(due.size());
    for (auto& [order, id] : due) out.push_back(std::move(id));
    return out;
}

}  // namespace qx::sync

#include "qx/sync/sync_schedule.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace qx::sync {

std::chrono::seconds backoff_delay(std::uint32_t failures) {
    static constexpr std::array<std::chrono::seconds, 5> kTable = {
        std::chrono::seconds(5), std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::seconds(120),
        std::chrono::seconds(600)};
    return kTable[failures < kTable.size() ? failures : kTable.size() - 1];
}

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
    if (woken && failures_ > 0 && last_cycle_ && now - *last_cycle_ < kWakeGuard) return false;
    return true;
}

bool SyncSchedule::poll_due(rt::Instant now) const { return !last_poll_ || now - *last_poll_ >= kPollPeriod; }

void SyncSchedule::retry(rt::Instant now, std::optional<std::chrono::nanoseconds> after) {
    if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
    if (after) {
        retry_at_ = now + std::chrono::duration_cast<rt::Duration>(*after);
    } else {
        retry_at_.reset();
    }
}

void SyncSchedule::completed(rt::Instant now, bool did_poll) {
    if (did_poll) last_poll_ = now;
    failures_ = 0;
    retry_at_.reset();
}

rt::Duration MeetingBackoffs::count_failure(Entry& e) {
    if (e.failures < std::numeric_limits<std::uint32_t>::max()) ++e.failures;
    // The cycle table without its idle entry: 5 s after the first failure, then 10 s, ...
    return backoff_delay(e.failures - 1);
}

rt::Duration MeetingBackoffs::failed(const std::string& meeting_id, rt::Instant now) {
    Entry& e = entries_[meeting_id];
    const rt::Duration wait = count_failure(e);
    e.until = now + wait;
    e.yields = false;
    return wait;
}

rt::Duration MeetingBackoffs::yielded(const std::string& meeting_id, rt::Instant now, rt::Instant next_cycle) {
    Entry& e = entries_[meeting_id];
    e.until = std::max(now, next_cycle) + count_failure(e);
    e.yields = true;
    return e.until - now;
}

void MeetingBackoffs::succeeded(std::string_view meeting_id) {
    if (auto it = entries_.find(meeting_id); it != entries_.end()) entries_.erase(it);
}

std::vector<std::string> MeetingBackoffs::waiting(rt::Instant now, bool yielding) const {
    std::vector<std::string> out;
    for (const auto& [id, e] : entries_) {
        if (now < e.until && (yielding || !e.yields)) out.push_back(id);
    }
    return out;
}

bool MeetingBackoffs::yields(std::string_view meeting_id) const {
    const auto it = entries_.find(meeting_id);
    return it != entries_.end() && it->second.yields;
}

bool MeetingBackoffs::any_yielding(rt::Instant now) const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const auto& entry) { return entry.second.yields && now < entry.second.until; });
}

}  // namespace qx::sync

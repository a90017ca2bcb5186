#include "fake_driver.hpp"

#include <algorithm>

#include "qx/realtime_priority.hpp"
#include "qx/thread_name.hpp"

namespace qx::audio::detail {

FakeDriver::FakeDriver(std::chrono::nanoseconds period)
    : period_(std::chrono::duration_cast<Clock::duration>(period)) {}

FakeDriver::~FakeDriver() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::uint64_t FakeDriver::add(std::shared_ptr<FakeJob> job) {
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        if (!thread_.joinable()) {
            epoch_ = now;
            thread_ = std::thread([this] { run(); });  // may throw std::system_error
        }
        ticket = next_ticket_++;
        entries_.push_back(Entry{ticket, std::move(job), now});
    }
    wake_.notify_all();
    return ticket;
}

void FakeDriver::remove(std::uint64_t ticket) {
    std::shared_ptr<FakeJob> job;
    {
        std::unique_lock lock(mutex_);
        const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.ticket == ticket; });
        if (it == entries_.end()) return;
        job = std::move(it->job);
        entries_.erase(it);
        // A block of this job may be running; a job removed from its own block cannot wait.
        if (std::this_thread::get_id() != thread_.get_id()) {
            finished_.wait(lock, [&] { return running_ != ticket; });
        }
    }
    job->release();
}

FakeDriver::Clock::time_point FakeDriver::grid_after(Clock::time_point t) const {
    return epoch_ + ((t - epoch_) / period_ + 1) * period_;
}

void FakeDriver::run() {
    set_current_thread_name("qx-fake-audio");
    // As a device's I/O thread runs: ahead of the machine's normal threads where the
    // system permits, so that a busy machine does not make it miss blocks.
    (void)raise_to_realtime_priority("fake audio");
    std::vector<std::uint64_t> due_now;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (entries_.empty()) {
            wake_.wait(lock);
            continue;
        }
        const auto now = Clock::now();
        const auto earliest =
            std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.due < b.due; })
                ->due;
        if (earliest > now) {
            wake_.wait_until(lock, earliest);
            continue;
        }
        // Every due job moves one block, in the order the jobs came.
        due_now.clear();
        for (const Entry& e : entries_) {
            if (e.due <= now) due_now.push_back(e.ticket);
        }
        for (const std::uint64_t ticket : due_now) {
            auto find = [&] {
                return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.ticket == ticket; });
            };
            auto it = find();
            if (it == entries_.end() || stopping_) continue;  // removed meanwhile
            // `remove` waits for this block before it lets go of the job.
            FakeJob* job = it->job.get();
            const Clock::time_point due = it->due;
            running_ = ticket;
            lock.unlock();
            job->step(due);
            lock.lock();
            running_ = 0;
            finished_.notify_all();
            it = find();
            if (it == entries_.end()) continue;
            const Clock::time_point next = grid_after(now);  // the next instant of the grid
            // The instants between this block's and the next are dropped, and counted.
            const auto missed = (next - it->due) / period_ - 1;
            if (missed > 0) {
                missed_.fetch_add(static_cast<std::uint64_t>(missed), std::memory_order_relaxed);
                it->job->missed(static_cast<std::uint64_t>(missed));
            }
            it->due = next;
        }
    }
}

}  // namespace qx::audio::detail

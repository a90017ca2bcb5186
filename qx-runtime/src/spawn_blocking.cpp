/*
 * Keeps a process-wide registry of blocking jobs and lets the process end in spite of them.
 * RunningJob and QueuedJob enter the registry when constructed and leave it when destroyed;
 * end_blocking_work() waits on it until the jobs left are all abandonable or its bound has passed.
 * A fixed pool of threads runs the jobs, and BlockingQueue lays a strand over that pool, so its
 * own jobs run one at a time and in order.
 */
#include "qx/rt/spawn_blocking.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "qx/log.hpp"
#include "qx/rt/blocking_exit.hpp"
#include "qx/thread_name.hpp"
#include "spawn_support.hpp"

namespace qx::rt {

namespace {

// One job running now: when it began, and whether the process may end without it.
struct JobEntry {
    std::chrono::steady_clock::time_point began;
    bool abandonable = false;
};

// The jobs running now on any blocking pool, by id.
struct RunningJobs {
    std::mutex mutex;
    std::condition_variable ended;               // a job ended (or was marked abandonable)
    std::map<std::uint64_t, JobEntry> jobs;      // guarded by mutex
    std::uint64_t next_id = 0;                   // guarded by mutex
};

// The job this thread runs now, if any.
thread_local std::optional<std::uint64_t> current_job;

// Never destroyed: jobs still running while the process ends use it.
RunningJobs& running_jobs() {
    static RunningJobs* jobs = new RunningJobs;
    return *jobs;
}

}  // namespace

RunningBlockingWork running_blocking_work() {
    RunningJobs& jobs = running_jobs();
    std::lock_guard lock(jobs.mutex);
    RunningBlockingWork work{.jobs = jobs.jobs.size()};
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [id, job] : jobs.jobs) {
        work.longest = std::max(work.longest, std::chrono::duration_cast<std::chrono::milliseconds>(now - job.began));
    }
    return work;
}

AbandonAtExit::AbandonAtExit() {
    // Outside a job there is no entry to mark, and the constructor does nothing.
    if (!current_job) return;
    RunningJobs& jobs = running_jobs();
    {
        std::lock_guard lock(jobs.mutex);
        if (auto it = jobs.jobs.find(*current_job); it != jobs.jobs.end()) it->second.abandonable = true;
    }
    // A mark can satisfy the wait in end_blocking_work() just as the end of a job can.
    jobs.ended.notify_all();
}

// A zero bound still checks the jobs, but does not wait for them.
int end_blocking_work(int code) { return end_blocking_work(code, std::chrono::milliseconds(0)); }

int end_blocking_work(int code, std::chrono::milliseconds bound) {
    RunningJobs& jobs = running_jobs();
    {
        std::unique_lock lock(jobs.mutex);
        (void)jobs.ended.wait_for(lock, bound, [&] {
            // True for an empty map too, so with no jobs the wait ends at once.
            return std::ranges::all_of(jobs.jobs, [](const auto& entry) { return entry.second.abandonable; });
        });
    }
    // Abandonable jobs still count here: they end the wait early, but the process must then leave
    // through _Exit below.
    const RunningBlockingWork left = running_blocking_work();
    if (left.jobs == 0) return code;
    log::warn("qx_runtime::blocking", "exiting without waiting for blocking work",
              {{"jobs", left.jobs}, {"longest_ms", static_cast<std::int64_t>(left.longest.count())}});
    // _Exit runs no static destructors, so it never reaches the pool's join(), which would wait
    // for the running job. It need not flush stdio either, hence the flush by hand.
    std::fflush(nullptr);
    std::_Exit(code);
}

namespace detail {

namespace {

std::uint64_t enter_job() {
    RunningJobs& jobs = running_jobs();
    std::lock_guard lock(jobs.mutex);
    const std::uint64_t id = jobs.next_id++;
    jobs.jobs.emplace(id, JobEntry{.began = std::chrono::steady_clock::now()});
    return id;
}

void leave_job(std::uint64_t id) {
    RunningJobs& jobs = running_jobs();
    {
        std::lock_guard lock(jobs.mutex);
        jobs.jobs.erase(id);
    }
    jobs.ended.notify_all();
}

}  // namespace

RunningJob::RunningJob() : id_(enter_job()) { current_job = id_; }

RunningJob::~RunningJob() {
    // Cleared before the entry goes, so the thread never names a job that has left the registry.
    current_job.reset();
    leave_job(id_);
}

// Built on the posting thread, so current_job is left alone here and set by run() on the thread
// that does the work.
QueuedJob::QueuedJob() : id_(enter_job()) {}

QueuedJob::~QueuedJob() { leave_job(id_); }

void QueuedJob::run(const std::function<void()>& job) {
    current_job = id_;
    // An exception that got out would leave ioc_.run() and terminate the process from the pool
    // thread.
    try {
        job();
    } catch (...) {
        log::warn("qx_runtime::blocking", "blocking job failed", {{"error", log::Display{current_exception_text()}}});
    }
    current_job.reset();
}

std::string exception_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

std::string current_exception_text() { return exception_text(std::current_exception()); }

}  // namespace detail

namespace {

// Plain named threads running one io_context, kept for the life of the process.
class BlockingPool {
public:
    // The work guard keeps run() from returning while no job is queued.
    BlockingPool() : work_(ioc_.get_executor()) {
        // 2 cores give 8 threads, 16 give 32; hardware_concurrency() may return 0, which gives 8.
        const unsigned n = std::max(8u, 2 * std::thread::hardware_concurrency());
        threads_.reserve(n);
        for (unsigned i = 0; i < n; ++i) {
            threads_.emplace_back([this] {
                qx::set_current_thread_name("qx-blocking");
                ioc_.run();
            });
        }
    }
    ~BlockingPool() {
        work_.reset();
        // Jobs not yet started are dropped; one under way is waited for by the joins.
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }
    boost::asio::any_io_executor executor() { return ioc_.get_executor(); }

private:
    // Declared first: the guard is built from its executor, and the threads run it.
    boost::asio::io_context ioc_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace

boost::asio::any_io_executor blocking_pool() {
    static BlockingPool pool;
    return pool.executor();
}

BlockingQueue::BlockingQueue() : strand_(boost::asio::make_strand(blocking_pool())) {}

void BlockingQueue::post(std::function<void()> job) {
    // Counted from now, not from when a pool thread takes it up.
    auto queued = std::make_shared<detail::QueuedJob>();
    // The handler owns the registry entry, so the entry goes with the handler even if the job
    // never ran.
    boost::asio::post(strand_, [queued = std::move(queued), job = std::move(job)] { queued->run(job); });
}

boost::asio::awaitable<void> BlockingQueue::drained() {
    // An empty job behind the others: it runs once they have.
    (void)co_await spawn_blocking_to_end_on(strand_, [] {});
}

}  // namespace qx::rt

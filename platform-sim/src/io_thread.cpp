/*
 * Hands a caller's job to one lazily started thread and blocks the caller until it finishes.
 * Callers and worker share one mutex and condition variable, so each wake-up goes to all of them
 * and each rechecks its own flag.
 */
#include "io_thread.hpp"

#include <pthread.h>

#include "qx/realtime_priority.hpp"

namespace simplat::detail {

namespace {
thread_local bool t_io_thread = false;
}

IoThread::~IoThread() { stop(); }

bool IoThread::current() { return t_io_thread; }

// A job must not call run() itself: it would wait for busy_, which clears only after that job
// returns. After stop(), jobs are dropped silently.
void IoThread::run(const std::function<void()>& job) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return !busy_; });
    if (stop_) {
        return;
    }
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { loop(); });
    }
    busy_ = true;
    // Storing only a pointer works because the caller stays here until done_ is set.
    job_ = &job;
    done_ = false;
    error_ = nullptr;
    cv_.notify_all();
    cv_.wait(lock, [this] { return done_; });
    busy_ = false;
    cv_.notify_all();
    if (error_) {
        std::rethrow_exception(std::exchange(error_, nullptr));
    }
}

void IoThread::stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        cv_.notify_all();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

void IoThread::loop() {
    t_io_thread = true;
    pthread_setname_np(pthread_self(), "simplat io");
    if (realtime_priority_) {
        (void)qx::raise_to_realtime_priority("simulated I/O");
    }
    std::unique_lock lock(mutex_);
    for (;;) {
        cv_.wait(lock, [this] { return stop_ || job_ != nullptr; });
        // A posted job wins over stop_, so its caller is not left waiting.
        if (job_ == nullptr) {
            return;
        }
        const std::function<void()>* job = std::exchange(job_, nullptr);
        lock.unlock();
        std::exception_ptr error;
        try {
            (*job)();
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        error_ = error;
        done_ = true;
        cv_.notify_all();
    }
}

}  // namespace simplat::detail

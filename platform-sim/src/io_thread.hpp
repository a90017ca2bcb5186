#pragma once

// The world's I/O thread: runs one job at a time for the caller, who waits for it, so that
// I/O procedures run on a thread of their own while the cycles keep their time order.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <exception>

namespace simplat::detail {

class IoThread {
public:
    IoThread() = default;
    // With `realtime_priority`, the thread asks for SCHED_FIFO when it starts.
    explicit IoThread(bool realtime_priority) : realtime_priority_(realtime_priority) {}
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;
    ~IoThread();

    // Runs `job` on the I/O thread (started on first use) and returns when it is done;
    // an exception of the job is rethrown here. Callers from several threads take turns.
    void run(const std::function<void()>& job);
    void stop();
    // True on the I/O thread.
    static bool current();

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable cv_;
    const std::function<void()>* job_ = nullptr;  // guarded by mutex_
    std::exception_ptr error_;                    // guarded by mutex_
    bool done_ = false;                           // guarded by mutex_
    bool busy_ = false;                           // a caller's job is in hand; guarded by mutex_
    bool stop_ = false;                           // guarded by mutex_
    std::thread thread_;
    const bool realtime_priority_ = false;
};

}  // namespace simplat::detail

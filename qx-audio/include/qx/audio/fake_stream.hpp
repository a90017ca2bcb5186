#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qx/audio/audio_stream.hpp"

namespace qx::audio {

// One part of a stream's work that runs elsewhere (on the fake backend's stream thread).
class FakeStreamWorker {
public:
    virtual ~FakeStreamWorker() = default;
    // Ends the work: once it returns, the sink or source is no longer touched. Called
    // once.
    virtual void end() noexcept = 0;
};

// The fake backend's stream: its workers (a capture, a render, or both) share a running
// flag. `stop` (and destruction) clears the flag and ends the workers, so it returns
// within one block's work; after it they no longer touch their sink or source. A stream
// made of plain threads (for tests) joins them instead.
class FakeStream final : public AudioStream {
public:
    FakeStream(std::shared_ptr<std::atomic<bool>> running, std::vector<std::thread> threads);
    FakeStream(std::shared_ptr<std::atomic<bool>> running, std::vector<std::unique_ptr<FakeStreamWorker>> workers);
    ~FakeStream() override;

    // "FakeStream { running: true, threads: [JoinHandle { .. }] }".
    [[nodiscard]] std::string debug() const override;
    // Clears `running` and ends every worker (joins every thread), in order; always
    // succeeds, at once the second time.
    std::expected<void, AudioError> stop() override;
    [[nodiscard]] bool is_running() const override;

    // The workers (threads) not yet ended.
    [[nodiscard]] std::size_t thread_count() const noexcept { return threads_.size() + workers_.size(); }

private:
    std::shared_ptr<std::atomic<bool>> running_;                // true from creation until stop
    std::vector<std::thread> threads_;                          // owner's thread only
    std::vector<std::unique_ptr<FakeStreamWorker>> workers_;    // owner's thread only
};

}  // namespace qx::audio

#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qx/audio/audio_stream.hpp"

namespace qx::audio {

// The fake backend's stream: one or two plain threads that share a running flag.
// `stop` (and destruction) clears the flag and joins the threads, so it returns within
// one period plus one block's work; after it the threads no longer touch their sink or
// source.
class FakeStream final : public AudioStream {
public:
    FakeStream(std::shared_ptr<std::atomic<bool>> running, std::vector<std::thread> threads);
    ~FakeStream() override;

    // "FakeStream { running: true, threads: [JoinHandle { .. }] }".
    [[nodiscard]] std::string debug() const override;
    // Clears `running` and joins every thread, in order; always succeeds, at once the
    // second time.
    std::expected<void, AudioError> stop() override;
    [[nodiscard]] bool is_running() const override;

    // The threads not yet joined.
    [[nodiscard]] std::size_t thread_count() const noexcept { return threads_.size(); }

private:
    std::shared_ptr<std::atomic<bool>> running_;  // true from creation until stop
    std::vector<std::thread> threads_;            // owner's thread only
};

}  // namespace qx::audio

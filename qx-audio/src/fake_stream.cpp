/*
 * Keeps a fake stream's threads or workers beside a shared running flag; stopping, whether asked
 * for or by destruction, lowers the flag, joins the threads, then ends the workers.
 */
#include "qx/audio/fake_stream.hpp"

namespace qx::audio {

FakeStream::FakeStream(std::shared_ptr<std::atomic<bool>> running, std::vector<std::thread> threads)
    : running_(std::move(running)), threads_(std::move(threads)) {}

FakeStream::FakeStream(std::shared_ptr<std::atomic<bool>> running,
                       std::vector<std::unique_ptr<FakeStreamWorker>> workers)
    : running_(std::move(running)), workers_(std::move(workers)) {}

FakeStream::~FakeStream() { (void)stop(); }

std::string FakeStream::debug() const {
    std::string out = "FakeStream { running: ";
    out += running_->load() ? "true" : "false";
    out += ", threads: [";
    for (std::size_t i = 0; i < thread_count(); ++i) out += i == 0 ? "JoinHandle { .. }" : ", JoinHandle { .. }";
    out += "] }";
    return out;
}

std::expected<void, AudioError> FakeStream::stop() {
    running_->store(false);
    // Taking the list leaves the member empty, so a repeated stop, such as the destructor's after
    // an explicit one, has nothing to join.
    auto threads = std::move(threads_);
    threads_.clear();
    for (auto& t : threads) {
        if (t.joinable()) t.join();
    }
    auto workers = std::move(workers_);
    workers_.clear();
    // The workers are destroyed when this local list goes out of scope, after every end() has
    // returned.
    for (auto& w : workers) w->end();
    return {};
}

bool FakeStream::is_running() const { return running_->load(); }

}  // namespace qx::audio

#pragma once

// Buffers handed back for reuse: a producer that sends a buffer away on every tick (a
// stream's audio chunks) takes one that a consumer gave back earlier, with its capacity,
// instead of a new one from the heap. Any thread may take or give back; the pool keeps
// at most `keep` buffers (its own room is reserved up front, so neither call allocates)
// and frees the rest.
//
//     auto pool = std::make_shared<rt::BufferPool<float>>();
//     std::vector<float> block = pool->take();          // empty, maybe with capacity
//     block.assign(samples.begin(), samples.end());     // no allocation once it fits
//     ...                                               // on the consumer's side:
//     pool->give_back(std::move(block));

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace qx::rt {

template <class T>
class BufferPool {
public:
    static constexpr std::size_t kDefaultKeep = 16;

    explicit BufferPool(std::size_t keep = kDefaultKeep) : keep_(keep) { buffers_.reserve(keep); }
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // An empty buffer: the one given back last, or a new one without capacity.
    [[nodiscard]] std::vector<T> take() {
        std::vector<T> out;
        std::lock_guard lock(mutex_);
        if (!buffers_.empty()) {
            out = std::move(buffers_.back());
            buffers_.pop_back();
        }
        return out;
    }

    // Keeps `buffer` (emptied) for a later `take`, unless it has no capacity or the pool
    // is full; it is freed then, outside the lock.
    void give_back(std::vector<T>&& buffer) {
        if (buffer.capacity() == 0) return;
        buffer.clear();
        std::vector<T> freed;
        std::lock_guard lock(mutex_);
        if (buffers_.size() < keep_) {
            buffers_.push_back(std::move(buffer));
        } else {
            freed = std::move(buffer);
        }
    }

    // Buffers kept now.
    [[nodiscard]] std::size_t kept() const {
        std::lock_guard lock(mutex_);
        return buffers_.size();
    }

private:
    const std::size_t keep_;
    mutable std::mutex mutex_;
    std::vector<std::vector<T>> buffers_;  // guarded by mutex_; room for keep_ reserved
};

}  // namespace qx::rt

#pragma once

// The queue inside an Mpsc: first in, first out, over one circular array that doubles
// when it is full and never shrinks. Unlike std::deque, which takes a new block from the
// heap every few pushes and frees one every few pops, a queue that stays within the
// room it once had pushes and pops without allocating, so a steady flow of values (a
// stream's audio chunks) costs no heap traffic.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace qx::rt::detail {

template <class T>
class RingQueue {
public:
    RingQueue() = default;
    RingQueue(RingQueue&& o) noexcept { swap(o); }
    RingQueue& operator=(RingQueue&& o) noexcept {
        RingQueue(std::move(o)).swap(*this);
        return *this;
    }
    RingQueue(const RingQueue&) = delete;
    RingQueue& operator=(const RingQueue&) = delete;
    ~RingQueue() = default;

    [[nodiscard]] bool empty() const { return size_ == 0; }
    [[nodiscard]] std::size_t size() const { return size_; }

    void push_back(T value) {
        if (size_ == room_) grow();
        slots_[(head_ + size_) % room_].emplace(std::move(value));
        ++size_;
    }
    [[nodiscard]] T& front() { return *slots_[head_]; }
    void pop_front() {
        slots_[head_].reset();
        head_ = (head_ + 1) % room_;
        --size_;
    }
    void swap(RingQueue& o) noexcept {
        std::swap(slots_, o.slots_);
        std::swap(room_, o.room_);
        std::swap(head_, o.head_);
        std::swap(size_, o.size_);
    }

private:
    void grow() {
        const std::size_t room = room_ == 0 ? 8 : room_ * 2;
        auto slots = std::make_unique<std::optional<T>[]>(room);
        for (std::size_t i = 0; i < size_; ++i) {
            slots[i].emplace(std::move(*slots_[(head_ + i) % room_]));
            slots_[(head_ + i) % room_].reset();
        }
        slots_ = std::move(slots);
        room_ = room;
        head_ = 0;
    }

    std::unique_ptr<std::optional<T>[]> slots_;
    std::size_t room_ = 0;  // slots
    std::size_t head_ = 0;  // index of the oldest value
    std::size_t size_ = 0;  // values queued
};

}  // namespace qx::rt::detail

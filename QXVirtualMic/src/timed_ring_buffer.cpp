#include "timed_ring_buffer.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace qx::vmic {
namespace {

bool InRange(std::int64_t t) {
  return t >= -TimedRingBuffer::kMaxSampleTime && t <= TimedRingBuffer::kMaxSampleTime;
}

}  // namespace

TimedRingBuffer::TimedRingBuffer(std::uint32_t capacity)
    : capacity_(capacity), mask_(std::uint64_t{capacity} - 1), samples_(new std::atomic<float>[capacity]()) {
  if (!std::has_single_bit(capacity)) {
    throw std::invalid_argument("ring capacity must be a power of two");
  }
}

void TimedRingBuffer::Write(std::int64_t start, const float* source, std::uint32_t n) {
  if (source == nullptr || n == 0 || !InRange(start)) {
    return;
  }
  const std::int64_t capacity = capacity_;
  const std::int64_t new_end = start + n;

  // Announce the new high-water mark before any slot changes. This thread is the only
  // writer of both marks, so its own loads need no ordering.
  const std::int64_t high_water = high_water_.load(std::memory_order_relaxed);
  high_water_.store(std::max(high_water, new_end), std::memory_order_relaxed);
  // A write that starts before the write end may store, into the slots a reader copies,
  // samples for times a lap or more earlier than the ones it copies them for, which the
  // high-water mark cannot show: it says so (an odd count) until its new end is out.
  const std::int64_t write_end = write_end_.load(std::memory_order_relaxed);
  const bool backward = write_end != kNeverWritten && start < write_end;
  const std::uint64_t backward_writes = backward_writes_.load(std::memory_order_relaxed);
  if (backward) {
    backward_writes_.store(backward_writes + 1, std::memory_order_relaxed);
  }
  std::atomic_thread_fence(std::memory_order_release);

  // Silence a gap after the previous write, so no audio from a lap earlier is heard in it.
  if (write_end != kNeverWritten && start > write_end) {
    for (std::int64_t t = std::max(write_end, start - capacity); t < start; ++t) {
      samples_[static_cast<std::uint64_t>(t) & mask_].store(0.0f, std::memory_order_relaxed);
    }
  }

  // Only the newest capacity frames of a longer write fit.
  const std::int64_t first = n > capacity_ ? new_end - capacity : start;
  for (std::int64_t t = first; t < new_end; ++t) {
    samples_[static_cast<std::uint64_t>(t) & mask_].store(source[t - start], std::memory_order_relaxed);
  }

  // Publish: a plain store, so a write at an earlier time moves the end back.
  write_end_.store(new_end, std::memory_order_release);
  if (backward) {
    backward_writes_.store(backward_writes + 2, std::memory_order_release);
  }
}

void TimedRingBuffer::Read(std::int64_t start, float* destination, std::uint32_t n, std::uint32_t channels) const {
  if (n == 0 || channels == 0 || destination == nullptr) {
    return;
  }
  const std::size_t total = std::size_t{n} * channels;
  // Taken before the write end: a backward write under way (an odd count) or one that
  // starts during the copy (another count after it) makes the whole read silent.
  const std::uint64_t backward_writes = backward_writes_.load(std::memory_order_acquire);
  const std::int64_t write_end = write_end_.load(std::memory_order_acquire);
  if (write_end == kNeverWritten || !InRange(start) || backward_writes % 2 != 0) {
    std::fill(destination, destination + total, 0.0f);
    return;
  }
  const std::int64_t capacity = capacity_;
  // Only [lo, hi) is valid: written, and not yet a full lap old.
  const std::int64_t lo = std::max(write_end - capacity, std::min(start, write_end));
  const std::int64_t hi = std::max(lo, std::min(write_end, start + std::int64_t{n}));

  for (std::uint32_t i = 0; i < n; ++i) {
    const std::int64_t t = start + i;
    const float value =
        (t >= lo && t < hi) ? samples_[static_cast<std::uint64_t>(t) & mask_].load(std::memory_order_relaxed) : 0.0f;
    float* frame = destination + std::size_t{i} * channels;
    std::fill(frame, frame + channels, value);
  }

  // Slots below high-water mark - capacity may have been overwritten by a newer lap
  // while they were copied: silence them.
  std::atomic_thread_fence(std::memory_order_acquire);
  if (backward_writes_.load(std::memory_order_relaxed) != backward_writes) {
    std::fill(destination, destination + total, 0.0f);
    return;
  }
  const std::int64_t high_water = high_water_.load(std::memory_order_relaxed);
  const std::int64_t lapped = high_water - capacity;
  if (lapped > lo && hi > lo) {
    const std::int64_t stop = std::min(lapped, hi);
    std::fill(destination + static_cast<std::size_t>(lo - start) * channels,
              destination + static_cast<std::size_t>(stop - start) * channels, 0.0f);
  }
}

}  // namespace qx::vmic

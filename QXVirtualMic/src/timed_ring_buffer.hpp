#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace qx::vmic {

// A ring of mono 32-bit float samples addressed by absolute sample time, written by one
// thread (the feed's output cycle) and read by one other (the microphone's input cycle)
// without locks or waiting.
//
// The writer announces the new high-water mark before it touches any slot and publishes
// the new write end after its last slot; the reader takes the write end before copying
// and the high-water mark after. A frame the reader copied while the writer was lapping
// it is then older than high-water mark - capacity and is replaced by silence, and a
// frame not yet published lies at or beyond the write end and reads as silence. A
// write that starts before the write end (it may store samples for times a lap or more
// earlier into slots the reader takes for later times, below any high-water check)
// makes the count of backward writes odd before its first slot and even again after
// its new end; a reader that finds the count odd before its copy, or changed after it,
// returns silence. So every sample read is the one written for its time, or 0.
//
// Memory order: the write end is stored with release and loaded with acquire; the
// high-water mark is ordered against the slots by a release fence in the writer (after
// the mark, before the slots) and an acquire fence in the reader (after the slots,
// before the mark). Slots are relaxed atomics, plain moves on x86-64.
class alignas(64) TimedRingBuffer {
 public:
  // The mark of a ring never written: far below any real sample time.
  static constexpr std::int64_t kNeverWritten = -(std::int64_t{1} << 61);
  // Sample times the ring accepts: beyond these a write is ignored and a read is silent,
  // so that no sum of times and counts can overflow.
  static constexpr std::int64_t kMaxSampleTime = std::int64_t{1} << 60;

  // capacity: frames, a power of two. All slots start at 0.
  explicit TimedRingBuffer(std::uint32_t capacity);
  TimedRingBuffer(const TimedRingBuffer&) = delete;
  TimedRingBuffer& operator=(const TimedRingBuffer&) = delete;

  // Writer side: stores n mono frames for sample times [start, start + n). Only the last
  // capacity frames of a longer write are kept; a gap after the previous write is
  // silenced. Nothing happens for a null source, n == 0 or a start out of range.
  void Write(std::int64_t start, const float* source, std::uint32_t n);

  // Reader side: fills n interleaved frames of `channels` samples for sample times
  // [start, start + n), each mono sample copied into every channel; times not written,
  // or a full lap old, are 0. Nothing happens for n == 0 or channels == 0.
  void Read(std::int64_t start, float* destination, std::uint32_t n, std::uint32_t channels) const;

  std::uint32_t capacity() const { return capacity_; }

 private:
  std::uint32_t capacity_;                     // frames, a power of two
  std::uint64_t mask_;                         // capacity - 1: slot of time t is t & mask
  std::unique_ptr<std::atomic<float>[]> samples_;  // capacity slots, one mono sample each

  // Each mark on a cache line of its own: written by the writer, read by the reader.
  alignas(64) std::atomic<std::int64_t> write_end_{kNeverWritten};   // one past the latest write
  alignas(64) std::atomic<std::int64_t> high_water_{kNeverWritten};  // greatest write end announced
  // Writes that started before the write end: odd while one is under way.
  alignas(64) std::atomic<std::uint64_t> backward_writes_{0};
};

}  // namespace qx::vmic

#pragma once

// A fixed-capacity ring of 32-bit float frames between exactly one producer and one
// consumer, the only way audio crosses between a real-time thread and the rest of the
// program. Neither end locks, allocates or makes a system call.
//
//     auto [tx, rx] = make_audio_ring(96000);   // 2 s at 48000 Hz
//     tx.push(block);                            // capture thread: keeps what fits
//     rx.read(buffer);                           // stream task: takes what is queued
//
// Both indices run over [0, 2 * capacity): equal indices mean empty, a difference of
// exactly `capacity` means full, so no slot is wasted. An end publishes its index only
// after the samples it covers are written or read (release) and reads the other end's
// index before touching samples (acquire). Each end is owned by one thread at a time and
// is moved, never shared; the ring itself is freed by whichever end goes last.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace qx::audio {

// The shared part of a ring; reached only through its two ends.
class AudioRing {
public:
    // A ring of `capacity` frames (at least 1; std::invalid_argument otherwise),
    // allocated here once and never grown.
    explicit AudioRing(std::uint64_t capacity);
    AudioRing(const AudioRing&) = delete;
    AudioRing& operator=(const AudioRing&) = delete;

    [[nodiscard]] std::uint64_t capacity() const noexcept { return capacity_; }

    // Frames queued between the indices `write` and `read`.
    [[nodiscard]] std::uint64_t queued(std::uint64_t write, std::uint64_t read) const noexcept {
        return write >= read ? write - read : write + 2 * capacity_ - read;
    }
    // Index `i` moved on by `n` frames (n <= capacity), wrapping at 2 * capacity.
    [[nodiscard]] std::uint64_t advance(std::uint64_t i, std::uint64_t n) const noexcept {
        const std::uint64_t span = 2 * capacity_;
        return i < span - n ? i + n : i - (span - n);
    }
    // The buffer slot that index `i` addresses.
    [[nodiscard]] std::uint64_t slot(std::uint64_t i) const noexcept { return i < capacity_ ? i : i - capacity_; }

private:
    friend class RingProducer;
    friend class RingConsumer;

    // The two indices sit on their own cache lines (128 bytes: adjacent-line prefetch
    // pairs lines) so the two sides never share one.
    alignas(128) std::atomic<std::uint64_t> read_{0};   // written only by the consumer end
    alignas(128) std::atomic<std::uint64_t> write_{0};  // written only by the producer end
    alignas(128) const std::uint64_t capacity_;         // frames
    const std::unique_ptr<float[]> buffer_;             // capacity_ frames
};

// The writing end of a ring.
class RingProducer {
public:
    explicit RingProducer(std::shared_ptr<AudioRing> ring) noexcept : ring_(std::move(ring)) {}
    RingProducer(RingProducer&&) noexcept = default;
    RingProducer& operator=(RingProducer&&) noexcept = default;
    RingProducer(const RingProducer&) = delete;
    RingProducer& operator=(const RingProducer&) = delete;

    // Copies the first frames of `frames` that fit and publishes them; returns how many
    // were written. The rest are not written.
    std::size_t push(std::span<const float> frames) noexcept;

    // Frames queued now (as far as this end can tell: the consumer may have taken more).
    [[nodiscard]] std::uint64_t queued() noexcept;
    // Room for frames now.
    [[nodiscard]] std::uint64_t free_room() noexcept { return capacity() - queued(); }
    [[nodiscard]] std::uint64_t capacity() const noexcept { return ring_->capacity(); }

private:
    std::shared_ptr<AudioRing> ring_;
    std::uint64_t cached_read_ = 0;  // the consumer's index as last seen
    std::uint64_t write_ = 0;        // this end's index
};

// The reading end of a ring.
class RingConsumer {
public:
    explicit RingConsumer(std::shared_ptr<AudioRing> ring) noexcept : ring_(std::move(ring)) {}
    RingConsumer(RingConsumer&&) noexcept = default;
    RingConsumer& operator=(RingConsumer&&) noexcept = default;
    RingConsumer(const RingConsumer&) = delete;
    RingConsumer& operator=(const RingConsumer&) = delete;

    // Frames queued now (the producer may be adding more).
    [[nodiscard]] std::uint64_t queued() noexcept;
    [[nodiscard]] std::uint64_t capacity() const noexcept { return ring_->capacity(); }

    // Moves up to out.size() queued frames, oldest first, into `out`; returns how many.
    std::size_t read(std::span<float> out) noexcept;

    // The oldest `n` queued frames (n <= queued()) in place, as one or two pieces (the
    // second empty unless the frames wrap). They stay queued until `consume`.
    [[nodiscard]] std::pair<std::span<const float>, std::span<const float>> peek(std::uint64_t n) const noexcept;

    // Releases the oldest `n` queued frames (n <= queued()) back to the producer.
    void consume(std::uint64_t n) noexcept;

private:
    std::shared_ptr<AudioRing> ring_;
    std::uint64_t read_ = 0;          // this end's index
    std::uint64_t cached_write_ = 0;  // the producer's index as last seen
};

// A new ring of `capacity` frames and its two ends.
[[nodiscard]] std::pair<RingProducer, RingConsumer> make_audio_ring(std::uint64_t capacity);

}  // namespace qx::audio

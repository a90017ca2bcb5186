/*
 * Moves float frames from one producer to one consumer through a circular buffer without a lock.
 * Each end owns its own index, publishes it with a release store and reads the other end's with an
 * acquire load, keeping a cached copy to avoid needless loads. Data must be copied before the
 * index that announces it is stored.
 */
#include "qx/audio/audio_ring.hpp"

#include <algorithm>
#include <stdexcept>

namespace qx::audio {

AudioRing::AudioRing(std::uint64_t capacity)
    : capacity_(capacity > 0 ? capacity : throw std::invalid_argument("audio ring capacity must be at least 1")),
      buffer_(std::make_unique<float[]>(capacity)) {}

std::pair<RingProducer, RingConsumer> make_audio_ring(std::uint64_t capacity) {
    auto ring = std::make_shared<AudioRing>(capacity);
    return {RingProducer(ring), RingConsumer(ring)};
}

std::uint64_t RingProducer::queued() noexcept {
    cached_read_ = ring_->read_.load(std::memory_order_acquire);
    return ring_->queued(write_, cached_read_);
}

// Takes as many leading frames as fit and returns that number; the rest are left to the caller,
// which CaptureSink counts as dropped.
std::size_t RingProducer::push(std::span<const float> frames) noexcept {
    AudioRing& r = *ring_;
    const std::uint64_t cap = r.capacity_;
    // The cached index can only understate the room; look again only when it falls short.
    std::uint64_t room = cap - r.queued(write_, cached_read_);
    if (room < frames.size()) {
        cached_read_ = r.read_.load(std::memory_order_acquire);
        room = cap - r.queued(write_, cached_read_);
    }
    const std::uint64_t n = std::min<std::uint64_t>(room, frames.size());
    if (n == 0) return 0;
    const std::uint64_t at = r.slot(write_);
    // Splits the copy at the buffer's end: with capacity 8, slot 6 and n 5, two frames go to slots
    // 6 and 7 and three to slots 0 to 2.
    const std::uint64_t first = std::min(n, cap - at);
    std::copy_n(frames.data(), first, r.buffer_.get() + at);
    std::copy_n(frames.data() + first, n - first, r.buffer_.get());
    write_ = r.advance(write_, n);
    // Must follow both copies: the release pairs with the acquire in RingConsumer::queued, so a
    // consumer that sees the new index also sees the frames.
    r.write_.store(write_, std::memory_order_release);
    return static_cast<std::size_t>(n);
}

std::uint64_t RingConsumer::queued() noexcept {
    cached_write_ = ring_->write_.load(std::memory_order_acquire);
    return ring_->queued(cached_write_, read_);
}

// n must not exceed what queued() last returned. The second span is empty unless the frames wrap.
std::pair<std::span<const float>, std::span<const float>> RingConsumer::peek(std::uint64_t n) const noexcept {
    const AudioRing& r = *ring_;
    const std::uint64_t at = r.slot(read_);
    const std::uint64_t first = std::min(n, r.capacity_ - at);
    return {std::span<const float>(r.buffer_.get() + at, first), std::span<const float>(r.buffer_.get(), n - first)};
}

// Hands the slots back to the producer, which may overwrite them at once, so spans from peek must
// not be used afterwards.
void RingConsumer::consume(std::uint64_t n) noexcept {
    if (n == 0) return;
    read_ = ring_->advance(read_, n);
    ring_->read_.store(read_, std::memory_order_release);
}

// May return fewer frames than asked for; the tail of out is then left as it was.
std::size_t RingConsumer::read(std::span<float> out) noexcept {
    const std::uint64_t n = std::min<std::uint64_t>(queued(), out.size());
    auto [a, b] = peek(n);
    std::copy(a.begin(), a.end(), out.begin());
    std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(a.size()));
    consume(n);
    return static_cast<std::size_t>(n);
}

}  // namespace qx::audio

/*
 * Guards one audio stream with a mutex and a closed flag that stays set, so that a stream offered
 * late goes back to its opener.
 */
#include "qx/engine/voice_io_slot.hpp"

#include <utility>

namespace qx::engine {

// The caller destroys what comes back, outside the lock: its own stream after close, otherwise the
// replaced one, or null.
std::unique_ptr<audio::AudioStream> VoiceIoSlot::offer(std::unique_ptr<audio::AudioStream> stream) {
    std::lock_guard lock(mutex_);
    if (closed_) return stream;
    return std::exchange(stream_, std::move(stream));
}

std::unique_ptr<audio::AudioStream> VoiceIoSlot::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    return std::move(stream_);
}

bool VoiceIoSlot::is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

bool VoiceIoSlot::has_stream() const {
    std::lock_guard lock(mutex_);
    return stream_ != nullptr;
}

std::optional<bool> VoiceIoSlot::stream_running() const {
    std::lock_guard lock(mutex_);
    if (!stream_) return std::nullopt;
    return stream_->is_running();
}

}  // namespace qx::engine

#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "qx/audio/audio_stream.hpp"

namespace qx::engine {

// Where the voice I/O's stream lands when its opener thread finishes, after the session
// build has returned. Shared by the session and the opener thread. Once the session has
// closed the slot, a late stream is handed straight back to be dropped (which stops it).
// The lock is held only to check the flag and swap the stream; streams are always
// dropped by the caller, after the lock is released.
class VoiceIoSlot {
public:
    // Keeps `stream` unless the slot is closed. Returns what the caller must drop: the
    // stream it replaced, or `stream` itself when the slot is closed.
    [[nodiscard]] std::unique_ptr<audio::AudioStream> offer(std::unique_ptr<audio::AudioStream> stream);

    // Closes the slot and takes out the stream it holds (none when the voice I/O has not
    // opened yet).
    [[nodiscard]] std::unique_ptr<audio::AudioStream> close();

    [[nodiscard]] bool is_closed() const;
    [[nodiscard]] bool has_stream() const;

    // Whether the stream in the slot still runs, asked under the slot's lock so that it
    // cannot be closed meanwhile; none while the slot holds no stream.
    [[nodiscard]] std::optional<bool> stream_running() const;

private:
    mutable std::mutex mutex_;
    std::unique_ptr<audio::AudioStream> stream_;  // guarded by mutex_
    bool closed_ = false;                         // guarded by mutex_
};

}  // namespace qx::engine

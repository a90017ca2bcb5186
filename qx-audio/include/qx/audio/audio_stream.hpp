#pragma once

#include <expected>
#include <string>

#include "qx/audio/audio_error.hpp"

namespace qx::audio {

// One running platform audio stream (a capture, the voice I/O or a render), owned by
// whoever opened it. Destroying a stream stops it and releases its platform objects
// and the sink or source that was moved into it; implementations keep that promise in
// their destructors, so dropping a stream without calling `stop` is safe.
class AudioStream {
public:
    virtual ~AudioStream() = default;
    AudioStream() = default;
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    // A one-line description for logs.
    [[nodiscard]] virtual std::string debug() const = 0;

    // Stops the stream. After a successful stop the stream no longer calls its sink
    // or source.
    virtual std::expected<void, AudioError> stop() = 0;

    // Whether the stream still runs; the session's health watch polls it.
    [[nodiscard]] virtual bool is_running() const = 0;
};

}  // namespace qx::audio

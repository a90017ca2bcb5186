#pragma once

namespace qx::engine {

// What one direction's stream should be doing, kept up to date by the engine's channel
// controls in a watched value that the stream task follows. A change of any flag makes
// the running provider session end and a new one open with the new flags.
struct StreamMode {
    bool active = false;       // a provider session is wanted; clear: the stream idles
    bool speech = false;       // translated speech is wanted
    bool clone_voice = false;  // translated speech in the speaker's own voice

    friend bool operator==(const StreamMode&, const StreamMode&) = default;
};

}  // namespace qx::engine

#pragma once

#include <memory>

#include "qx/audio/audio_stream.hpp"
#include "qx/engine/audio_controls.hpp"
#include "qx/engine/stream_meter.hpp"
#include "qx/engine/stream_mode.hpp"
#include "qx/engine/voice_io_slot.hpp"
#include "qx/rt/watch.hpp"

namespace qx::engine {

class SharedPieceStore;

// The running session's live handles, installed in the engine by the session build
// (under the engine's controls lock) and removed by the stop. Every member is a shared
// handle, so a copy taken under the lock keeps them usable after the lock is released.
struct SessionControls {
    std::shared_ptr<StreamMeter> them_meter;  // the "them" direction's meter
    std::shared_ptr<StreamMeter> me_meter;    // the "me" direction's meter
    std::shared_ptr<SharedPieceStore> pieces; // the session's subtitle lines
    bool virtual_mic_ready = false;           // the session's virtual-microphone feed opened
    AudioControls gains;                      // the four gain cells of the audio graph
    // The "them" stream mode (always) and the "me" stream mode (only with a "me" stream).
    std::shared_ptr<rt::WatchSender<StreamMode>> them_mode;
    std::shared_ptr<rt::WatchSender<StreamMode>> me_mode;
    std::weak_ptr<audio::AudioStream> meeting_capture;  // held by the session's audio graph
    std::weak_ptr<audio::AudioStream> feed;             // empty without a feed
    std::shared_ptr<VoiceIoSlot> voice_io;              // where the voice I/O lands
};

}  // namespace qx::engine

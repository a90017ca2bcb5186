#pragma once

#include <memory>

#include "qx/audio/gain_cell.hpp"

namespace qx::engine {

// The four gain cells through which the engine's channel controls steer what is heard
// where. Copies share the cells; the render threads read them without a lock.
struct AudioControls {
    // The "them" translated speech in the listening output.
    std::shared_ptr<audio::GainCell> listen_translated = std::make_shared<audio::GainCell>(1.0F);
    // The meeting's original audio in the listening output.
    std::shared_ptr<audio::GainCell> listen_original = std::make_shared<audio::GainCell>(0.2F);
    // The "me" translated speech in the virtual microphone's feed.
    std::shared_ptr<audio::GainCell> feed_translated = std::make_shared<audio::GainCell>(1.0F);
    // The user's real microphone in the virtual microphone's feed.
    std::shared_ptr<audio::GainCell> feed_microphone = std::make_shared<audio::GainCell>(1.0F);
};

}  // namespace qx::engine

#pragma once

// The speaker labeller's queue as the engine's stream tasks see it (the labeller and its
// messages live in qx-speaker).

#include "qx/speaker/speaker_input.hpp"

namespace qx::engine {

using speaker::SpeakerInput;
using speaker::SpeakerLink;

}  // namespace qx::engine

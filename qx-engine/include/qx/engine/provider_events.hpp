#pragma once

// Turns the events of a running provider session into the session's subtitle lines,
// translated speech and latency measurements. Called by the run for each event, one at
// a time between ticks.
//
//   - item ids are prefixed with the run's generation ("3:abc"), so items of different
//     provider sessions of one stream never meet;
//   - text becomes pieces in the piece store and segments for the user interface;
//   - Final finishes a piece, queues it for polishing, and closes a latency measurement;
//   - Audio is played into the direction's output ring when playback is on; the piece
//     is marked spoken only when some of its speech was actually queued;
//   - Error and Closed end the run.

#include <optional>

#include "qx/engine/run_state.hpp"
#include "qx/engine/run_outcome.hpp"
#include "qx/engine/stream_context.hpp"
#include "qx/providers/provider_event.hpp"

namespace qx::engine {

// Handles one event; the outcome when it ends the run.
[[nodiscard]] std::optional<RunOutcome> handle_provider_event(providers::ProviderEvent event, RunState& run,
                                                              StreamContext& ctx);

}  // namespace qx::engine

#pragma once

// Everything one direction's stream task works with, handed over by the session build
// and owned by the task until it ends. Shared members are reference-counted handles.
//
//     StreamContext ctx{.providers = them_providers, .channel = Channel::Them, ...};
//     tasks.spawn(stream_task(std::move(ctx)));

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qx/audio/audio_ring.hpp"
#include "qx/engine/polish_job.hpp"
#include "qx/engine/session_state.hpp"
#include "qx/engine/speaker_input.hpp"
#include "qx/engine/stream_meter.hpp"
#include "qx/engine/stream_mode.hpp"
#include "qx/model/channel.hpp"
#include "qx/model/language.hpp"
#include "qx/providers/glossary_pair.hpp"
#include "qx/providers/provider.hpp"
#include "qx/rt/cancellation_token.hpp"
#include "qx/rt/mpsc.hpp"
#include "qx/rt/runtime_clock.hpp"
#include "qx/rt/watch.hpp"

namespace qx::engine {

class EventSink;
class SharedPieceStore;

// A direction's glossary as a watched list (replaced when the user edits the glossary).
using GlossaryWatch = rt::WatchReceiver<std::vector<providers::GlossaryPair>>;
// A direction's stream mode as a watched value.
using StreamModeWatch = rt::WatchReceiver<StreamMode>;

struct StreamContext {
    // The speaker labeller's queue; only for "them", and only while the labeller runs.
    std::optional<SpeakerLink> speaker;
    // The direction's providers: the preferred one first, then its fallbacks.
    std::vector<std::shared_ptr<const providers::Provider>> providers;

    // Connection seeds: what every provider session of this stream is opened with.
    std::optional<std::string> context_text;  // the session build gives none
    Channel channel = Channel::Them;          // also the configuration's channel
    Language target = Language::En;           // the language translated into
    Language source = Language::Auto;         // the spoken language, or Auto

    // The stream ring of the direction's capture (96000 frames), read only by this task.
    audio::RingConsumer capture;
    // The direction's translated-speech queue (1440000 frames), written only by this task.
    audio::RingProducer output;

    std::shared_ptr<StreamMeter> meter;
    std::shared_ptr<SharedPieceStore> pieces;
    std::shared_ptr<EventSink> sink;
    // The session's status queue to the health task; reports never wait.
    rt::MpscSender<ProviderStatus> status;
    // The direction's glossary; its seen version is the one last delivered to a provider.
    GlossaryWatch glossary;
    // The direction's stream mode; its seen version is the one last acted on.
    StreamModeWatch mode;
    // The task's child of the session token.
    rt::CancellationToken cancel;
    // The session's polish queue, when polishing is on.
    std::optional<rt::MpscSender<PolishJob>> polish;

    // The clock of every timer of the task (ticks, deadlines, pauses, latencies).
    rt::RuntimeClock* clock = nullptr;
};

}  // namespace qx::engine

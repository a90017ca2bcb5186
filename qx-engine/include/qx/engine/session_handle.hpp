#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "qx/clock.hpp"
#include "qx/engine/audio_graph.hpp"
#include "qx/model/glossary_term.hpp"
#include "qx/providers/glossary_pair.hpp"
#include "qx/rt/cancellation_token.hpp"
#include "qx/rt/task_set.hpp"
#include "qx/rt/watch.hpp"
#include "qx/speaker/speaker_labeler.hpp"

namespace qx::engine {

// The session's glossary terms, oldest first; replaced when the glossary is reloaded
// during the session. Readers take the shared lock.
struct SessionTermList {
    mutable std::shared_mutex mutex;
    std::vector<GlossaryTerm> terms;  // guarded by mutex
};

// The running session's heavy parts, what the session build returns and the start
// keeps behind the engine's lifecycle lock; the stop takes it apart.
struct SessionHandle {
    std::optional<std::string> meeting_id;  // present only when the session is recorded
    Clock::Instant started;                 // when the session was built (monotonic)
    rt::CancellationToken token;            // a child of the engine's shutdown token
    rt::TaskSet tasks;                      // every task of the session
    std::optional<AudioGraph> audio;        // the session's streams; closed by the stop
    std::shared_ptr<SessionTermList> terms = std::make_shared<SessionTermList>();
    // The provider glossaries of the two directions, watched by the stream tasks.
    std::optional<rt::WatchSender<std::vector<providers::GlossaryPair>>> them_glossary;
    std::optional<rt::WatchSender<std::vector<providers::GlossaryPair>>> me_glossary;
    // The speaker labeller, when a voiceprint model is configured and its thread started;
    // it ends after the "them" stream task, and the stop joins it.
    std::optional<speaker::SpeakerLabelsThread> speaker_labels;
};

}  // namespace qx::engine

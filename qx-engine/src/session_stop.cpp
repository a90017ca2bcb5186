#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "qx/audio/audio_backend.hpp"
#include "qx/audio/stream_counters.hpp"
#include "qx/engine/audio_graph.hpp"
#include "qx/engine/engine.hpp"
#include "qx/engine/engine_meter.hpp"
#include "qx/engine/event_sink.hpp"
#include "qx/engine/piece_store.hpp"
#include "qx/engine/session_handle.hpp"
#include "qx/engine/ui_event.hpp"
#include "qx/log.hpp"
#include "qx/rt/async_mutex.hpp"
#include "qx/rt/spawn_blocking.hpp"
#include "qx/rt/task_set.hpp"
#include "qx/store/speaker_count.hpp"
#include "qx/store/store.hpp"

namespace qx::engine {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "qx_engine::engine";
constexpr std::string_view kStreamTarget = "qx_engine::stream";

// Writes the session's final lines into its meeting record and ends it, or drops the
// record when nothing was finalized; with `show_ended`, the main window is sent to the
// ended page. Store failures are logged; they never stop the stop.
void record_meeting(store::Store& store, EventSink& sink, const std::string& meeting_id,
                    const std::vector<Segment>& finals, std::int64_t duration_ms, std::int64_t now_unix_ms,
                    bool show_ended) {
    if (finals.empty()) {
        if (auto dropped = store.delete_meeting(meeting_id); !dropped) {
            log::warn(kTarget, "failed to drop an empty meeting", {{"error", log::Display{dropped.error().message()}}});
        }
        return;
    }
    // One transaction for all of them; lines the writer task already stored as they are
    // now are not written again.
    for (const store::StoreError& failed : store.upsert_segments(meeting_id, finals)) {
        log::warn(kTarget, "failed to record segment", {{"error", log::Display{failed.message()}}});
    }
    const std::uint32_t speakers = store::speaker_count(finals);
    if (auto ended = store.end_meeting(meeting_id, duration_ms, speakers, now_unix_ms); !ended) {
        log::error(kTarget, "failed to end the meeting record", {{"error", log::Display{ended.error().message()}}});
        return;
    }
    if (show_ended) sink.emit(UiEvent::Ui{UiCommand::Navigate{fmt::format("/meetings/{}/ended", meeting_id)}});

    // The glossary hits of the session, counted per term, in ascending id order.
    std::map<std::string, std::int64_t> counts;
    for (const Segment& segment : finals) {
        for (const auto& hit : segment.glossary_hits) ++counts[hit.term_id];
    }
    std::vector<std::pair<std::string, std::int64_t>> hits(counts.begin(), counts.end());
    if (auto added = store.add_glossary_hits(hits, now_unix_ms); !added) {
        log::warn(kTarget, "failed to record glossary hits", {{"error", log::Display{added.error().message()}}});
    }
}

// What each direction lost in the session, as the counters have it, one line per
// direction: captured audio the provider's queue refused, translated speech that did not
// fit the listen or speak queue, frames the render source's latency cap cut, render
// frames no input could fill, and the backend's missed blocks (all its streams together).
void log_session_losses(const SessionControls& controls, const AudioGraph& graph, const audio::AudioBackend& backend) {
    const auto load = [](const std::shared_ptr<audio::StreamCounters>& c, auto member) -> std::uint64_t {
        return c ? (c.get()->*member).load(std::memory_order_relaxed) : 0;
    };
    const std::uint64_t missed = backend.device_missed_blocks().value_or(0);
    struct Direction {
        Channel channel;
        const StreamMeter* meter;
        const std::shared_ptr<audio::StreamCounters>& render;
    };
    for (const Direction& d : {Direction{Channel::Them, controls.them_meter.get(), graph.listening_counters},
                               Direction{Channel::Me, controls.me_meter.get(), graph.feed_counters}}) {
        const std::uint64_t unsent = d.meter ? d.meter->unsent_samples.load(std::memory_order_relaxed) : 0;
        const std::uint64_t unplayed = d.meter ? d.meter->unplayed_samples.load(std::memory_order_relaxed) : 0;
        log::info(kStreamTarget, "session audio losses",
                  {{"stream", channel_word(d.channel)},
                   {"unsent_samples", unsent},
                   {"unplayed_samples", unplayed},
                   {"capped_frames", load(d.render, &audio::StreamCounters::capped_frames)},
                   {"underrun_frames", load(d.render, &audio::StreamCounters::missing_frames)},
                   {"backend_missed_blocks", missed}});
    }
}

}  // namespace

std::optional<std::string> Engine::release_metering(StopCaller caller) {
    if (!meter_) return std::nullopt;
    std::optional<UsageSlot> slot;
    {
        std::lock_guard lock(usage_mutex_);
        slot = std::exchange(usage_, std::nullopt);
    }
    if (!slot) return std::nullopt;
    // A stop that the watch task runs itself must not abort the task it runs in: the
    // task still has the stop's code to show after the stop returns.
    if (slot->watch_task && caller != StopCaller::MeterWatch) slot->watch_task->abort();
    std::string id = std::move(slot->session_id);
    slot.reset();  // closes the desired-usage watch
    return id;
}

asio::awaitable<void> Engine::end_metering(StopCaller caller) {
    if (auto id = release_metering(caller)) co_await meter_->close(std::move(*id));
}

asio::awaitable<std::expected<void, AppError>> Engine::stop_session(StopCaller caller) {
    auto self = shared_from_this();

    // Take the session. The lifecycle lock is kept until the state is idle again, so
    // that a start arriving meanwhile waits for the whole stop instead of interleaving
    // with its teardown (which takes the controls, resets the state and clears alerts).
    auto lifecycle = co_await session_lock_.lock();
    if (!session_) co_return std::unexpected(AppError{"session.not_running", "no session running"});
    std::unique_ptr<SessionHandle> handle = std::move(session_);

    // "stopping"; every session task watches a child of the token.
    with_state([](SessionState& s) { s.status = SessionStatus::Stopping; });
    publish_state();
    handle->token.cancel();

    // Close the metering and drain the tasks, together. The close runs as a task of its
    // own: it may wait long on a slow product server (two requests of up to 15 s each),
    // while the meeting is written as soon as the tasks are done, so that a quit, which
    // gives the stop a few seconds only, still finds the meeting whole. The close names
    // the session it ends, so a next start need not wait for it: a close that comes late
    // leaves the next metered session alone. The metering is let go of here, before any
    // wait, so that a next start's metering is never taken for this one's.
    auto executor = co_await asio::this_coro::executor;
    rt::TaskSet closing(executor);
    if (auto metered = release_metering(caller)) {
        auto close = [](std::shared_ptr<EngineMeter> meter, std::string id) -> asio::awaitable<void> {
            co_await meter->close(std::move(id));
        };
        if (caller == StopCaller::Restart) {
            // The restart's start follows at once; the end goes on beside the new session.
            (void)spawn_own(executor, close(meter_, std::move(*metered)));
        } else {
            (void)closing.spawn(close(meter_, std::move(*metered)));
        }
    }
    co_await handle->tasks.drain();
    // The speaker labeller ends once the drained "them" stream has let go of its queue.
    if (handle->speaker_labels) {
        auto join = [labels = &*handle->speaker_labels] { labels->join(); };
        (void)co_await rt::spawn_blocking(std::move(join));
    }

    // The controls, then the audio.
    std::optional<SessionControls> controls = take_controls();
    if (controls && handle->audio && backend_) log_session_losses(*controls, *handle->audio, *backend_);
    if (handle->audio) handle->audio->close();

    // The meeting record.
    if (handle->meeting_id && controls && store_) {
        const std::vector<Segment> finals = controls->pieces->with([](PieceStore& s) { return s.finals(); });
        const auto elapsed = clock_.now() - handle->started;
        const std::int64_t duration_ms =
            elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
        record_meeting(*store_, *sink_, *handle->meeting_id, finals, duration_ms,
                       std::max<std::int64_t>(clock_.unix_ms(), 0), caller != StopCaller::Restart);
    }
    {
        std::lock_guard lock(recorded_mutex_);
        recorded_meeting_id_.reset();
    }

    // Back to idle with the settings' defaults.
    const Settings current = settings();
    with_state([&](SessionState& s) { s = SessionState::idle(current); });

    // Every active alert is cleared, each with its own event.
    with_alerts([&](ActiveAlerts& alerts) {
        for (const auto& id : alerts.ids_where([](const Alert&) { return true; })) clear_alert(alerts, id);
    });

    // Publish, hide the overlay.
    publish_state();
    sink_->emit(UiEvent::Ui{UiCommand::SetOverlayVisible{false}});
    lifecycle.unlock();

    // The metered session's end is still sent and waited for (its outcome is not used).
    co_await closing.drain();

    // The rest of the session goes with the handle; the controls after the recording.
    handle.reset();
    controls.reset();
    co_return std::expected<void, AppError>{};
}

}  // namespace qx::engine

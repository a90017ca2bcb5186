/*
 * Builds a running session out of the engine's settings, credentials, store and audio backend.
 * Glossary, "them" providers and audio graph come first, because a failure in one of them ends the
 * build; after that, trouble is logged or raised as an alert and the session goes on with less.
 * Two stream tasks, one per direction, share a piece store, a status queue and an optional polish
 * queue, while the writer, voice I/O and health tasks work beside them. The returned handle holds
 * the token, the tasks and the audio graph, and the engine receives the controls that reach the
 * same streams.
 */
#include "qx/engine/session_build.hpp"

#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "qx/audio/audio_backend.hpp"
#include "qx/audio/audio_error.hpp"
#include "qx/engine/engine.hpp"
#include "qx/engine/account_access.hpp"
#include "qx/engine/event_sink.hpp"
#include "qx/engine/glossary.hpp"
#include "qx/engine/piece_store.hpp"
#include "qx/engine/polish_task.hpp"
#include "qx/engine/segment_writer.hpp"
#include "qx/engine/session_health.hpp"
#include "qx/engine/stream_context.hpp"
#include "qx/engine/stream_task.hpp"
#include "qx/engine/ui_event.hpp"
#include "qx/engine/voice_io_watch.hpp"
#include "qx/llm/llm_client.hpp"
#include "qx/llm/vendor_choice.hpp"
#include "qx/log.hpp"
#include "qx/net/http_client.hpp"
#include "qx/providers/provider_factory.hpp"
#include "qx/rt/runtime_clock.hpp"
#include "qx/rt/spawn_blocking.hpp"
#include "qx/speaker/speaker_labeler.hpp"
#include "qx/store/session_glossary.hpp"
#include "qx/store/store.hpp"
#include "qx/unicode.hpp"

namespace qx::engine {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "qx_engine::engine";

using Providers = std::vector<std::shared_ptr<const providers::Provider>>;
using GlossaryList = std::vector<providers::GlossaryPair>;

// Asks the factory for the providers that fit one direction and keeps the factory's order. Without
// credentials the list is empty, which build_session reads as no provider: for "them" that ends
// the build, for "me" it only leaves that stream out.
Providers select(const Engine& engine, Region region, Channel channel, Language source, Language target,
                 bool voice_clone_wanted, bool has_glossary) {
    Providers out;
    if (!engine.credentials()) return out;
    providers::ProviderFactory factory(engine.credentials(), engine.net(), engine.options().mock_allowed);
    for (auto& p : factory.select_provider(region, channel, source, target, voice_clone_wanted, has_glossary)) {
        out.push_back(std::move(p));
    }
    return out;
}

// A clock set before 1970 gives a negative count, which is raised to 0: -5 becomes 0, 1500 stays
// 1500.
std::int64_t unix_ms_or_zero(const Clock& clock) { return std::max<std::int64_t>(clock.unix_ms(), 0); }

// Starts the speaker labeller on its own thread; its changes of speaker go to the piece
// store and, when a line changed, to the user interface. Answers the link the "them"
// stream feeds it through, or none when the thread cannot start.
std::optional<SpeakerLink> start_speaker_labels(SessionHandle& handle, const std::filesystem::path& model,
                                                std::shared_ptr<SharedPieceStore> pieces,
                                                std::shared_ptr<EventSink> sink) {
    auto [link, queue] = speaker::speaker_channel();
    // The labeller may call this long after this function has returned, so the closure holds its
    // own share of the store and the sink. The line is changed inside with and emitted after with
    // has returned, which keeps the sink out of the store access.
    auto apply = [pieces = std::move(pieces), sink = std::move(sink)](const std::string& item_id,
                                                                      const std::string& key) {
        auto updated = pieces->with([&](PieceStore& s) { return s.assign_speaker(Channel::Them, item_id, key); });
        if (updated) sink->emit(UiEvent::SegmentUpdate{std::move(*updated)});
    };
    auto started = speaker::start_speaker_labels(speaker::SpeakerLabelsConfig{.model = model,
                                                                              .queue = std::move(queue),
                                                                              .labels_active = link.labels_active,
                                                                              .apply = std::move(apply)});
    if (!started) {
        log::warn("qx_engine::speakers", "cannot start speaker labels", {{"error", started.error()}});
        return std::nullopt;
    }
    // The handle takes the labeller over, because the local result ends with this function while
    // the labels are needed for the whole session.
    handle.speaker_labels.emplace(std::move(*started));
    // A structured binding is not moved implicitly on return, so the move is spelled out.
    return std::move(link);
}

// Starts the polish task when a chat vendor has a usable key, and answers the queue the
// stream tasks feed it through; none (nothing logged) when the session has no polish.
std::optional<rt::MpscSender<PolishJob>> start_polish(const Engine& engine, SessionHandle& handle, Region region,
                                                      std::shared_ptr<SharedPieceStore> pieces) {
    // The vendor choice below dereferences the credentials, so their absence has to be settled
    // first.
    if (!engine.credentials()) return std::nullopt;
    auto config = llm::choose_llm_config(region, *engine.credentials());
    if (!config) return std::nullopt;
    // An empty model name counts as not set and leaves the model that came with the vendor's
    // configuration.
    if (const auto& model = engine.options().llm_model; model && !model->empty()) config->model = *model;
    // The application's proxy setting, else the environment's.
    auto proxy = engine.net().https_proxy ? engine.net().https_proxy : net::https_proxy_from_env();
    auto client = llm::LlmClient::build(std::move(*config), {.proxy = std::move(proxy)});
    if (!client) return std::nullopt;
    // The queue is bounded, so a slow chat vendor can leave no more than kPolishQueueCapacity jobs
    // waiting.
    auto [tx, rx] = rt::Mpsc<PolishJob>::bounded(kPolishQueueCapacity);
    auto shared_client = std::make_shared<const llm::LlmClient>(std::move(*client));
    // A child of the session's token, so that cancelling the session reaches the polish task too.
    rt::CancellationToken cancel = handle.token.child();
    handle.tasks.spawn(polish_task(std::move(rx), std::move(pieces), handle.terms, engine.sink_handle(),
                                   std::move(shared_client), std::move(cancel)));
    return std::move(tx);
}

}  // namespace

// Makes the stored title from the trimmed application name. A browser called "Foo" gives "Foo
// 网页会议" (web meeting), whatever its name ends with. Another application keeps a name that already
// ends in 会议 or, in any letter case, in "meeting", so "Team Meeting" stays as it is, while "Foo"
// becomes "Foo 会议". Trimming comes first, since trailing spaces would hide the ending.
std::string meeting_title(const audio::MeetingApp& app) {
    const std::string name(unicode::trim(app.name));
    if (app.is_browser) return name + " 网页会议";
    if (name.ends_with("会议") || unicode::to_lower(name).ends_with("meeting")) return name;
    return name + " 会议";
}

// Every error return lies before the handle is made and the first task is spawned, so a failed
// build leaves no task to cancel. Keep new steps that can fail above that point, or cancel what
// has been started. The arguments are taken by value because the coroutine suspends while the
// audio graph opens; its own share of the engine also keeps the store reference below valid.
asio::awaitable<std::expected<std::unique_ptr<SessionHandle>, AppError>> build_session(
    std::shared_ptr<Engine> engine, std::string meeting_id, audio::MeetingApp app, SessionValues values) {
    using Result = std::expected<std::unique_ptr<SessionHandle>, AppError>;
    // A copy taken once, so that a settings change during the suspension below cannot mix old and
    // new values in one session.
    const Settings settings = engine->settings();
    const Language mine = values.languages.mine;
    const Language theirs = values.languages.theirs;
    const auto& store = engine->store();

    // The glossary of the language pair.
    std::vector<GlossaryTerm> all_terms;
    // Without a store the term list stays empty and the build goes on; a store that cannot be read
    // ends it.
    if (store) {
        auto listed = store->list_glossary();
        if (!listed) co_return Result(std::unexpect, store::to_app_error(listed.error()));
        all_terms = std::move(*listed);
    }
    // The streams get the terms that session_glossary picks, built once per direction: theirs to
    // mine for "them", mine to theirs for "me".
    std::vector<GlossaryTerm> session_terms = store::session_glossary(all_terms);
    GlossaryList them_glossary = build_glossary(session_terms, theirs, mine);
    GlossaryList me_glossary = build_glossary(session_terms, mine, theirs);
    // Provider selection looks at the full term list instead of the session's, so these flags can
    // be true while the glossary handed to a stream is empty.
    const bool them_has_terms = !build_glossary(all_terms, theirs, mine).empty();
    const bool me_has_terms = !build_glossary(all_terms, mine, theirs).empty();

    // The providers of "them"; without one there is no session.
    Providers them_providers = select(*engine, settings.region, Channel::Them, theirs, mine, false, them_has_terms);
    // Checked before the audio graph is opened, so that no device is touched for a session that
    // cannot run.
    if (them_providers.empty()) {
        engine->with_alerts([&](ActiveAlerts& alerts) {
            engine->raise_alert(alerts, AlertKind::ProviderNotConfigured{}, AlertSeverity::Error);
        });
        co_return Result(std::unexpect, AppError{"provider.not_configured", "no provider configured for this language pair"});
    }

    // The audio graph, opened on the blocking pool.
    audio::MeetingTarget target{audio::MeetingTarget::BundleId{app.bundle_id}};
    // An application known only by its process is targeted by process id. The number comes from
    // app.pid and is not parsed from the text: "pid:812" with pid 812 gives Pid{812}, and without
    // app.pid the target stays the bundle id.
    if (app.bundle_id.starts_with("pid:") && app.pid) target = audio::MeetingTarget{audio::MeetingTarget::Pid{*app.pid}};
    AudioControls gains;
    // The job runs on another thread, so it carries its own copies of the target, the backend
    // pointer and the gains.
    auto open_graph = [target, backend = engine->backend(), gains] { return audio_graph_open(target, backend, gains); };
    auto opened = co_await rt::spawn_blocking(std::move(open_graph));
    // Two layers can fail: the outer result tells whether the blocking job itself ran through, the
    // inner one whether the audio graph opened. Only the inner error carries an audio cause to
    // translate.
    if (!opened) co_return Result(std::unexpect, AppError{"internal", opened.error().message});
    if (!*opened) co_return Result(std::unexpect, from_audio(std::move(opened->error())));
    AudioGraph graph = std::move(**opened);

    // Speech is produced in the listener's language, so listening depends on mine and speaking on
    // theirs. An unsupported language switches that direction's speech off, whatever the channel
    // settings ask for.
    const bool listen = values.channels.listen && speech_supported(mine);
    const SpeakMode speak = speech_supported(theirs) ? values.channels.speak_mode : SpeakMode::Off;
    const bool feed_open = graph.feed != nullptr;

    // Without the feed nothing can be spoken into the meeting.
    if (!feed_open) {
        log::warn(kTarget, "virtual mic feed unavailable, speak channel disabled",
                  {{"error", log::Display{graph.feed_error ? from_audio(*graph.feed_error).message : std::string()}},
                   {"feed_uid", audio::kVirtualMicFeedUid}});
        // The log entry is written either way; the alert is raised only when this session would
        // have spoken.
        if (speak != SpeakMode::Off) {
            engine->with_alerts([&](ActiveAlerts& alerts) {
                engine->raise_alert(alerts, AlertKind::DriverNotInstalled{}, AlertSeverity::Warning);
            });
        }
    }
    // All three conditions must hold. With the feed open and a speak mode chosen, a muted
    // microphone still gives false, and the first flag of the "them" mode then depends on
    // subtitles or listen alone.
    const bool speaking = feed_open && speak != SpeakMode::Off && !values.channels.mic_muted;
    // The switch alone is not enough: cloning also needs a recorded time of consent.
    const bool clone_me = settings.voice_clone_enabled && settings.voice_clone_consent_unix_ms.has_value();

    // The "them" mode, the session's token, task set and piece store.
    auto [them_mode_tx, them_mode_rx] = rt::Watch<StreamMode>::channel(
        StreamMode{values.channels.subtitles || listen || speaking, speech_supported(mine), settings.listen_original_voice});
    auto executor = co_await asio::this_coro::executor;
    // The meeting id starts empty and is filled in only once the record has been inserted, so
    // later steps can use it as the sign that the session is recorded.
    auto handle = std::make_unique<SessionHandle>(SessionHandle{
        .meeting_id = std::nullopt,
        .started = engine->clock().now(),
        .token = engine->shutdown_token().child(),
        .tasks = rt::TaskSet(executor),
    });
    // One store serves both streams, the polish task, the speaker labels and the engine's
    // controls, hence the shared pointer.
    auto pieces = std::make_shared<SharedPieceStore>(engine->clock(), session_terms);

    // The meeting record, when the transcript is saved. Without it the session runs
    // unrecorded, and the published state says so.
    if (values.save_transcript && store) {
        store::NewMeeting meeting{.id = meeting_id,
                                  .title = meeting_title(app),
                                  .app_name = app.name,
                                  .started_at = unix_ms_or_zero(engine->clock()),
                                  .languages = values.languages,
                                  .account_id = engine->account() ? engine->account()->user_id() : std::nullopt};
        // A failed insert is logged and leaves the id empty; the session itself goes on.
        if (auto inserted = store->insert_meeting(meeting); inserted) {
            handle->meeting_id = meeting_id;
        } else {
            log::error(kTarget, "failed to start the meeting record", {{"error", log::Display{inserted.error().message()}}});
        }
    }
    // Covers both a missing store and a failed insert, so the published state does not promise a
    // transcript that is not being kept.
    if (values.save_transcript && !handle->meeting_id) {
        engine->with_state([](SessionState& state) { state.save_transcript = false; });
    }

    // The store writer keeps the stored transcript current while the session runs.
    if (handle->meeting_id) {
        // The queue is unbounded, so handing over a segment never waits for the disk. The piece
        // store holds its sender, and the writer ends on cancellation or once that sender is gone
        // and the queue is empty.
        auto [writer_tx, writer_rx] = rt::Mpsc<Segment>::unbounded();
        pieces->with([&](PieceStore& s) { s.set_writer(std::move(writer_tx)); });
        handle->tasks.spawn(store_writer_task(*handle->meeting_id, std::move(writer_rx), store, handle->token.child()));
    }

    // The shared records of the two streams.
    {
        // Filled before start_polish runs, because the polish task is handed this same shared
        // record.
        std::unique_lock lock(handle->terms->mutex);
        handle->terms->terms = session_terms;
    }
    auto them_meter = std::make_shared<StreamMeter>();
    them_meter->send_audio = true;
    them_meter->play_output = true;
    auto me_meter = std::make_shared<StreamMeter>();
    // Only the "me" output is marked ready here. The "them" meter goes to the voice I/O watch
    // below, which settles that playback path when the voice I/O has answered.
    me_meter->output_ready = true;
    // Both streams report into this one queue, and the health task reads it.
    auto [status_tx, status_rx] = rt::Mpsc<ProviderStatus>::unbounded();
    // Each stream gets the receiving end with its first glossary already in it; the sending ends
    // move into the handle at the end.
    auto [them_glossary_tx, them_glossary_rx] = rt::Watch<GlossaryList>::channel(std::move(them_glossary));
    auto [me_glossary_tx, me_glossary_rx] = rt::Watch<GlossaryList>::channel(std::move(me_glossary));
    rt::RuntimeClock& clock = engine->runtime_clock();

    // Polish of the final lines, when it is on and a chat vendor has a key.
    std::optional<rt::MpscSender<PolishJob>> polish;
    if (settings.polish_enabled) polish = start_polish(*engine, *handle, settings.region, pieces);

    // Speaker labels, when a voiceprint model is configured.
    std::optional<SpeakerLink> speaker_link;
    if (const auto& model = engine->options().voiceprint_model) {
        // Started ahead of the "them" stream, since the link has to be moved into that stream's
        // context.
        speaker_link = start_speaker_labels(*handle, *model, pieces, engine->sink_handle());
    }

    // The "them" stream, the only holder of the labeller's queue.
    handle->tasks.spawn(stream_task(StreamContext{
        .speaker = std::move(speaker_link),
        .providers = std::move(them_providers),
        .context_text = std::nullopt,
        .channel = Channel::Them,
        .target = mine,
        .source = theirs,
        .capture = std::move(graph.meeting_stream),
        .output = std::move(graph.listen_queue),
        .meter = them_meter,
        .pieces = pieces,
        .sink = engine->sink_handle(),
        .status = status_tx,
        .glossary = std::move(them_glossary_rx),
        .mode = std::move(them_mode_rx),
        .cancel = handle->token.child(),
        .polish = polish,
        .clock = &clock,
    }));

    // The "me" stream, when a provider serves it.
    std::shared_ptr<rt::WatchSender<StreamMode>> me_mode;
    // Unlike "them", this stream is optional. Without a provider me_mode stays null, and the
    // microphone stream and speak queue remain in the graph.
    Providers me_providers = select(*engine, settings.region, Channel::Me, mine, theirs, clone_me, me_has_terms);
    if (me_providers.empty()) {
        log::warn(kTarget, "no provider for the me stream, my subtitles and speak are off");
    } else {
        // The first two flags both follow speaking, so a session that starts muted has its "me"
        // stream task up with both of them off.
        auto [me_mode_tx, me_mode_rx] = rt::Watch<StreamMode>::channel(StreamMode{speaking, speaking, clone_me});
        me_mode = std::make_shared<rt::WatchSender<StreamMode>>(std::move(me_mode_tx));
        handle->tasks.spawn(stream_task(StreamContext{
            .speaker = std::nullopt,
            .providers = std::move(me_providers),
            .context_text = std::nullopt,
            .channel = Channel::Me,
            .target = theirs,
            .source = mine,
            .capture = std::move(graph.microphone_stream),
            .output = std::move(graph.speak_queue),
            .meter = me_meter,
            .pieces = pieces,
            .sink = engine->sink_handle(),
            .status = status_tx,
            .glossary = std::move(me_glossary_rx),
            .mode = std::move(me_mode_rx),
            .cancel = handle->token.child(),
            .polish = polish,
            .clock = &clock,
        }));
    }
    // This has to come after both spawns, as each context copies the sender. A sender left here
    // would keep the health task's queue open after the streams have ended.
    status_tx.reset();  // the stream tasks hold the only senders
    polish.reset();     // likewise: the polish task ends once both streams are gone

    // The voice I/O's result turns into the "them" playback path or an alert.
    handle->tasks.spawn(voice_io_watch_task(std::move(graph.voice_io_reply), AlertsHandle(engine), them_meter, handle->token.child()));

    // The health task publishes levels and metrics and applies the status reports.
    handle->tasks.spawn(
        session_health_task(EngineHandles::of(engine), std::move(status_rx), graph.meeting_counters, handle->token.child(), clock));

    // The controls the engine's operations reach the session through.
    engine->install_controls(SessionControls{
        .them_meter = them_meter,
        .me_meter = me_meter,
        .pieces = pieces,
        .virtual_mic_ready = feed_open,
        .gains = graph.controls,
        .them_mode = std::make_shared<rt::WatchSender<StreamMode>>(std::move(them_mode_tx)),
        .me_mode = std::move(me_mode),
        .meeting_capture = graph.meeting_capture,
        .feed = graph.feed,
        .voice_io = graph.voice_io,
    });

    // The feed error was only logged.
    graph.feed_error.reset();
    // Holding the senders in the handle keeps the way open for glossary changes to reach the
    // running streams.
    handle->them_glossary.emplace(std::move(them_glossary_tx));
    handle->me_glossary.emplace(std::move(me_glossary_tx));
    // The graph is moved last, because the tasks and the controls above still take their parts out
    // of it.
    handle->audio.emplace(std::move(graph));
    co_return Result(std::move(handle));
}

}  // namespace qx::engine

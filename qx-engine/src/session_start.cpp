/*
 * Starts a session as a coroutine that holds the lifecycle lock while it picks the meeting app,
 * publishes "starting", opens the usage meter if there is one and builds the session. Only a
 * successful build fills session_, after which the state turns live and the lock is released. A
 * failure after "starting" goes back to idle with the error kept in the state, while earlier
 * failures leave the state untouched. Blocking backend queries run through spawn_blocking, and the
 * app list, recorded meeting id and usage slot each have their own mutex.
 */
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "qx/audio/audio_backend.hpp"
#include "qx/audio/audio_error.hpp"
#include "qx/engine/channel_controls.hpp"
#include "qx/engine/engine.hpp"
#include "qx/engine/engine_handles.hpp"
#include "qx/engine/engine_meter.hpp"
#include "qx/engine/meter_watch.hpp"
#include "qx/engine/session_build.hpp"
#include "qx/engine/session_handle.hpp"
#include "qx/log.hpp"
#include "qx/model/app_label.hpp"
#include "qx/rt/spawn_blocking.hpp"
#include "qx/uuid.hpp"

namespace qx::engine {

namespace {

namespace asio = boost::asio;

// "pid:" and an optional single "+" followed by decimal digits whose value fits in 32
// bits unsigned; anything else names a bundle identifier.
std::optional<std::uint32_t> parse_pid_name(std::string_view name) {
    if (!name.starts_with("pid:")) return std::nullopt;
    std::string_view rest = name.substr(4);
    if (rest.starts_with('+')) rest.remove_prefix(1);
    // This check turns away "pid:", "pid:-1" and "pid:++7", which then count as bundle
    // identifiers.
    if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // Digits alone are not enough: "pid:4294967296" is one past the 32-bit range, so from_chars
    // reports an error and the name is not taken as a pid.
    if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    return value;
}

// Picks the mode the meter is opened with. Listening needs speech support for the user's own
// language, speaking for the other side's, plus an installed virtual microphone that is not muted.
// With speaking on, listening off and subtitles on, the result is Speaking; take the virtual
// microphone away and it falls to SubtitlesOnly.
UsageMode initial_usage(const LanguagePair& languages, const ChannelState& channels, bool virtual_mic_installed) {
    const bool listen = channels.listen && speech_supported(languages.mine);
    const bool speak = speech_supported(languages.theirs) && channels.speak_mode != SpeakMode::Off;
    if (virtual_mic_installed && !channels.mic_muted && speak) {
        return listen ? UsageMode::ListeningAndSpeaking : UsageMode::Speaking;
    }
    if (listen) return UsageMode::Listening;
    if (channels.subtitles) return UsageMode::SubtitlesOnly;
    return UsageMode::None;
}

}  // namespace

std::optional<std::string> Engine::recorded_meeting_id() const {
    std::lock_guard lock(recorded_mutex_);
    return recorded_meeting_id_;
}

// Returns a copy of the list from the last successful query, without asking the backend again.
std::vector<audio::MeetingApp> Engine::meeting_apps() const {
    std::lock_guard lock(meeting_apps_mutex_);
    return meeting_apps_;
}

asio::awaitable<std::expected<std::vector<audio::MeetingApp>, AppError>> Engine::list_meeting_apps() {
    using Result = std::expected<std::vector<audio::MeetingApp>, AppError>;
    // (Lambdas with captures reach coroutines as named locals: g++ 12 can destroy a
    // temporary made in a co_await expression twice.)
    auto list = [backend = backend_] { return backend->meeting_apps(); };
    auto listed = co_await rt::spawn_blocking(std::move(list));
    // Two layers can fail: the outer result is the blocking call itself, the inner one the
    // backend's own answer.
    if (!listed) co_return Result(std::unexpect, AppError{"internal", listed.error().message});
    if (!*listed) co_return Result(std::unexpect, from_audio(std::move(listed->error())));
    {
        // The cache is copied before the list is moved into the result, and a failed query leaves
        // the earlier list in place.
        std::lock_guard lock(meeting_apps_mutex_);
        meeting_apps_ = **listed;
    }
    co_return Result(std::move(**listed));
}

asio::awaitable<std::expected<SessionSnapshot, AppError>> Engine::start_session(StartSessionRequest request) {
    using Result = std::expected<SessionSnapshot, AppError>;
    // Holds the engine alive across every suspension below, and is handed on to the watch task's
    // handles and the build.
    auto self = shared_from_this();
    request.channels = bounded_channels(request.channels);

    // One session at a time; the lifecycle lock is held for the whole start. A stop
    // keeps it to its end, so a start never runs alongside a stop's later steps.
    auto lifecycle = co_await session_lock_.lock();
    if (session_) co_return Result(std::unexpect, AppError{"session.already_running", "a session is already running"});

    // The meeting application.
    audio::MeetingApp app;
    const std::optional<std::string>& named = request.meeting_bundle_id;
    if (auto pid = named ? parse_pid_name(*named) : std::nullopt) {
        app = audio::MeetingApp{.bundle_id = fmt::format("pid:{}", *pid),
                                .name = fmt::format("pid {}", *pid),
                                .pid = static_cast<std::int32_t>(*pid),
                                .in_call = true};
    } else {
        // A failed listing counts as an empty one. A named app can still start, with only its
        // identifier known, while an unnamed start ends in session.no_meeting.
        auto listed = co_await list_meeting_apps();
        const std::vector<audio::MeetingApp> apps = listed ? std::move(*listed) : std::vector<audio::MeetingApp>{};
        const audio::MeetingApp* found = nullptr;
        if (named) {
            auto it = std::find_if(apps.begin(), apps.end(), [&](const auto& a) { return a.bundle_id == *named; });
            if (it != apps.end()) found = &*it;
            app = found ? *found : audio::MeetingApp{.bundle_id = *named, .name = *named};
        } else {
            // Without a name, the first app in a call wins; only if there is none does the first
            // one producing audio do.
            auto it = std::find_if(apps.begin(), apps.end(), [](const auto& a) { return a.in_call; });
            if (it == apps.end()) it = std::find_if(apps.begin(), apps.end(), [](const auto& a) { return a.producing_audio; });
            if (it == apps.end()) co_return Result(std::unexpect, AppError{"session.no_meeting", "no meeting app detected"});
            app = *it;
        }
    }

    // "starting".
    {
        std::lock_guard lock(overlay_flags_mutex_);
        overlay_flags_.overlay_requested = false;
        overlay_flags_.overlay_suppressed = false;
    }
    with_state([&](SessionState& s) {
        s.status = SessionStatus::Starting;
        s.meeting = app;
        s.languages = request.languages;
        s.channels = request.channels;
        // The request's channels are taken over except for a held push-to-talk key, so a session
        // never begins with it pressed.
        s.channels.push_to_talk_pressed = false;
        s.save_transcript = request.save_transcript;
        s.last_error.reset();
        s.them = ProviderStatus{Channel::Them, ProviderPhase::Connecting, std::nullopt, std::nullopt};
        s.me = ProviderStatus::off(Channel::Me);
    });
    publish_state();

    // The session id (also the meeting record's id).
    const std::string session_id = Uuid::v7(clock_).to_string();

    // Shared way out once "starting" has been published. It does not release the metering, so a
    // caller that has already stored a usage slot must end that first.
    auto fail = [&](AppError error) {
        with_state([&](SessionState& s) {
            s.status = SessionStatus::Idle;
            s.last_error = error;
            s.them.status = ProviderPhase::Off;
        });
        publish_state();
        return Result(std::unexpect, std::move(error));
    };

    // The usage meter, when the account side provides one.
    if (meter_) {
        // A stop that came before may still be ending its metered session on the server;
        // that end names its own session, so this open does not wait for it.
        auto query = [backend = backend_] { return backend->devices(); };
        auto devices = co_await rt::spawn_blocking(std::move(query));
        if (!devices) co_return fail(AppError{"internal", devices.error().message});
        const UsageMode initial = initial_usage(request.languages, request.channels, devices->virtual_mic_installed);
        auto [notice_tx, notice_rx] = rt::Mpsc<AppError>::unbounded();
        // The same tag the meeting's header carries.
        std::string label = app_label(app.name);
        std::string id = session_id;
        auto opened = co_await meter_->open(std::move(id), std::move(label), request.languages, initial,
                                            std::move(notice_tx));
        if (!opened) co_return fail(std::move(opened.error()));
        // The watch task passes usage changes on and stops the session on the meter's word.
        auto [usage_tx, usage_rx] = rt::Watch<UsageMode>::channel(initial);
        auto executor = co_await asio::this_coro::executor;
        rt::TaskHandle watch =
            spawn_own(executor, meter_watch_task(meter_, std::move(notice_rx), std::move(usage_rx), EngineHandles::of(self)));
        // From here end_metering can find the metered session through the slot. The lock lasts to
        // the end of this block, which must not suspend while holding it.
        std::lock_guard lock(usage_mutex_);
        usage_.emplace(UsageSlot{std::move(usage_tx), std::move(watch), session_id});
    }

    // The build.
    SessionValues values{request.languages, request.channels, request.save_transcript};
    std::string meeting_id = session_id;
    auto built = co_await build_session(self, std::move(meeting_id), std::move(app), values);
    if (!built) {
        // Takes the slot out, aborts the watch task and closes the metered session before the
        // failure is published; without a meter it does nothing.
        co_await end_metering(StopCaller::Outside);
        co_return fail(std::move(built.error()));
    }

    // "live".
    session_ = std::move(*built);
    {
        std::lock_guard lock(recorded_mutex_);
        recorded_meeting_id_ = session_->meeting_id;
    }
    with_state([&](SessionState& s) {
        s.status = SessionStatus::Live;
        // A clock reading before 1970 is stored as 0 rather than as a negative time.
        s.started_at_unix_ms = std::max<std::int64_t>(clock_.unix_ms(), 0);
    });
    // The session is in place, so a waiting stop may go ahead from here. The snapshot returned
    // below shows the state at that moment, which need not be live any more.
    lifecycle.unlock();
    apply_controls();
    publish_state();
    refresh_overlay();
    co_return Result(snapshot());
}

}  // namespace qx::engine

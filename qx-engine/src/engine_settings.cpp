// The engine's operations outside the channel controls: the user's settings, provider
// credentials, the capture permissions and the glossary reload into a running session.

#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "qx/audio/audio_backend.hpp"
#include "qx/engine/channel_controls.hpp"
#include "qx/engine/engine.hpp"
#include "qx/engine/event_sink.hpp"
#include "qx/engine/glossary.hpp"
#include "qx/engine/piece_store.hpp"
#include "qx/engine/session_handle.hpp"
#include "qx/engine/ui_event.hpp"
#include "qx/log.hpp"
#include "qx/providers/credential_store.hpp"
#include "qx/rt/spawn_blocking.hpp"
#include "qx/store/session_glossary.hpp"
#include "qx/store/store.hpp"

namespace qx::engine {

namespace {
constexpr std::string_view kTarget = "qx_engine::engine";
}  // namespace

std::expected<Settings, AppError> Engine::update_settings(Settings settings) {
    return change_settings([&](Settings& current) { current = std::move(settings); }, true);
}

std::expected<Settings, AppError> Engine::edit_settings(const std::function<void(Settings&)>& change) {
    return change_settings(change, true);
}

std::expected<Settings, AppError> Engine::change_settings(const std::function<void(Settings&)>& change,
                                                          bool defaults_follow) {
    // One writer at a time, from the copy to the announcement: a change made meanwhile
    // is never overwritten by a copy taken before it, and the events leave in the order
    // of the saves.
    std::lock_guard write(settings_write_mutex_);
    Settings next = settings();
    change(next);
    next.default_channels = bounded_channels(next.default_channels);

    // Saved first: a refused document changes nothing.
    if (store_) {
        if (auto saved = store_->save_settings(next); !saved) {
            return std::unexpected(store::to_app_error(saved.error()));
        }
    }
    // Adopted.
    std::optional<std::string> old_output;
    {
        std::lock_guard lock(settings_mutex_);
        old_output = std::exchange(settings_.listen_output_device, next.listen_output_device);
        settings_ = next;
    }
    // The playback device follows a changed choice (the backend is called outside the
    // short locks).
    if (old_output != next.listen_output_device && backend_) {
        backend_->set_preferred_output(next.listen_output_device);
    }
    // Idle, the published defaults follow the settings; a running session keeps its own.
    if (defaults_follow) {
        with_state([&](SessionState& s) {
            if (s.status != SessionStatus::Idle) return;
            s.channels = next.default_channels;
            s.languages = next.languages;
            s.save_transcript = next.save_transcripts;
        });
    }
    // Announced: every page replaces its copy of the settings with this one.
    sink_->emit(UiEvent::SettingsChanged{next});
    if (defaults_follow) {
        publish_state();
        refresh_overlay();
    }
    return next;
}

boost::asio::awaitable<std::expected<Settings, AppError>> Engine::change_settings_in_task(
    std::function<void(Settings&)> change, bool defaults_follow) {
    // Tasks queue here, so a write that waits holds at most one thread of the pool.
    auto turn = co_await settings_task_writers_.lock();
    // The task resumes only once the write has run: the writer after it follows it.
    auto write = [this, keep = weak_from_this().lock(), change = std::move(change), defaults_follow] {
        return change_settings(change, defaults_follow);
    };
    auto written = co_await rt::spawn_blocking_to_end(std::move(write));
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return std::move(*written);
}

boost::asio::awaitable<void> Engine::edit_settings_for_alert(std::function<void(Settings&)> change) {
    auto updated = co_await change_settings_in_task(std::move(change), true);
    if (!updated) log::warn(kTarget, "failed to update settings", {{"error", log::Display{updated.error().message}}});
}

std::expected<void, AppError> Engine::save_credential(ProviderKind kind, std::string_view field,
                                                      std::string_view value) {
    if (!credentials_) return std::unexpected(AppError::internal("no credential store"));
    if (auto saved = credentials_->save_credential(kind, field, value); !saved) {
        return std::unexpected(AppError::internal(saved.error()));
    }
    return {};
}

audio::PermissionPair Engine::permissions() {
    if (!backend_) return {};
    audio::PermissionPair answer = backend_->permissions();
    if (answer.system_audio != audio::PermissionStatus::Granted) {
        // The platform cannot always tell; a capture that stayed silent already showed it.
        const bool missing = with_alerts([](const ActiveAlerts& alerts) {
            return !alerts
                        .ids_where([](const Alert& a) {
                            const auto* p = std::get_if<AlertKind::PermissionMissing>(&a.kind.value);
                            return p && p->permission == audio::PermissionKind::SystemAudio;
                        })
                        .empty();
        });
        if (missing) answer.system_audio = audio::PermissionStatus::Denied;
    }
    return answer;
}

boost::asio::awaitable<void> Engine::reload_glossary() {
    // Every stored term.
    if (!store_) co_return;
    auto listed = store_->list_glossary();
    if (!listed) {
        log::warn(kTarget, "failed to reload glossary", {{"error", log::Display{listed.error().message()}}});
        co_return;
    }
    // The session's order of the terms and its language pair.
    const LanguagePair languages = with_state([](const SessionState& s) { return s.languages; });
    const std::vector<GlossaryTerm> terms = store::session_glossary(*listed);

    // Hits of later lines use the new terms.
    {
        std::lock_guard lock(controls_mutex_);
        if (controls_ && controls_->pieces) {
            controls_->pieces->with([&](PieceStore& pieces) { pieces.set_glossary(terms); });
        }
    }

    // The session's own lists, under the lifecycle lock so that no start or stop's
    //    take runs meanwhile; the stream tasks hand the new lists to their providers.
    auto lifecycle = co_await session_lock_.lock();
    if (!session_) co_return;
    if (session_->terms) {
        std::unique_lock lock(session_->terms->mutex);
        session_->terms->terms = terms;
    }
    if (session_->them_glossary) session_->them_glossary->send(build_glossary(terms, languages.theirs, languages.mine));
    if (session_->me_glossary) session_->me_glossary->send(build_glossary(terms, languages.mine, languages.theirs));
}

}  // namespace qx::engine

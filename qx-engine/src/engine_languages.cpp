// Changing the language pair: the published state and the saved settings take the new
// pair at once, and a running session is started again on it.

#include <functional>
#include <optional>
#include <utility>

#include "qx/engine/engine.hpp"
#include "qx/engine/start_session_request.hpp"
#include "qx/log.hpp"

namespace qx::engine {

namespace {
constexpr std::string_view kTarget = "qx_engine::engine";
}  // namespace

StartSessionRequest restart_request(const SessionState& state) {
    return StartSessionRequest{
        .languages = state.languages,
        .channels = state.channels,
        .save_transcript = state.save_transcript,
        .meeting_bundle_id = state.meeting ? std::optional(state.meeting->bundle_id) : std::nullopt,
    };
}

boost::asio::awaitable<std::expected<void, AppError>> Engine::set_languages(LanguagePair languages) {
    using Result = std::expected<void, AppError>;

    // The published pair, and whether a session runs on the old one.
    const SessionStatus status = with_state([&](SessionState& s) {
        s.languages = languages;
        return s.status;
    });

    // The saved pair, announced like any settings change: every page keeps its own copy
    // of the settings and saves it back whole, so a page that missed the new pair would
    // show and later write back the old one. A pair that cannot be saved would be lost
    // at the next launch, so the failure is logged and reported once the session is
    // settled.
    std::optional<AppError> unsaved;
    std::function<void(Settings&)> take_pair = [languages](Settings& s) { s.languages = languages; };
    if (auto saved = co_await change_settings_in_task(std::move(take_pair), false); !saved) {
        unsaved = std::move(saved.error());
        log::warn(kTarget, "failed to update settings", {{"error", log::Display{unsaved->message}}});
    }
    const Result settled = unsaved ? Result(std::unexpect, *unsaved) : Result();

    // No session: the new pair is only shown.
    if (status != SessionStatus::Live && status != SessionStatus::Paused) {
        publish_state();
        co_return settled;
    }

    // The running session again, on the new pair.
    const StartSessionRequest request = with_state([](const SessionState& s) { return restart_request(s); });
    auto stopped = co_await stop_session(StopCaller::Restart);
    if (!stopped) co_return Result(std::unexpect, std::move(stopped.error()));
    auto started = co_await start_session(request);
    if (!started) co_return Result(std::unexpect, std::move(started.error()));
    co_return settled;
}

}  // namespace qx::engine

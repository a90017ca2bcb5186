#pragma once

// Builds everything one session consists of, in a fixed order: the glossary of the
// language pair, the providers of both directions, the audio graph, the meeting record,
// the shared records of the two streams and the session tasks, all under one
// cancellation token (a child of the engine's) in one task set. It installs the
// session's controls in the engine and returns the session's handle.
//
// Only three things fail a build: the glossary read, no provider for "them", and the
// audio graph. Everything later degrades the session instead (no meeting record, no
// feed, no "me" stream) and is logged.
//
//     auto handle = co_await build_session(engine, session_id, app, values);
//     if (!handle) fail(handle.error());

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qx/app_error.hpp"
#include "qx/audio/meeting_app.hpp"
#include "qx/engine/session_handle.hpp"
#include "qx/model/channel_state.hpp"
#include "qx/model/language_pair.hpp"

namespace qx::engine {

class Engine;

// The published values a session is built from.
struct SessionValues {
    LanguagePair languages;
    ChannelState channels;
    bool save_transcript = false;
};

// The title of a new meeting record: the trimmed application name, with " 网页会议"
// for a browser, kept as it is when it already ends in "会议" or "meeting" (any case),
// else with " 会议".
[[nodiscard]] std::string meeting_title(const audio::MeetingApp& app);

// Builds the session; see the file comment.
boost::asio::awaitable<std::expected<std::unique_ptr<SessionHandle>, AppError>> build_session(
    std::shared_ptr<Engine> engine, std::string meeting_id, audio::MeetingApp app, SessionValues values);

}  // namespace qx::engine

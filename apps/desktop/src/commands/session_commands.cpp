/*
 * Connects the session commands to the engine: each body reads its argument, calls the engine and
 * turns the outcome into a JSON reply or an error. Start replies with what the engine returned,
 * the others with null. The bodies are coroutines taking the call by reference, so it has to stay
 * alive until their last use of it.
 */
#include "qx/desktop/commands/session_commands.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "qx/desktop/commands/command_dispatcher.hpp"
#include "qx/desktop/update/update_gate.hpp"

namespace qx::desktop {

namespace {

using OJson = nlohmann::ordered_json;
using boost::asio::awaitable;

// JSON null for a done operation, else its error.
CommandResult null_or_error(std::expected<void, AppError> done) {
    // The error is moved out, which is fine because the parameter is this function's own copy.
    if (!done) return std::unexpected(std::move(done.error()));
    return OJson();
}

awaitable<CommandResult> start_session(const CommandCall& c) {
    // A mandatory update blocks translating; nothing in the engine changes.
    if (auto allowed = check_mandatory_update(c.states->update_gate().get()); !allowed) {
        co_return std::unexpected(std::move(allowed.error()));
    }
    engine::StartSessionRequest request = c.arg<engine::StartSessionRequest>("request");
    auto started = co_await c.engine().start_session(std::move(request));
    if (!started) co_return std::unexpected(std::move(started.error()));
    co_return OJson(*started);
}

awaitable<CommandResult> stop_session(const CommandCall& c) {
    auto stopped = co_await c.engine().stop_session();
    co_return null_or_error(std::move(stopped));
}

// Pausing and resuming are the same engine call with a different target status, and the engine may
// refuse either.
awaitable<CommandResult> pause_session(const CommandCall& c) {
    co_return null_or_error(c.engine().set_paused(engine::SessionStatus::Paused));
}

awaitable<CommandResult> resume_session(const CommandCall& c) {
    co_return null_or_error(c.engine().set_paused(engine::SessionStatus::Live));
}

// The engine call reports no failure here, so the reply is null whenever the argument can be read.
awaitable<CommandResult> set_channel(const CommandCall& c) {
    c.engine().set_channel(c.arg<engine::ChannelUpdate>("request"));
    co_return OJson();
}

awaitable<CommandResult> set_languages(const CommandCall& c) {
    // Held as a local so that it lives in the coroutine frame across the wait below.
    const LanguagePair languages = c.arg<LanguagePair>("request");
    auto changed = co_await c.engine().set_languages(languages);
    co_return null_or_error(std::move(changed));
}

}  // namespace

void install_session_commands(CommandDispatcher& d) {
    d.set_body("start_session", TaskBody(start_session));
    d.set_body("stop_session", TaskBody(stop_session));
    d.set_body("pause_session", TaskBody(pause_session));
    d.set_body("resume_session", TaskBody(resume_session));
    d.set_body("set_channel", TaskBody(set_channel));
    d.set_body("set_languages", TaskBody(set_languages));
}

}  // namespace qx::desktop

/*
 * Serves the commands that report the update state, check for updates and install one. All three
 * fetch the managed updater when called, not when installed, so it may be registered after the
 * commands but before their first use.
 */
#include "qx/desktop/commands/updater_commands.hpp"

#include <nlohmann/json.hpp>

#include "qx/desktop/commands/command_dispatcher.hpp"
#include "qx/desktop/update/updater.hpp"

namespace qx::desktop {

using boost::asio::awaitable;

void install_updater_commands(CommandDispatcher& d) {
    using nlohmann::ordered_json;
    const auto updater = [](const CommandCall& c) { return c.states->get<Updater>(ManagedState::Updater); };
    d.set_body("get_update_state", CallingThreadBody([updater](const CommandCall& c) -> CommandResult {
                   return ordered_json(updater(c)->state());
               }));
    d.set_body("check_for_updates", TaskBody([updater](const CommandCall& c) -> awaitable<CommandResult> {
                   // Kept in the coroutine frame, so the handle lasts until the check has
                   // finished.
                   auto self = updater(c);
                   auto s = co_await self->check_for_updates();
                   co_return ordered_json(s);
               }));
    d.set_body("install_update", TaskBody([updater](const CommandCall& c) -> awaitable<CommandResult> {
                   auto self = updater(c);
                   bool active = false;
                   // Without a managed engine no session can be running, so the install goes ahead
                   // as inactive.
                   if (c.states->has(ManagedState::Engine)) {
                       using engine::SessionStatus;
                       const auto status = c.engine().snapshot().state.status;
                       // Starting and stopping count as active too, not just a live or paused
                       // session. The status is read once, before the install begins.
                       active = status == SessionStatus::Starting || status == SessionStatus::Live ||
                                status == SessionStatus::Paused || status == SessionStatus::Stopping;
                   }
                   auto done = co_await self->install_update(active);
                   if (!done) co_return std::unexpected(std::move(done.error()));
                   co_return ordered_json();
               }));
}

}  // namespace qx::desktop

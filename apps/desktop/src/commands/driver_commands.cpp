/*
 * Binds two commands to one driver installer: the first replies with its status as JSON, the
 * second hands it the caller's prompt and replies with the outcome or the error.
 */
#include "qx/desktop/commands/driver_commands.hpp"

#include <nlohmann/json.hpp>

#include "qx/desktop/commands/command_dispatcher.hpp"
#include "qx/desktop/vmic/driver_installer.hpp"

namespace qx::desktop {

using boost::asio::awaitable;

void install_driver_commands(CommandDispatcher& d, std::shared_ptr<DriverInstaller> installer) {
    // Captures live in the lambda object, not in the coroutine's frame, so the registered body
    // must outlive each run of it.
    d.set_body("get_driver_status", TaskBody([installer](const CommandCall&) -> awaitable<CommandResult> {
                   auto s = co_await installer->status();
                   co_return nlohmann::ordered_json(s);
               }));
    d.set_body("install_virtual_mic", TaskBody([installer](const CommandCall& c) -> awaitable<CommandResult> {
                   auto prompt = c.arg<std::string>("prompt");
                   auto done = co_await installer->install(std::move(prompt));
                   if (!done) co_return std::unexpected(std::move(done.error()));
                   co_return nlohmann::ordered_json(*done);
               }));
}

}  // namespace qx::desktop

/*
 * Serves the commands that request and refresh a meeting's summary. Both gather the store, account
 * and sync service from the call, pass them with the meeting id to the sync library and turn its
 * result into the reply.
 */
#include "qx/desktop/commands/summary_commands.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "qx/account/account.hpp"
#include "qx/desktop/commands/command_dispatcher.hpp"
#include "qx/sync/meeting_summaries.hpp"
#include "qx/sync/sync_service.hpp"

namespace qx::desktop {

namespace {

using boost::asio::awaitable;

// The account is dereferenced without a check, so it must be managed before either command runs;
// the sync service is passed on as it was found.
sync::SummaryServices services_of(const CommandCall& c) {
    return sync::SummaryServices{c.engine().store(), *c.states->get<account::Account>(ManagedState::Account),
                                 c.states->get<sync::SyncService>(ManagedState::Sync)};
}

CommandResult status_reply(sync::SummaryResult result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return nlohmann::ordered_json(*result);
}

awaitable<CommandResult> request_meeting_summary(const CommandCall& c) {
    // A local of the coroutine, so the services stay valid while the call below is suspended.
    const sync::SummaryServices services = services_of(c);
    std::string id = c.arg<std::string>("id");
    auto result = co_await sync::request_meeting_summary(services, std::move(id));
    co_return status_reply(std::move(result));
}

awaitable<CommandResult> refresh_meeting_summary(const CommandCall& c) {
    const sync::SummaryServices services = services_of(c);
    // Taken as a copy, because it is moved into the call below.
    std::string id = c.arg<std::string>("id");
    auto result = co_await sync::refresh_meeting_summary(services, std::move(id));
    co_return status_reply(std::move(result));
}

}  // namespace

void install_summary_commands(CommandDispatcher& d) {
    d.set_body("request_meeting_summary", TaskBody(&request_meeting_summary));
    d.set_body("refresh_meeting_summary", TaskBody(&refresh_meeting_summary));
}

}  // namespace qx::desktop

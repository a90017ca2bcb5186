/*
 * Adds the run_alert_action command by registering a reader for its request and a coroutine that
 * hands the request to the engine. The dispatcher runs the reader first, so the body can take a
 * finished AlertActionRequest from its arguments.
 */
#include "qx/desktop/commands/alert_action_command.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "qx/desktop/commands/command_dispatcher.hpp"
#include "qx/desktop/common/arg_reader.hpp"
#include "qx/json.hpp"

namespace qx::desktop {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

ArgResult<engine::AlertAction> read_alert_action(const Json& value) {
    auto index = read_word(value, engine::alert_action_words());
    if (!index) return std::unexpected(std::move(index.error()));
    // The word's position becomes the enum value, so alert_action_words has to keep the
    // enumerators' order.
    return static_cast<engine::AlertAction>(*index);
}

boost::asio::awaitable<CommandResult> run_alert_action(const CommandCall& c) {
    // Copied because the call is const and the alert id is moved into the engine.
    AlertActionRequest request = c.arg<AlertActionRequest>("request");
    auto done = co_await c.engine().run_alert_action(std::move(request.alert_id), request.action);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return OJson();
}

}  // namespace

ArgResult<AlertActionRequest> read_alert_action_request(const Json& value) {
    static constexpr RecordField kFields[] = {{"alertId"}, {"action"}};
    AlertActionRequest out;
    auto err = read_record(value, {"AlertActionRequest", kFields}, [&](std::size_t i, const Json& v) {
        // Index 0 is alertId and 1 is action, following kFields.
        return i == 0 ? assign(out.alert_id, json::read<std::string>(v)) : assign(out.action, read_alert_action(v));
    });
    return finish(std::move(err), std::move(out));
}

void install_alert_action_command(CommandDispatcher& d) {
    d.set_record_reader("AlertActionRequest", record_reader(&read_alert_action_request));
    d.set_body("run_alert_action", TaskBody(run_alert_action));
}

}  // namespace qx::desktop

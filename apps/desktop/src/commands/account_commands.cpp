/*
 * Runs the commands that deal with the user's account, the main window and error lines from the
 * page. Each body gets a CommandCall whose states and arguments the dispatcher has already checked
 * and read, calls the account, engine or shell, and returns JSON or an AppError for the dispatcher
 * to send. Bodies that wait on the account or engine are coroutines registered as TaskBody, while
 * the rest finish on the calling thread. That choice has to agree with the command table, because
 * set_body throws on a mismatch.
 */
#include "qx/desktop/commands/account_commands.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "qx/account/account.hpp"
#include "qx/account/account_state.hpp"
#include "qx/account/site_pages.hpp"
#include "qx/desktop/commands/command_args.hpp"
#include "qx/desktop/commands/command_dispatcher.hpp"
#include "qx/log.hpp"
#include "qx/unicode.hpp"

namespace qx::desktop {

namespace {

using OJson = nlohmann::ordered_json;
using boost::asio::awaitable;

constexpr const char* kTarget = "qx_desktop_lib::commands";

// There is no null check here: prepare refuses a call whose listed states are not managed. A
// command that uses this must therefore list Account in its table row.
const account::Account& account_of(const CommandCall& c) {
    return *c.states->get<account::Account>(ManagedState::Account);
}

CommandResult get_account(const CommandCall& c) { return account::to_json(account_of(c).get_account()); }

CommandResult sign_in(const CommandCall& c) {
    // While an attempt waits its page is opened again; otherwise a new attempt starts
    // in the user's interface language.
    auto state = account_of(c).sign_in(c.engine().settings().ui_language);
    if (!state) return std::unexpected(AppError::internal(std::move(state.error())));
    return account::to_json(*state);
}

CommandResult cancel_sign_in(const CommandCall& c) { return account::to_json(account_of(c).cancel_sign_in()); }

awaitable<CommandResult> refresh_account(const CommandCall& c) {
    // The coroutine keeps its own Account in its frame, so nothing borrowed from the managed state
    // is used across the wait.
    const account::Account account = account_of(c);
    co_return account::to_json(co_await account.refresh());
}

awaitable<CommandResult> sign_out(const CommandCall& c) {
    const bool delete_local_data = c.arg<SignOutRequest>("request").delete_local_data;
    auto state = co_await c.engine().sign_out(account_of(c), delete_local_data);
    // The engine's error goes on as it is, without the internal wrapping that sign_in gives to the
    // account's error.
    if (!state) co_return std::unexpected(std::move(state.error()));
    co_return account::to_json(*state);
}

CommandResult open_account_page(const CommandCall& c) {
    account::open_account_page(account_of(c), c.arg<engine::AccountPage>("page"), c.engine().settings().ui_language);
    // A default OJson is JSON null, the success reply of a command with nothing to return.
    return OJson();
}

CommandResult log_ui_error(const CommandCall& c) {
    qx::log::warn(kTarget, ui_error_message(c.arg<std::string>("line")), {{"window", c.window}});
    return OJson();
}

}  // namespace

// The limit counts scalars of the input, so a multi-byte character is not cut in half, and an
// escape counts once though it adds two characters. A line feed between a and b comes out as
// backslash and n, which keeps the message on one log line.
std::string ui_error_message(std::string_view line) {
    std::string out = "ui: ";
    std::size_t pos = 0;
    for (std::size_t kept = 0; kept < kUiErrorLimit && pos < line.size(); ++kept) {
        const std::size_t start = pos;
        const char32_t c = unicode::next_scalar(line, pos);
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            // Copies the input bytes that next_scalar just stepped over instead of encoding the
            // scalar again.
            default: out.append(line.substr(start, pos - start));
        }
    }
    return out;
}

void install_account_commands(CommandDispatcher& d) {
    d.set_body("get_account", CallingThreadBody(get_account));
    d.set_body("sign_in", CallingThreadBody(sign_in));
    d.set_body("cancel_sign_in", CallingThreadBody(cancel_sign_in));
    d.set_body("refresh_account", TaskBody(refresh_account));
    d.set_body("sign_out", TaskBody(sign_out));
    d.set_body("open_account_page", CallingThreadBody(open_account_page));
    d.set_body("log_ui_error", CallingThreadBody(log_ui_error));
}

void install_shell_commands(CommandDispatcher& d, std::shared_ptr<AppShell> shell) {
    // Both lambdas hold the shared pointer, so the shell lives at least as long as these bodies.
    // The dispatcher's constructor does not install them; until this runs, both commands answer
    // that they are not available.
    d.set_body("show_main_window", CallingThreadBody([shell](const CommandCall& c) -> CommandResult {
                   shell->show_main_window(c.arg<std::optional<std::string>>("route"));
                   return OJson();
               }));
    d.set_body("quit_app", CallingThreadBody([shell](const CommandCall&) -> CommandResult {
                   shell->request_quit();
                   return OJson();
               }));
}

}  // namespace qx::desktop

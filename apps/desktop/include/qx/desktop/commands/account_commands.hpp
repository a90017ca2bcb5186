#pragma once

// The account, window and shell commands: get_account, sign_in, cancel_sign_in,
// refresh_account, sign_out and open_account_page drive the account service;
// show_main_window and quit_app ask the application shell; log_ui_error writes what a
// page reports into the application log.
//
// Every account command replies the AccountState. The account's locks are held only
// inside the service's own calls (a copy or an assignment), never while the browser is
// opened or an event is emitted.
//
//     install_account_commands(dispatcher);           // with the dispatcher's other bodies
//     install_shell_commands(dispatcher, app_shell);  // once the shell exists

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qx::desktop {

class CommandDispatcher;

// The window and lifetime operations of the application shell that commands ask for.
// The application implements it over its windows and its quit sequence; both calls
// come on the main thread and return without waiting for the work to finish.
class AppShell {
public:
    virtual ~AppShell() = default;

    // Shows, unminimizes and focuses the main window; with a route, then broadcasts
    // "app:navigate" with it. Failures are logged by the shell.
    virtual void show_main_window(std::optional<std::string> route) = 0;

    // Asks the application to exit with status 0 through its quit sequence (which stops
    // a running session first). Only posts the request: the caller's reply leaves
    // before the sequence runs.
    virtual void request_quit() = 0;
};

// The longest page text log_ui_error keeps, in Unicode scalar values.
inline constexpr std::size_t kUiErrorLimit = 1000;

// The log message of log_ui_error: "ui: " and the first kUiErrorLimit scalar values of
// `line`, with line breaks and tabs written as \n, \r and \t so that a page's text
// stays on one log line.
[[nodiscard]] std::string ui_error_message(std::string_view line);

// Installs the bodies of the account commands and log_ui_error.
void install_account_commands(CommandDispatcher& dispatcher);

// Installs show_main_window and quit_app over `shell` (until then they reply that they
// are not available).
void install_shell_commands(CommandDispatcher& dispatcher, std::shared_ptr<AppShell> shell);

}  // namespace qx::desktop

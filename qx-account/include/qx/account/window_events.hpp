#pragma once

// The way named events that do not come from the session engine ("account:changed",
// the updater's, the sync's and the tray's) reach the user interface: the application
// implements it over its windows, so that every window (and every listener of the
// application) receives the event with its JSON payload.
//
//     events.emit("account:changed", to_json_text(state));
//
// Called from any thread or task; an implementation hands the event on and returns.

#include <expected>
#include <string>
#include <string_view>

namespace qx::account {

class WindowEvents {
public:
    virtual ~WindowEvents() = default;

    // Sends the event `name` with `payload_json` (one compact JSON value) to every window.
    // The error text when the windowing side refuses the event.
    virtual std::expected<void, std::string> emit(std::string_view name, std::string payload_json) = 0;

    // Brings the main window forward (shows it, un-minimizes it, focuses it); nothing
    // else changes. The default does nothing.
    virtual void show_main_window() {}
};

}  // namespace qx::account

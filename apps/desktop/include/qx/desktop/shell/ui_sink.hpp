#pragma once

// The engine's event sink in the application: every UiEvent with a name goes to all
// windows as that named event with its JSON payload; a UiCommand is posted to the main
// thread and run there by apply_ui_command (window operations, the overlay's placement,
// URLs). emit() never waits for the main thread and reports nothing to the engine.
//
//     auto sink = std::make_shared<UiSink>(host, UiCommandHooks{.open_url = ..., .open_account_page = ...});
//     parts.sink = sink;
//
// The overlay is placed once, at its first show: near the bottom of its display,
// centred (overlay_placement.hpp). Later shows leave it where it is.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "qx/desktop/shell/window_host.hpp"
#include "qx/engine/event_sink.hpp"
#include "qx/engine/ui_command.hpp"

namespace qx::desktop {

// What the commands need beyond the windows.
struct UiCommandHooks {
    // Opens a URL with the system's handler (system-settings panes included); empty:
    // the host's opener.
    std::function<WindowResult(const std::string& url)> open_url;
    // Opens an account page of the product's site in the browser; empty: nothing.
    std::function<void(engine::AccountPage page)> open_account_page;
};

// Runs one command on the main thread. `overlay_placed` is the process's "first show
// already happened" flag, set (atomically) by the first request to show the overlay.
void apply_ui_command(WindowHost& host, const engine::UiCommand& command, std::atomic<bool>& overlay_placed,
                      const UiCommandHooks& hooks);

class UiSink final : public engine::EventSink {
public:
    // `host` must outlive the sink's posted work (it lives for the process).
    UiSink(std::shared_ptr<WindowHost> host, UiCommandHooks hooks = {});

    void emit(engine::UiEvent event) override;

private:
    struct Shared {
        std::shared_ptr<WindowHost> host;
        UiCommandHooks hooks;
        std::atomic<bool> overlay_placed{false};
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace qx::desktop

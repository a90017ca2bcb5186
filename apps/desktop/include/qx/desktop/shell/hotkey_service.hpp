#pragma once

// The global hotkeys: the bindings meant to be registered, their registration with the
// global-shortcut facility, suspension while the settings page records a new binding,
// and what each shortcut does to the engine.
//
// The entry list holds the (shortcut, action) pairs in the order they were added; the
// suspended flag and a generation counter (one step per change of the flag) mark a
// suspension, so that the 60 s recording time-out of an old suspension does nothing.
// The lock guards only these fields: it is never held during a facility call, an engine
// call or a spawn.
//
//     auto hotkeys = std::make_shared<HotkeyService>(facility, engine, gate, runtime, clock);
//     facility->set_handler([h = hotkeys.get()](auto& s, auto st) { h->on_shortcut(s, st); });
//     hotkeys->apply(engine->settings().hotkeys);
//
// apply() and set_suspended() run on their caller's thread; on_shortcut() on the
// facility's event thread, where push-to-talk and the overlay toggle act at once and the
// other actions are spawned on the runtime.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "qx/desktop/common/command_engine.hpp"
#include "qx/desktop/shell/hotkey_binding.hpp"
#include "qx/desktop/update/update_gate.hpp"
#include "qx/kit/global_shortcuts.hpp"
#include "qx/rt/runtime_clock.hpp"

namespace qx::kit {
class Application;
}

namespace qx::desktop {

class HotkeyService : public std::enable_shared_from_this<HotkeyService> {
public:
    struct Entry {
        kit::Shortcut shortcut;
        HotkeyAction action = HotkeyAction::ToggleSession;

        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // How long a suspension lasts at most.
    static constexpr rt::Duration kRecordingTimeout = std::chrono::seconds(60);

    HotkeyService(std::shared_ptr<kit::GlobalShortcuts> facility, std::shared_ptr<CommandEngine> engine,
                  std::shared_ptr<const UpdateGate> update_gate, boost::asio::any_io_executor runtime,
                  rt::RuntimeClock& clock);

    // Makes the registered shortcuts match the bindings (the usable ones, in
    // registration order). Nothing happens when the list is unchanged; while suspended
    // only the list changes.
    void apply(const Hotkeys& hotkeys);
    // Suspends (unregisters everything, releases push-to-talk, starts the time-out) or
    // resumes (registers the list as it then stands). Nothing when already so.
    void set_suspended(bool suspended);
    // A shortcut event of the facility.
    void on_shortcut(const kit::Shortcut& shortcut, kit::ShortcutState state);

    // For set_hotkey: the first registered shortcut of `action` and the suspended flag,
    // read together.
    struct ActionView {
        std::optional<kit::Shortcut> registered;
        bool suspended = false;
    };
    [[nodiscard]] ActionView view(HotkeyAction action) const;
    // Replaces every entry of `action` by one with `shortcut`, at the end of the list.
    void replace(HotkeyAction action, kit::Shortcut shortcut);
    [[nodiscard]] kit::GlobalShortcuts& facility() const { return *facility_; }

    [[nodiscard]] std::vector<Entry> entries() const;
    [[nodiscard]] bool suspended() const;
    [[nodiscard]] std::uint64_t generation() const;

private:
    void register_entries(const std::vector<Entry>& entries);
    void recording_timed_out(std::uint64_t generation);
    void toggle_overlay();

    std::shared_ptr<kit::GlobalShortcuts> facility_;
    std::shared_ptr<CommandEngine> engine_;
    std::shared_ptr<const UpdateGate> update_gate_;
    boost::asio::any_io_executor runtime_;
    rt::RuntimeClock& clock_;

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;   // guarded by mutex_
    bool suspended_ = false;       // guarded by mutex_
    std::uint64_t generation_ = 0; // guarded by mutex_
};

// Creates the global hotkeys of the application: the X11 shortcut facility and the
// service over `engine` and `update_gate`, kept in the application, with the facility's
// events connected; no binding is registered yet. Without an X display (or without an
// engine) it logs a warning and returns nullptr. Main thread. The application starts
// them through start_hotkeys() (commands/start_hotkeys.hpp).
std::shared_ptr<HotkeyService> create_hotkey_service(kit::Application& app, std::shared_ptr<CommandEngine> engine,
                                                     std::shared_ptr<const UpdateGate> update_gate,
                                                     boost::asio::any_io_executor runtime);

}  // namespace qx::desktop

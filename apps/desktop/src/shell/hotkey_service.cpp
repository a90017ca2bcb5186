/*
 * Keeps the registered global shortcuts in step with the settings and turns presses into engine
 * commands. apply() replaces the table of entries, and on_shortcut() looks each press up in it.
 * Suspending unregisters the shortcuts but keeps the table, so that resuming, by request or by
 * timeout, can register it again. One mutex guards the table, the suspended flag and the
 * generation counter, and it is released before the shortcut facility or the engine is called.
 */
#include "qx/desktop/shell/hotkey_service.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "qx/kit/application.hpp"
#include "qx/log.hpp"
#include "qx/rt/sleep.hpp"
#include "qx/rt/spawn_detached.hpp"

namespace qx::desktop {

namespace {

constexpr std::string_view kTarget = "qx_desktop_lib::hotkeys";

using Awaitable = boost::asio::awaitable<void>;

void log_register_failure(HotkeyAction action, const std::string& error) {
    qx::log::warn(kTarget, "could not register global shortcut",
                  {{"action", hotkey_action_word(action)}, {"error", qx::log::Display{error}}});
}

// Unusable text is logged and costs only this action its shortcut; apply() carries on with the
// others.
std::optional<kit::Shortcut> parse_saved_binding(HotkeyAction action, const std::string& text) {
    auto shortcut = parse_usable_binding(text);
    if (!shortcut) {
        qx::log::warn(kTarget, "saved shortcut is not usable; it stays off",
                      {{"action", hotkey_action_word(action)}, {"text", text}});
    }
    return shortcut;
}

// Starts or stops the session; a start first asks the updater whether it must wait.
Awaitable toggle_session_hotkey(std::shared_ptr<CommandEngine> engine, std::shared_ptr<const UpdateGate> gate) {
    std::optional<AppError> failure;
    // Every status other than Idle, Paused included, makes the hotkey a stop. The status is read
    // when the coroutine runs, not when the key was pressed.
    if (engine->snapshot().state.status != engine::SessionStatus::Idle) {
        auto stopped = co_await engine->stop_session();
        if (!stopped) failure = stopped.error();
    } else if (auto allowed = check_mandatory_update(gate.get()); !allowed) {
        // A refused start brings up the update page, since a hotkey has no page of its own to show
        // the reason. Returning here also skips the failure warning below.
        engine->send_ui(engine::UiCommand::ShowMainWindow{std::string("/settings/update")});
        qx::log::info(kTarget, "hotkey start refused: update required", {{"code", allowed.error().code}});
        co_return;
    } else {
        const Settings settings = engine->settings();
        engine::StartSessionRequest request{settings.languages, settings.default_channels, settings.save_transcripts,
                                            std::nullopt};
        auto started = co_await engine->start_session(std::move(request));
        if (!started) failure = started.error();
    }
    if (failure) qx::log::warn(kTarget, "toggle session from hotkey failed", {{"code", failure->code}});
}

Awaitable pause_hotkey(std::shared_ptr<CommandEngine> engine) {
    const bool paused = engine->snapshot().state.status == engine::SessionStatus::Paused;
    // Only Paused turns into Live; any other status asks for Paused. The engine may refuse, which
    // is logged at debug level only.
    auto result = engine->set_paused(paused ? engine::SessionStatus::Live : engine::SessionStatus::Paused);
    if (!result) qx::log::debug(kTarget, "pause hotkey ignored", {{"code", result.error().code}});
    co_return;
}

Awaitable toggle_mic_hotkey(std::shared_ptr<CommandEngine> engine) {
    engine::ChannelUpdate update;
    update.mic_muted = !engine->snapshot().state.channels.mic_muted;
    engine->set_channel(update);
    co_return;
}

// The shared pointer is held by the coroutine, so the service stays alive for the whole wait. The
// clock is held by reference and has to outlive it.
Awaitable recording_timeout(std::shared_ptr<HotkeyService> service, rt::RuntimeClock& clock,
                            std::uint64_t generation, void (*fire)(HotkeyService&, std::uint64_t)) {
    co_await rt::sleep(clock, HotkeyService::kRecordingTimeout);
    fire(*service, generation);
}

}  // namespace

HotkeyService::HotkeyService(std::shared_ptr<kit::GlobalShortcuts> facility, std::shared_ptr<CommandEngine> engine,
                             std::shared_ptr<const UpdateGate> update_gate, boost::asio::any_io_executor runtime,
                             rt::RuntimeClock& clock)
    : facility_(std::move(facility)),
      engine_(std::move(engine)),
      update_gate_(std::move(update_gate)),
      runtime_(std::move(runtime)),
      clock_(clock) {}

void HotkeyService::apply(const Hotkeys& hotkeys) {
    std::vector<Entry> fresh;
    // Entries follow kRegistrationOrder, which matters twice: the comparison with entries_ depends
    // on order, and on_shortcut() takes the first match.
    for (auto action : kRegistrationOrder) {
        if (auto shortcut = parse_saved_binding(action, hotkey_binding(hotkeys, action))) {
            fresh.push_back({std::move(*shortcut), action});
        }
    }
    std::vector<Entry> old;
    {
        std::lock_guard lock(mutex_);
        if (fresh == entries_) return;
        old = std::exchange(entries_, fresh);
        // During a suspension only the table changes. The old shortcuts are already unregistered,
        // and set_suspended(false) will register the new table.
        if (suspended_) return;
    }
    // All old shortcuts go before any new one is registered. If a shortcut moved from one action
    // to another, the reverse order would remove it just after it was added.
    for (const auto& entry : old) {
        if (auto r = facility_->unregister_shortcut(entry.shortcut); !r) {
            qx::log::debug(kTarget, "shortcut was not registered", {{"error", qx::log::Display{r.error()}}});
        }
    }
    register_entries(fresh);
}

void HotkeyService::set_suspended(bool suspended) {
    std::vector<Entry> copy;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (suspended_ == suspended) return;
        suspended_ = suspended;
        // Every real change of state gets a new number, which ties a timer to its own suspension.
        // Suspend, resume and suspend again give 1, 2 and 3 from a start of 0; the first timer
        // wakes with 1, finds 3 and does nothing.
        generation = ++generation_;
        copy = entries_;
    }
    if (!suspended) {
        register_entries(copy);
        return;
    }
    // Once unregistered, a held push-to-talk key can no longer report its release, so talking is
    // switched off here.
    engine_->set_push_to_talk(false);
    // The result is ignored because an entry whose registration failed earlier has nothing to
    // unregister.
    for (const auto& entry : copy) (void)facility_->unregister_shortcut(entry.shortcut);
    // shared_from_this() requires the service to be owned by a shared pointer, as
    // create_hotkey_service() arranges.
    qx::rt::spawn_detached(runtime_,
                           recording_timeout(shared_from_this(), clock_, generation,
                                             [](HotkeyService& s, std::uint64_t g) { s.recording_timed_out(g); }));
}

void HotkeyService::recording_timed_out(std::uint64_t generation) {
    {
        std::lock_guard lock(mutex_);
        if (!suspended_ || generation_ != generation) return;
    }
    qx::log::info(kTarget, "shortcut recording timed out; shortcuts back on");
    // set_suspended() locks mutex_ itself, which is why the check above has its own scope.
    set_suspended(false);
}

void HotkeyService::register_entries(const std::vector<Entry>& entries) {
    for (const auto& entry : entries) {
        // A refused shortcut, for example one that another program holds, is logged and the loop
        // goes on with the rest.
        if (auto r = facility_->register_shortcut(entry.shortcut); !r) log_register_failure(entry.action, r.error());
    }
}

void HotkeyService::on_shortcut(const kit::Shortcut& shortcut, kit::ShortcutState state) {
    std::optional<HotkeyAction> action;
    {
        std::lock_guard lock(mutex_);
        // If two actions share a shortcut, the earlier entry gets the press.
        for (const auto& entry : entries_) {
            if (entry.shortcut == shortcut) {
                action = entry.action;
                break;
            }
        }
    }
    if (!action) return;
    const bool pressed = state == kit::ShortcutState::pressed;
    // Push to talk is the only action that needs the release as well as the press, so it is
    // handled before releases are dropped.
    if (*action == HotkeyAction::PushToTalk) {
        engine_->set_push_to_talk(pressed);
        return;
    }
    if (!pressed) return;
    switch (*action) {
        case HotkeyAction::ToggleSession:
            qx::rt::spawn_detached(runtime_, toggle_session_hotkey(engine_, update_gate_));
            break;
        case HotkeyAction::ToggleOverlay: toggle_overlay(); break;
        case HotkeyAction::Pause: qx::rt::spawn_detached(runtime_, pause_hotkey(engine_)); break;
        case HotkeyAction::ToggleMic:
            qx::rt::spawn_detached(runtime_, toggle_mic_hotkey(engine_));
            break;
        case HotkeyAction::PushToTalk: break;
    }
}

void HotkeyService::toggle_overlay() {
    // The same as the page's overlay switch with the opposite of what is shown now.
    engine_->set_overlay_visible(!engine_->snapshot().state.overlay_visible);
}

HotkeyService::ActionView HotkeyService::view(HotkeyAction action) const {
    std::lock_guard lock(mutex_);
    ActionView out;
    out.suspended = suspended_;
    for (const auto& entry : entries_) {
        if (entry.action == action) {
            out.registered = entry.shortcut;
            break;
        }
    }
    return out;
}

// Changes the table only; registering and unregistering with the facility is left to the caller.
// The entry moves to the end, so the next apply() may find the order different and register
// everything again even when the shortcuts are the same.
void HotkeyService::replace(HotkeyAction action, kit::Shortcut shortcut) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.action == action; });
    entries_.push_back({std::move(shortcut), action});
}

// Returns a copy, so the caller can go through it without holding the lock.
std::vector<HotkeyService::Entry> HotkeyService::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

bool HotkeyService::suspended() const {
    std::lock_guard lock(mutex_);
    return suspended_;
}

std::uint64_t HotkeyService::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

std::shared_ptr<HotkeyService> create_hotkey_service(kit::Application& app, std::shared_ptr<CommandEngine> engine,
                                                     std::shared_ptr<const UpdateGate> update_gate,
                                                     boost::asio::any_io_executor runtime) {
    auto facility = kit::create_x11_global_shortcuts();
    if (!facility || !engine) {
        // facility.error() may be read only when there is no facility, hence the separate text for
        // a missing engine.
        qx::log::warn(kTarget, "global shortcuts are not available",
                      {{"error", qx::log::Display{facility ? std::string("no engine") : facility.error()}}});
        return nullptr;
    }
    std::shared_ptr<kit::GlobalShortcuts> shared = std::move(*facility);
    auto service = std::make_shared<HotkeyService>(shared, std::move(engine), std::move(update_gate),
                                                   std::move(runtime), rt::steady_runtime_clock());
    // The service owns the facility, which keeps this handler. A shared pointer in the handler
    // would close a cycle and neither would be freed; with a weak one, a press that arrives after
    // the service is gone is ignored.
    std::weak_ptr<HotkeyService> weak = service;
    shared->set_handler([weak](const kit::Shortcut& shortcut, kit::ShortcutState state) {
        if (auto s = weak.lock()) s->on_shortcut(shortcut, state);
    });
    (void)app.manage(service);
    return service;
}

}  // namespace qx::desktop

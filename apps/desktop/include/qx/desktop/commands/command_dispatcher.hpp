#pragma once

// The command dispatcher: every named command of the pages arrives here with its
// JSON arguments and leaves with exactly one reply. Plain C++, JSON in and JSON out;
// the desktop kit only carries requests and replies.
//
// For one request the dispatcher
// 1. finds the command by its exact name (unknown: `invoke` returns false and the
//    caller replies `not_found_text`);
// 2. takes the managed states, then reads the JSON arguments, in the table's order;
//    the first failure is replied as a JSON string and the body does not run;
// 3. runs the body on the calling thread, or as a task on the runtime's executor
//    (which then does step 2 itself);
// 4. replies the body's result as compact JSON in the record's key order, or its
//    AppError as {"code","message"}.
//
//     CommandDispatcher d(io.get_executor());
//     d.states().manage_engine(engine);
//     d.invoke("set_original_volume", {{"percent", 40}}, "main",
//              [](bool ok, std::string json) { /* "null" */ });
//
// Bodies and states are installed before the first request; afterwards the dispatcher
// is only read, from any thread. It must outlive the tasks it starts (the application
// keeps it until the runtime has stopped).

#include <any>
#include <stdexcept>
#include <array>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qx/app_error.hpp"
#include "qx/desktop/commands/command_table.hpp"
#include "qx/desktop/common/command_engine.hpp"
#include "qx/desktop/update/update_gate.hpp"

namespace qx::desktop {

class HotkeyService;

// The singletons the commands take, looked up by kind. A command whose state is
// absent is refused before its body runs.
class ManagedStates {
public:
    void manage_engine(std::shared_ptr<CommandEngine> engine);
    // Any other state (account, sync signal, updater, tray menu), typed by its owner.
    void manage(ManagedState which, std::shared_ptr<void> state);

    // The updater's answer to "is a mandatory update pending"; none: never.
    void manage_update_gate(std::shared_ptr<const UpdateGate> gate) { update_gate_ = std::move(gate); }
    [[nodiscard]] const std::shared_ptr<const UpdateGate>& update_gate() const { return update_gate_; }

    // The global hotkeys (none: nothing is registered, the hotkey commands only save).
    void manage_hotkeys(std::shared_ptr<HotkeyService> hotkeys) { hotkeys_ = std::move(hotkeys); }
    [[nodiscard]] const std::shared_ptr<HotkeyService>& hotkeys() const { return hotkeys_; }

    [[nodiscard]] bool has(ManagedState which) const;
    // The state as its owner's type (nullptr when absent). The engine is a CommandEngine.
    template <class T>
    [[nodiscard]] std::shared_ptr<T> get(ManagedState which) const {
        return std::static_pointer_cast<T>(states_[static_cast<std::size_t>(which)]);
    }

private:
    std::array<std::shared_ptr<void>, kManagedStateCount> states_;
    std::shared_ptr<const UpdateGate> update_gate_;
    std::shared_ptr<HotkeyService> hotkeys_;
};

// One command with its arguments read: what a body receives.
struct CommandCall {
    const CommandSpec* spec = nullptr;
    std::string window;                         // label of the calling window
    std::shared_ptr<const ManagedStates> states;
    std::vector<std::pair<std::string_view, std::any>> args;  // in the table's order

    // The read value of an argument: bool, std::uint8_t, std::uint32_t, std::string,
    // std::optional<std::string>, audio::PermissionKind, engine::AccountPage, or the
    // record's type (nlohmann::json for a record without a registered reader).
    template <class T>
    [[nodiscard]] const T& arg(std::string_view key) const {
        for (const auto& [k, v] : args) {
            if (k == key) return std::any_cast<const T&>(v);
        }
        throw std::out_of_range("no such argument");
    }
    [[nodiscard]] CommandEngine& engine() const { return *states->get<CommandEngine>(ManagedState::Engine); }
};

// A body's outcome: the reply value (null for none) or an AppError.
using CommandResult = std::expected<nlohmann::ordered_json, AppError>;
using CallingThreadBody = std::function<CommandResult(const CommandCall&)>;
using TaskBody = std::function<boost::asio::awaitable<CommandResult>(const CommandCall&)>;
// Reads a record argument into its typed value, or gives the reader's error text.
using RecordReader = std::function<std::expected<std::any, std::string>(const nlohmann::json&)>;
// Wraps a typed reader (value or error text) as a RecordReader.
template <class T>
RecordReader record_reader(std::expected<T, std::string> (*read)(const nlohmann::json&)) {
    return [read](const nlohmann::json& v) -> std::expected<std::any, std::string> {
        auto r = read(v);
        if (!r) return std::unexpected(std::move(r.error()));
        return std::any(std::move(*r));
    };
}
// Receives the one reply: ok with the result's JSON text, or not ok with the error's.
using ReplyFn = std::function<void(bool ok, std::string json)>;

class CommandDispatcher {
public:
    // Task commands run on `runtime`. The bodies of the engine's small commands and the
    // readers of the records known here are installed; every other command replies an
    // "internal" error until its body is set.
    explicit CommandDispatcher(boost::asio::any_io_executor runtime);

    [[nodiscard]] ManagedStates& states() { return *states_; }

    // Installs a body; std::invalid_argument for an unknown name or the wrong kind of body.
    void set_body(std::string_view name, CallingThreadBody body);
    void set_body(std::string_view name, TaskBody body);
    // Installs the reader of a record type named in the command table.
    void set_record_reader(std::string_view record, RecordReader reader);

    // Handles one request. False only for an unknown name, with nothing replied; true
    // after replying (calling-thread commands) or after starting the task that replies.
    bool invoke(std::string_view name, const nlohmann::json& args, std::string window, ReplyFn reply);

    // The reply text for an unknown name: "Command {name} not found".
    [[nodiscard]] static std::string not_found_text(std::string_view name);

    // The page of this window is gone (reloaded, its web process ended, its window
    // closed): a push-to-talk it held down is let go, since it can no longer release it.
    void page_gone(std::string_view window);

    // Which window's page last pressed push-to-talk and has not released it.
    struct PushToTalkHolder {
        std::mutex mutex;
        std::optional<std::string> window;
    };

private:
    struct Bodies {
        CallingThreadBody calling_thread;
        TaskBody task;
    };

    // Managed states, then arguments: the call, or the error string to reply.
    [[nodiscard]] std::expected<CommandCall, std::string> prepare(const CommandSpec& spec, const nlohmann::json& args,
                                                                  std::string window) const;
    [[nodiscard]] std::expected<std::any, std::string> read_arg(const CommandArg& arg,
                                                                const nlohmann::json* value) const;

    boost::asio::any_io_executor runtime_;
    std::shared_ptr<ManagedStates> states_;
    std::map<std::string_view, Bodies> bodies_;
    std::map<std::string, RecordReader, std::less<>> record_readers_;
    std::shared_ptr<PushToTalkHolder> push_to_talk_ = std::make_shared<PushToTalkHolder>();
};

}  // namespace qx::desktop

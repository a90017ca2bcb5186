#pragma once

// The 53 commands the pages may call: for each, its name, the managed states it takes
// (looked up by the dispatcher, never sent by the page), its JSON arguments and where
// its body runs. The same list lives in apps/desktop/ipc/commands.json for the web
// user interface; a test holds the two together.

#include <cstdint>
#include <span>
#include <string_view>

namespace qx::desktop {

// How one JSON argument is read.
enum class ArgType : std::uint8_t {
    Bool,            // true or false only
    U8,              // integer literal 0..255
    U32,             // integer literal 0..2^32-1
    String,          // kept unchanged
    OptionalString,  // a string; null or an absent key read as none
    PermissionKind,  // "microphone" or "systemAudio"
    AccountPage,     // "overview", "usage", "devices", "meetings", "terms", "privacy"
    Record,          // a record (object or array form) named by CommandArg::record
};

struct CommandArg {
    std::string_view key;
    ArgType type = ArgType::Record;
    std::string_view record;  // the record's name, for ArgType::Record
};

// The singletons a command takes; their names appear in the missing-state text.
enum class ManagedState : std::uint8_t { Engine, Account, Sync, Updater, TrayMenu };
inline constexpr std::size_t kManagedStateCount = 5;

// Where a body runs: inside the call on the thread that delivered it, or as a task on
// the asynchronous runtime.
enum class Runs : std::uint8_t { CallingThread, Task };

struct CommandSpec {
    std::string_view name;
    std::span<const ManagedState> states;  // in lookup order
    std::span<const CommandArg> args;      // in reading order, after the states
    Runs runs = Runs::CallingThread;
};

// Every command, in no particular order.
[[nodiscard]] std::span<const CommandSpec> command_table() noexcept;

// The command with exactly this name (case-sensitive, whole text), or nullptr. One
// pass over the name: only the names of the same length are compared.
[[nodiscard]] const CommandSpec* find_command(std::string_view name) noexcept;

// The parameter name of a managed state ("engine", "account", "sync", "updater", "state").
[[nodiscard]] std::string_view managed_state_name(ManagedState state) noexcept;

// The argument's type in the words of the shared command list ("bool", "u8", "u32",
// "string", "string?", or the record or enumeration name).
[[nodiscard]] std::string_view arg_type_word(const CommandArg& arg) noexcept;

}  // namespace qx::desktop

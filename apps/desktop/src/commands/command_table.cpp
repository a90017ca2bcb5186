/*
 * Holds the fixed list of commands, giving for each the states it needs, its arguments and where
 * it runs, and finds an entry by name. The list and its index are built at compile time and never
 * change, so lookups need no lock. The dispatcher walks the list once to create its slots, then
 * calls find_command for each registration and each invoke. A lookup compares only names of the
 * same length. Two small functions turn states and argument types into words for messages.
 */
#include "qx/desktop/commands/command_table.hpp"

#include <array>

namespace qx::desktop {

namespace {

using enum ManagedState;
using enum Runs;

constexpr ManagedState kEngine[] = {Engine};
constexpr ManagedState kAccount[] = {Account};
// The order counts, although the next list holds the same two states: the dispatcher checks them
// from left to right and names the first one missing.
constexpr ManagedState kEngineAccount[] = {Engine, Account};
constexpr ManagedState kAccountEngine[] = {Account, Engine};
constexpr ManagedState kEngineAccountSync[] = {Engine, Account, Sync};
constexpr ManagedState kUpdater[] = {Updater};
constexpr ManagedState kTray[] = {TrayMenu};

constexpr std::span<const ManagedState> kNoState{};
constexpr std::span<const CommandArg> kNoArgs{};

// The name is what the dispatcher uses to find the reader, so it has to equal the one given to
// set_record_reader. Without a match the body receives the raw JSON.
constexpr CommandArg record(std::string_view key, std::string_view name) { return {key, ArgType::Record, name}; }

constexpr CommandArg kStartSession[] = {record("request", "StartSessionRequest")};
constexpr CommandArg kChannelUpdate[] = {record("request", "ChannelUpdate")};
// The last member, the record name, stays empty for types other than Record.
constexpr CommandArg kPressed[] = {{"pressed", ArgType::Bool, {}}};
constexpr CommandArg kPercent[] = {{"percent", ArgType::U8, {}}};
constexpr CommandArg kLanguages[] = {record("request", "LanguagePair")};
constexpr CommandArg kVisible[] = {{"visible", ArgType::Bool, {}}};
constexpr CommandArg kPermission[] = {{"kind", ArgType::PermissionKind, {}}};
constexpr CommandArg kPrompt[] = {{"prompt", ArgType::String, {}}};
constexpr CommandArg kAlertAction[] = {record("request", "AlertActionRequest")};
constexpr CommandArg kMeetingList[] = {record("request", "MeetingListQuery")};
// Shared by five commands on meetings and glossary terms, so renaming this key changes all of
// them.
constexpr CommandArg kId[] = {{"id", ArgType::String, {}}};
constexpr CommandArg kSegments[] = {record("request", "SegmentQuery")};
constexpr CommandArg kExport[] = {record("request", "ExportMeetingRequest")};
constexpr CommandArg kActionItem[] = {record("request", "ActionItemUpdate")};
constexpr CommandArg kLimit[] = {{"limit", ArgType::U32, {}}};
constexpr CommandArg kGlossaryQuery[] = {record("request", "GlossaryQuery")};
constexpr CommandArg kGlossaryTerm[] = {record("request", "GlossaryTermInput")};
constexpr CommandArg kGlossaryImport[] = {record("request", "ImportGlossaryRequest")};
constexpr CommandArg kSettings[] = {record("settings", "Settings")};
constexpr CommandArg kCredential[] = {record("request", "ProviderCredentialInput")};
constexpr CommandArg kSignOut[] = {record("request", "SignOutRequest")};
constexpr CommandArg kPage[] = {{"page", ArgType::AccountPage, {}}};
// The one optional argument: show_main_window can be called without a route.
constexpr CommandArg kRoute[] = {{"route", ArgType::OptionalString, {}}};
constexpr CommandArg kTrayMenu[] = {record("request", "TrayMenu")};
constexpr CommandArg kHotkey[] = {record("request", "HotkeyUpdate")};
constexpr CommandArg kSuspended[] = {{"suspended", ArgType::Bool, {}}};
constexpr CommandArg kLine[] = {{"line", ArgType::String, {}}};

// The last column decides which set_body overload accepts the command and whether invoke has
// replied by the time it returns. The states column is the only check made before a body runs, so
// a state the body uses must be listed there.
constexpr CommandSpec kCommands[] = {
    {"get_session_snapshot", kEngine, kNoArgs, CallingThread},
    {"start_session", kEngine, kStartSession, Task},
    {"stop_session", kEngine, kNoArgs, Task},
    {"pause_session", kEngine, kNoArgs, Task},
    {"resume_session", kEngine, kNoArgs, Task},
    {"set_channel", kEngine, kChannelUpdate, Task},
    {"set_push_to_talk", kEngine, kPressed, CallingThread},
    {"set_original_volume", kEngine, kPercent, CallingThread},
    {"set_languages", kEngine, kLanguages, Task},
    {"set_overlay_visible", kEngine, kVisible, CallingThread},
    {"list_meeting_apps", kEngine, kNoArgs, Task},
    {"get_device_status", kEngine, kNoArgs, Task},
    {"list_output_devices", kEngine, kNoArgs, Task},
    {"get_permissions", kEngine, kNoArgs, CallingThread},
    {"request_permission", kEngine, kPermission, Task},
    {"open_system_settings", kEngine, kPermission, CallingThread},
    {"install_virtual_mic", kNoState, kPrompt, Task},
    {"get_accessibility_prefs", kEngine, kNoArgs, CallingThread},
    {"get_active_alerts", kEngine, kNoArgs, CallingThread},
    {"run_alert_action", kEngine, kAlertAction, Task},
    {"list_meetings", kEngine, kMeetingList, Task},
    {"get_meeting", kEngineAccount, kId, Task},
    {"list_meeting_segments", kEngine, kSegments, Task},
    {"delete_meeting", kEngine, kId, Task},
    {"export_meeting", kEngine, kExport, Task},
    {"set_action_item_done", kEngine, kActionItem, Task},
    {"list_open_action_items", kEngine, kLimit, Task},
    {"refresh_meeting_summary", kEngineAccountSync, kId, Task},
    {"request_meeting_summary", kEngineAccountSync, kId, Task},
    {"list_glossary", kEngine, kGlossaryQuery, Task},
    {"upsert_glossary_term", kEngine, kGlossaryTerm, Task},
    {"delete_glossary_term", kEngine, kId, Task},
    {"import_glossary_csv", kEngine, kGlossaryImport, Task},
    {"get_settings", kEngine, kNoArgs, CallingThread},
    {"update_settings", kEngine, kSettings, CallingThread},
    {"get_provider_status", kEngine, kNoArgs, CallingThread},
    {"save_provider_credential", kEngine, kCredential, CallingThread},
    {"get_account", kAccount, kNoArgs, CallingThread},
    {"sign_in", kAccountEngine, kNoArgs, CallingThread},
    {"cancel_sign_in", kAccount, kNoArgs, CallingThread},
    {"refresh_account", kAccount, kNoArgs, Task},
    {"sign_out", kAccountEngine, kSignOut, Task},
    {"open_account_page", kAccountEngine, kPage, CallingThread},
    {"get_update_state", kUpdater, kNoArgs, CallingThread},
    {"check_for_updates", kUpdater, kNoArgs, Task},
    {"install_update", kUpdater, kNoArgs, Task},
    {"get_driver_status", kNoState, kNoArgs, Task},
    {"show_main_window", kNoState, kRoute, CallingThread},
    {"set_tray_menu", kTray, kTrayMenu, CallingThread},
    {"set_hotkey", kEngine, kHotkey, CallingThread},
    {"suspend_hotkeys", kNoState, kSuspended, CallingThread},
    {"quit_app", kNoState, kNoArgs, CallingThread},
    {"log_ui_error", kNoState, kLine, CallingThread},
};

// The names grouped by length, built once: index ranges into kByLength per length.
constexpr std::size_t kMaxName = 32;

// Orders the commands by name length. The shortest name is sign_in with 7 characters, followed by
// sign_out and quit_app with 8, so start[7] is 0, start[8] is 1 and start[9] is 3.
struct LengthIndex {
    std::array<const CommandSpec*, std::size(kCommands)> by_length{};
    // Lengths 0 to 32 need 33 starts, and one more slot marks the end of the last group, 34 in
    // all.
    std::array<std::size_t, kMaxName + 2> start{};  // group of length n: [start[n], start[n+1])

    constexpr LengthIndex() {
        std::size_t k = 0;
        for (std::size_t len = 0; len <= kMaxName; ++len) {
            // Recorded before the group is filled, so a length no name has gets an empty range:
            // start[9] and start[10] are both 3.
            start[len] = k;
            for (const auto& c : kCommands) {
                // Within a group the commands keep their table order.
                if (c.name.size() == len) by_length[k++] = &c;
            }
        }
        start[kMaxName + 1] = k;
    }
};

constexpr LengthIndex kIndex{};
// A name over 32 characters is picked up by no pass, which leaves the final count short. The build
// then stops, where otherwise the command would be listed but never found.
static_assert(kIndex.start[kMaxName + 1] == std::size(kCommands), "a command name is longer than kMaxName");

}  // namespace

// The span covers a constant array, so it stays valid for the whole run.
std::span<const CommandSpec> command_table() noexcept { return kCommands; }

const CommandSpec* find_command(std::string_view name) noexcept {
    // Keeps the two reads of start in bounds: the largest length let through is 32, and its end is
    // at index 33.
    if (name.size() > kMaxName) return nullptr;
    // For quit_app, length 8 gives the range from 1 up to 3. The scan compares sign_out, then
    // matches at index 2. An empty name finds an empty range and returns null.
    for (std::size_t i = kIndex.start[name.size()]; i < kIndex.start[name.size() + 1]; ++i) {
        if (kIndex.by_length[i]->name == name) return kIndex.by_length[i];
    }
    return nullptr;
}

// Supplies the field word in the dispatcher's message about a state that is not managed.
std::string_view managed_state_name(ManagedState state) noexcept {
    switch (state) {
        case Engine: return "engine";
        case Account: return "account";
        case Sync: return "sync";
        case Updater: return "updater";
        case TrayMenu: return "state";
    }
    // Reached only for a value outside the listed states, and gives the same word as TrayMenu.
    return "state";
}

std::string_view arg_type_word(const CommandArg& arg) noexcept {
    switch (arg.type) {
        case ArgType::Bool: return "bool";
        case ArgType::U8: return "u8";
        case ArgType::U32: return "u32";
        case ArgType::String: return "string";
        // The question mark tells an optional string apart from a required one.
        case ArgType::OptionalString: return "string?";
        case ArgType::PermissionKind: return "PermissionKind";
        case ArgType::AccountPage: return "AccountPage";
        // A record goes by its own name, so the argument of set_channel gives ChannelUpdate.
        case ArgType::Record: return arg.record;
    }
    return {};
}

}  // namespace qx::desktop

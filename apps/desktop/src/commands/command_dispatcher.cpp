/*
 * Carries a named command from a page to its body and sends the outcome back as JSON text through
 * a reply function. The constructor gives every command in the table a placeholder body, then
 * registers record readers and lets the install functions replace placeholders with real bodies.
 * On invoke, the name is looked up, prepare checks the managed states and reads the arguments, and
 * the body runs on the calling thread or as a spawned task. The push-to-talk holder is shared by a
 * command body and page_gone, and its mutex keeps it in step with the engine.
 */
#include "qx/desktop/commands/command_dispatcher.hpp"

#include <exception>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "qx/desktop/commands/account_commands.hpp"
#include "qx/desktop/commands/alert_action_command.hpp"
#include "qx/desktop/commands/command_args.hpp"
#include "qx/desktop/commands/device_commands.hpp"
#include "qx/desktop/commands/glossary_commands.hpp"
#include "qx/desktop/commands/history_commands.hpp"
#include "qx/desktop/commands/session_commands.hpp"
#include "qx/desktop/commands/settings_commands.hpp"
#include "qx/desktop/commands/summary_commands.hpp"
#include "qx/desktop/commands/tray_menu_command.hpp"
#include "qx/json.hpp"
#include "qx/log.hpp"
#include "qx/rt/spawn_detached.hpp"

namespace qx::desktop {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Erases the type so that arguments of different types fit in one list. std::any matches types
// exactly, so a body has to ask for the type stored here: a U8 argument is a std::uint8_t and
// cannot be fetched as an int.
template <class T>
std::expected<std::any, std::string> as_any(ArgResult<T> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return std::any(std::move(*r));
}

void send_result(const ReplyFn& reply, const CommandResult& result) {
    if (result) {
        reply(true, json::dump(*result));
    } else {
        // A failure from a body is sent as the JSON form of its AppError, whereas a call refused
        // before its body ran gets a bare JSON string from send_error_text.
        OJson error = result.error();
        reply(false, json::dump(error));
    }
}

// Wrapping the text in a JSON value escapes quotes and backslashes, so the page can parse this
// reply like the others.
void send_error_text(const ReplyFn& reply, const std::string& text) { reply(false, json::dump(Json(text))); }

// A body that throws fails only its own call.
CommandResult body_threw(const CommandSpec& spec, const std::exception& e) {
    qx::log::error("qx_desktop_lib::commands", "command failed",
                   {{"command", spec.name}, {"error", qx::log::Display{e.what()}}});
    return std::unexpected(AppError::internal(e.what()));
}

// The answer for a command that is in the table but has no body installed yet. A name outside the
// table never gets this far, since invoke returns false for it.
CommandResult not_wired(const CommandCall& call) {
    return std::unexpected(AppError::internal(fmt::format("command `{}` is not available", call.spec->name)));
}

// The bodies that only read or set engine state.
void install_engine_bodies(CommandDispatcher& d, std::shared_ptr<CommandDispatcher::PushToTalkHolder> holder) {
    d.set_body("get_session_snapshot", CallingThreadBody([](const CommandCall& c) -> CommandResult {
                   return OJson(c.engine().snapshot());
               }));
    d.set_body("set_push_to_talk", CallingThreadBody([holder](const CommandCall& c) -> CommandResult {
                   const bool pressed = c.arg<bool>("pressed");
                   // The lock covers both the holder and the engine call. Without that, page_gone
                   // could run between them: it would clear the holder and release the key, and
                   // then this press would reach the engine with no page left on record to let go.
                   std::lock_guard lock(holder->mutex);
                   if (pressed) {
                       // The latest page to press becomes the holder. A release clears the holder
                       // whichever window sends it.
                       holder->window = c.window;
                   } else {
                       holder->window.reset();
                   }
                   c.engine().set_push_to_talk(pressed);
                   return OJson();
               }));
    d.set_body("set_original_volume", CallingThreadBody([](const CommandCall& c) -> CommandResult {
                   c.engine().set_original_volume(c.arg<std::uint8_t>("percent"));
                   return OJson();
               }));
    d.set_body("set_overlay_visible", CallingThreadBody([](const CommandCall& c) -> CommandResult {
                   c.engine().set_overlay_visible(c.arg<bool>("visible"));
                   return OJson();
               }));
    d.set_body("get_active_alerts", CallingThreadBody([](const CommandCall& c) -> CommandResult {
                   // Starts as an array so that no alerts gives [] and not null.
                   OJson out = OJson::array();
                   for (const auto& alert : c.engine().active_alerts()) out.push_back(alert);
                   return out;
               }));
    d.set_body("get_permissions", CallingThreadBody([](const CommandCall& c) -> CommandResult {
                   const auto p = c.engine().permissions();
                   OJson out = OJson::object();
                   // The two keys are the same words that request_permission and
                   // open_system_settings accept as a kind.
                   out["microphone"] = audio::permission_status_word(p.microphone);
                   out["systemAudio"] = audio::permission_status_word(p.system_audio);
                   return out;
               }));
    d.set_body("get_accessibility_prefs", CallingThreadBody([](const CommandCall& c) -> CommandResult {
                   return OJson(c.engine().accessibility_prefs());
               }));
    d.set_body("open_system_settings", CallingThreadBody([](const CommandCall& c) -> CommandResult {
                   const auto kind = c.arg<audio::PermissionKind>("kind");
                   // The settings page is not opened here; the request goes out through the engine
                   // as a UI command.
                   c.engine().send_ui(engine::UiCommand::OpenUrl{engine::privacy_settings_url(kind)});
                   return OJson();
               }));
}

}  // namespace

void ManagedStates::manage_engine(std::shared_ptr<CommandEngine> engine) {
    states_[static_cast<std::size_t>(ManagedState::Engine)] = std::move(engine);
}

void ManagedStates::manage(ManagedState which, std::shared_ptr<void> state) {
    // A shared_ptr<void> forgets its static type, and get has to cast it back to exactly
    // CommandEngine. manage_engine makes the conversion to that type happen before the type is
    // lost, so the engine is refused here.
    if (which == ManagedState::Engine) throw std::invalid_argument("the engine is managed through manage_engine");
    states_[static_cast<std::size_t>(which)] = std::move(state);
}

// A state registered as a null pointer counts as not managed.
bool ManagedStates::has(ManagedState which) const { return states_[static_cast<std::size_t>(which)] != nullptr; }

void CommandDispatcher::page_gone(std::string_view window) {
    std::lock_guard lock(push_to_talk_->mutex);
    // An empty holder compares unequal to any window name, so this also returns when nobody holds
    // the key. If another page holds it, the closing of this one must not release it.
    if (push_to_talk_->window != window || !states_->has(ManagedState::Engine)) return;
    push_to_talk_->window.reset();
    qx::log::info("qx_desktop_lib::commands", "push-to-talk let go: the page that held it is gone",
                  {{"window", std::string(window)}});
    states_->get<CommandEngine>(ManagedState::Engine)->set_push_to_talk(false);
}

CommandDispatcher::CommandDispatcher(boost::asio::any_io_executor runtime)
    : runtime_(std::move(runtime)), states_(std::make_shared<ManagedStates>()) {
    // Placeholders go in before the install calls below, since the reverse order would overwrite
    // real bodies. They also give each table entry a slot, which lets invoke use at() without a
    // missing key.
    for (const auto& spec : command_table()) {
        auto& b = bodies_[spec.name];
        if (spec.runs == Runs::CallingThread) {
            b.calling_thread = not_wired;
        } else {
            b.task = [](const CommandCall& c) -> boost::asio::awaitable<CommandResult> { co_return not_wired(c); };
        }
    }
    set_record_reader("Settings", record_reader(&read_settings));
    set_record_reader("LanguagePair", record_reader(&read_language_pair));
    set_record_reader("ProviderCredentialInput", record_reader(&read_provider_credential_input));
    set_record_reader("StartSessionRequest", record_reader(&read_start_session_request));
    set_record_reader("ChannelUpdate", record_reader(&read_channel_update));
    set_record_reader("SignOutRequest", record_reader(&read_sign_out_request));
    install_engine_bodies(*this, push_to_talk_);
    install_session_commands(*this);
    install_alert_action_command(*this);
    install_history_commands(*this);
    install_glossary_commands(*this);
    install_summary_commands(*this);
    install_device_commands(*this);
    install_account_commands(*this);
    install_tray_menu_command(*this);
    install_settings_commands(*this);
}

void CommandDispatcher::set_body(std::string_view name, CallingThreadBody body) {
    // An unknown name, or one the table marks as a task, throws. A misspelt or misplaced
    // registration made in the constructor thus stops construction instead of failing at the first
    // call.
    const CommandSpec* spec = find_command(name);
    if (spec == nullptr || spec->runs != Runs::CallingThread) {
        throw std::invalid_argument(fmt::format("`{}` is not a calling-thread command", name));
    }
    // Keyed by the table's own name, whose text is a literal, and not by the caller's string.
    bodies_[spec->name].calling_thread = std::move(body);
}

void CommandDispatcher::set_body(std::string_view name, TaskBody body) {
    const CommandSpec* spec = find_command(name);
    if (spec == nullptr || spec->runs != Runs::Task) {
        throw std::invalid_argument(fmt::format("`{}` is not a task command", name));
    }
    bodies_[spec->name].task = std::move(body);
}

void CommandDispatcher::set_record_reader(std::string_view record, RecordReader reader) {
    // Registering a record name again replaces its earlier reader.
    record_readers_.insert_or_assign(std::string(record), std::move(reader));
}

std::string CommandDispatcher::not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

// The value may be null only for OptionalString. The other types dereference it straight away, and
// prepare keeps to this by reporting a missing key before it calls here.
std::expected<std::any, std::string> CommandDispatcher::read_arg(const CommandArg& arg, const Json* value) const {
    if (arg.type == ArgType::OptionalString) {
        std::optional<std::string> out;
        // A missing key and a JSON null both give an empty optional. It is still wrapped in the
        // any, so the body finds an argument of the type it asks for.
        if (value == nullptr || value->is_null()) return std::any(out);
        auto s = json::read<std::string>(*value);
        if (!s) return std::unexpected(std::move(s.error()));
        out = std::move(*s);
        return std::any(std::move(out));
    }
    switch (arg.type) {
        case ArgType::Bool: return as_any(json::read<bool>(*value));
        case ArgType::U8: return as_any(json::read<std::uint8_t>(*value));
        case ArgType::U32: return as_any(json::read<std::uint32_t>(*value));
        case ArgType::String: return as_any(json::read<std::string>(*value));
        case ArgType::PermissionKind: return as_any(read_permission_kind(*value));
        case ArgType::AccountPage: return as_any(read_account_page(*value));
        default: break;
    }
    // A record without a reader here is handed to its body as it came.
    auto it = record_readers_.find(arg.record);
    if (it == record_readers_.end()) return std::any(*value);
    return it->second(*value);
}

std::expected<CommandCall, std::string> CommandDispatcher::prepare(const CommandSpec& spec, const Json& args,
                                                                   std::string window) const {
    CommandCall call{&spec, std::move(window), states_, {}};
    // States are checked before arguments and in the order of the table row, and the first one
    // missing is named. For sign_in with neither state managed, the message speaks of account.
    for (const ManagedState state : spec.states) {
        if (!states_->has(state)) {
            return std::unexpected(fmt::format(
                "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
                managed_state_name(state), spec.name));
        }
    }
    for (const CommandArg& arg : spec.args) {
        const Json* value = nullptr;
        // Arguments that are not an object count as having no keys: a command without arguments
        // still runs, and one with a required key reports it missing. Keys the command does not
        // list are ignored.
        if (args.is_object()) {
            auto it = args.find(arg.key);
            if (it != args.end()) value = &*it;
        }
        std::expected<std::any, std::string> read;
        if (value == nullptr && arg.type != ArgType::OptionalString) {
            read = std::unexpected(fmt::format("command {} missing required key {}", spec.name, arg.key));
        } else {
            read = read_arg(arg, value);
        }
        if (!read) {
            // The inner text is wrapped once more, so set_original_volume without its key yields:
            // invalid args `percent` for command `set_original_volume`: command
            // set_original_volume missing required key percent. The first bad argument ends the
            // call.
            return std::unexpected(
                fmt::format("invalid args `{}` for command `{}`: {}", arg.key, spec.name, read.error()));
        }
        call.args.emplace_back(arg.key, std::move(*read));
    }
    return call;
}

bool CommandDispatcher::invoke(std::string_view name, const Json& args, std::string window, ReplyFn reply) {
    const CommandSpec* spec = find_command(name);
    // False means the name is unknown and reply was not called, so answering is left to the
    // caller. True means a reply was made or a task was started to make it.
    if (spec == nullptr) return false;
    const Bodies& bodies = bodies_.at(spec->name);

    if (spec->runs == Runs::CallingThread) {
        auto call = prepare(*spec, args, std::move(window));
        if (!call) {
            send_error_text(reply, call.error());
            return true;
        }
        CommandResult result;
        try {
            result = bodies.calling_thread(*call);
        } catch (const std::exception& e) {
            result = body_threw(*spec, e);
        }
        // Replies before invoke returns, on the caller's own thread, for success and failure
        // alike.
        send_result(reply, result);
        return true;
    }

    // A task reads its own arguments, so its argument errors are replied from the task.
    auto task = [this, spec, body = bodies.task, args = Json(args), window = std::move(window),
                 reply = std::move(reply)]() mutable -> boost::asio::awaitable<void> {
        auto call = prepare(*spec, args, std::move(window));
        if (!call) {
            send_error_text(reply, call.error());
            co_return;
        }
        CommandResult result;
        try {
            // The await sits inside the try, so an exception thrown after the body has been
            // suspended and resumed is caught as well.
            result = co_await body(*call);
        } catch (const std::exception& e) {
            result = body_threw(*spec, e);
        }
        send_result(reply, result);
    };
    // invoke can return before the task runs, so the task owns its body, arguments, window and
    // reply. It holds the dispatcher only by pointer, so the dispatcher has to outlive the tasks
    // it starts.
    qx::rt::spawn_detached(runtime_, std::move(task));
    return true;
}

}  // namespace qx::desktop

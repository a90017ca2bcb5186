/*
 * Serves the commands for settings, provider credentials and hotkeys. Settings are read from and
 * saved through the engine; the hotkey service, which may be absent, is kept in step with them. A
 * single hotkey change goes through validation, a duplicate check and registration before it is
 * saved, while a full settings update is saved first and then applied.
 */
#include "qx/desktop/commands/settings_commands.hpp"

#include <array>

#include "qx/desktop/commands/command_args.hpp"
#include "qx/desktop/commands/command_dispatcher.hpp"
#include "qx/desktop/shell/hotkey_service.hpp"
#include "qx/providers/credential_store.hpp"
#include "qx/providers/provider_factory.hpp"

namespace qx::desktop {

namespace {

using OJson = nlohmann::ordered_json;

AppError hotkey_error(std::string code, std::string message) { return AppError{std::move(code), std::move(message)}; }

CommandResult get_provider_status(const CommandCall& c) {
    // The reply lists the providers in this order.
    static constexpr std::array kKinds = {ProviderKind::OpenAi, ProviderKind::Gemini, ProviderKind::Qwen,
                                          ProviderKind::Seed};
    const auto store = c.engine().credential_store();
    OJson out = OJson::array();
    for (auto kind : kKinds) {
        OJson status = OJson::object();
        status["id"] = provider_kind_word(kind);
        // Without a credential store each provider is reported as not configured, with a null
        // source, instead of failing the command.
        status["configured"] = store != nullptr && providers::has_credentials(kind, store->credentials(kind));
        const auto source = store ? store->credential_source(kind) : std::nullopt;
        status["credentialSource"] = source ? OJson(providers::credential_source_word(*source)) : OJson();
        out.push_back(std::move(status));
    }
    return out;
}

// Registers `fresh` in place of `old` (or, while suspended, only checks that it is
// free); the facility's refusal as "hotkey.taken".
std::expected<void, AppError> take_shortcut(kit::GlobalShortcuts& facility, const std::optional<kit::Shortcut>& old,
                                            const kit::Shortcut& fresh, bool suspended) {
    // While suspended no shortcut should stay active, so a trial registration is undone at once
    // and the old one is not touched.
    if (suspended) {
        if (auto r = facility.register_shortcut(fresh); !r) return std::unexpected(hotkey_error("hotkey.taken", r.error()));
        (void)facility.unregister_shortcut(fresh);
        return {};
    }
    // The old shortcut is released before the new one is requested; if that is refused, the old
    // one is registered again so that the user is not left without any.
    if (old) (void)facility.unregister_shortcut(*old);
    if (auto r = facility.register_shortcut(fresh); !r) {
        if (old) (void)facility.register_shortcut(*old);
        return std::unexpected(hotkey_error("hotkey.taken", r.error()));
    }
    return {};
}

// The order matters: text that cannot be parsed or collides with another action is refused before
// the registered shortcuts are touched, and a refusal by the facility returns before the settings
// are saved.
CommandResult set_hotkey(const CommandCall& c) {
    const auto& update = c.arg<HotkeyUpdate>("request");
    Settings settings = c.engine().settings();
    // A request without a shortcut means going back to the action's default, which passes the same
    // checks as a chosen one.
    std::string text = update.shortcut ? *update.shortcut : hotkey_binding(Hotkeys::defaults(), update.action);
    auto shortcut = parse_usable_binding(text);
    if (!shortcut) return std::unexpected(hotkey_error("hotkey.invalid", text));
    for (auto other : kRegistrationOrder) {
        if (other == update.action) continue;
        // Compares parsed shortcuts, not their text, so two spellings that parse to the same
        // shortcut count as duplicates. A stored binding that does not parse is nullopt and
        // matches nothing.
        if (parse_usable_binding(hotkey_binding(settings.hotkeys, other)) == shortcut) {
            return std::unexpected(hotkey_error("hotkey.duplicate", text));
        }
    }
    if (const auto& hotkeys = c.states->hotkeys()) {
        const auto view = hotkeys->view(update.action);
        // A shortcut already registered for this action is not requested again. Without a hotkey
        // service this whole step is skipped and the binding is just saved.
        if (view.registered != shortcut) {
            if (auto taken = take_shortcut(hotkeys->facility(), view.registered, *shortcut, view.suspended); !taken) {
                return std::unexpected(taken.error());
            }
            hotkeys->replace(update.action, *shortcut);
        }
    }
    // The text is saved as it was given, not rebuilt from the parsed shortcut.
    set_hotkey_binding(settings.hotkeys, update.action, std::move(text));
    auto saved = c.engine().update_settings(std::move(settings));
    if (!saved) return std::unexpected(saved.error());
    return OJson(*saved);
}

}  // namespace

void install_settings_commands(CommandDispatcher& d) {
    d.set_record_reader("HotkeyUpdate", record_reader(&read_hotkey_update));
    d.set_body("get_settings", CallingThreadBody([](const CommandCall& c) -> CommandResult {
                   return OJson(c.engine().settings());
               }));
    d.set_body("update_settings", CallingThreadBody([](const CommandCall& c) -> CommandResult {
                   auto saved = c.engine().update_settings(c.arg<Settings>("settings"));
                   if (!saved) return std::unexpected(saved.error());
                   // Applies the hotkeys of the settings the engine returned, not those of the
                   // request, and only after a successful save.
                   if (const auto& hotkeys = c.states->hotkeys()) hotkeys->apply(saved->hotkeys);
                   return OJson(*saved);
               }));
    d.set_body("get_provider_status", CallingThreadBody(get_provider_status));
    d.set_body("save_provider_credential", CallingThreadBody([](const CommandCall& c) -> CommandResult {
                   const auto& input = c.arg<ProviderCredentialInput>("request");
                   auto saved = c.engine().save_credential(input.id, input.field, input.value);
                   if (!saved) return std::unexpected(saved.error());
                   return OJson();
               }));
    d.set_body("set_hotkey", CallingThreadBody(set_hotkey));
    d.set_body("suspend_hotkeys", CallingThreadBody([](const CommandCall& c) -> CommandResult {
                   if (const auto& hotkeys = c.states->hotkeys()) hotkeys->set_suspended(c.arg<bool>("suspended"));
                   return OJson();
               }));
}

}  // namespace qx::desktop

/*
 * Turns alert values into words, identity keys, offered actions and JSON. AlertKind holds a
 * variant, and tag(), actions() and the JSON writer each visit it with one lambda per alternative,
 * while key() extends the tag for the kinds that can be active more than once. Writing an Alert
 * goes through the to_json overloads of its kind, severity and action items, which end in the word
 * functions. Nothing here keeps state between calls.
 */
#include "qx/engine/alert.hpp"

#include <array>

#include <nlohmann/json.hpp>

namespace qx::engine {
namespace {

// Merges several lambdas into one visitor by inheriting their call operators. The visitors built
// from it have no catch-all lambda, so a new alternative in AlertKind fails to compile until each
// of them handles it.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

// The enumerator's number is the index into this table, so the words must stand in the order of
// AlertAction. The size is fixed at 15: with a word left out the code still compiles, and the last
// entry becomes an empty word.
constexpr std::array<std::string_view, 15> kActionWords = {
    "dismiss",          "hideOverlayWhileSharing", "moveOverlayToOtherDisplay", "keepOverlayVisible",
    "restartTranslation", "useRealMicrophone",     "openSystemSettings",        "showSetupGuide",
    "resumeListen",     "keepContinuousSpeak",     "useStandardVoice",          "openProviderSettings",
    "signIn",           "openUpdateSettings",      "openAccount",
};

// The list with the first action primary and the others not.
std::vector<AlertActionItem> offer(std::initializer_list<AlertAction> actions) {
    std::vector<AlertActionItem> items;
    items.reserve(actions.size());
    // The list is still empty only while the first item is built, which makes that one primary:
    // for ShowSetupGuide and Dismiss the flags come out true, then false.
    for (AlertAction a : actions) items.push_back(AlertActionItem{a, items.empty()});
    return items;
}

}  // namespace

std::string_view alert_action_word(AlertAction action) noexcept {
    const auto i = static_cast<std::size_t>(action);
    // A number past the end of the table, such as 15, falls back to "dismiss" instead of reading
    // outside it.
    return i < kActionWords.size() ? kActionWords[i] : "dismiss";
}

// The span points at the constant table, so it stays valid for the whole run of the program.
std::span<const std::string_view> alert_action_words() noexcept { return kActionWords; }

std::string_view alert_severity_word(AlertSeverity severity) noexcept {
    switch (severity) {
        case AlertSeverity::Info: return "info";
        case AlertSeverity::Warning: return "warning";
        case AlertSeverity::Error: return "error";
    }
    // Reached only by a value outside the three enumerators, which then reads as the gravest
    // severity.
    return "error";
}

// The word serves both as the start of key() and as "kind" in the JSON, so renaming one changes
// both. The views refer to string literals and stay valid after the kind is gone.
std::string_view AlertKind::tag() const noexcept {
    return std::visit(Overloaded{
                          [](const ScreenShareStarted&) -> std::string_view { return "screenShareStarted"; },
                          [](const VirtualMicNotFed&) -> std::string_view { return "virtualMicNotFed"; },
                          [](const VirtualMicNotSelected&) -> std::string_view { return "virtualMicNotSelected"; },
                          [](const VirtualMicFeedSelected&) -> std::string_view { return "virtualMicFeedSelected"; },
                          [](const DriverNotInstalled&) -> std::string_view { return "driverNotInstalled"; },
                          [](const PermissionMissing&) -> std::string_view { return "permissionMissing"; },
                          [](const SpeakingTooFast&) -> std::string_view { return "speakingTooFast"; },
                          [](const EchoDetected&) -> std::string_view { return "echoDetected"; },
                          [](const ProviderFailed&) -> std::string_view { return "providerFailed"; },
                          [](const ProviderNotConfigured&) -> std::string_view { return "providerNotConfigured"; },
                          [](const AudioDeviceFailed&) -> std::string_view { return "audioDeviceFailed"; },
                          [](const SessionStopped&) -> std::string_view { return "sessionStopped"; },
                          [](const MeetingCaptureFailed&) -> std::string_view { return "meetingCaptureFailed"; },
                      },
                      value);
}

// Decides which alerts count as the same one, since raise_alert keeps one entry per key. A
// permission or stream suffix lets two missing permissions, or failures of both directions, be
// active together. Other fields stay out: a second provider failure on the same stream with a
// different code keeps the id and replaces the first.
std::string AlertKind::key() const {
    std::string key(tag());
    if (const auto* p = std::get_if<PermissionMissing>(&value)) {
        key += ':';
        key += audio::permission_kind_word(p->permission);
    } else if (const auto* s = std::get_if<SpeakingTooFast>(&value)) {
        key += ':';
        key += channel_word(s->stream);
    } else if (const auto* f = std::get_if<ProviderFailed>(&value)) {
        key += ':';
        key += channel_word(f->stream);
    }
    return key;
}

std::vector<AlertActionItem> AlertKind::actions() const {
    using A = AlertAction;
    // The order in each list matters, because offer() marks the first action primary.
    // EchoDetected, for instance, leads with Dismiss, so keeping continuous speech is the
    // secondary choice.
    return std::visit(
        Overloaded{
            [](const ScreenShareStarted&) {
                return offer({A::HideOverlayWhileSharing, A::MoveOverlayToOtherDisplay, A::KeepOverlayVisible});
            },
            [](const VirtualMicNotFed&) { return offer({A::RestartTranslation, A::UseRealMicrophone}); },
            [](const VirtualMicNotSelected&) { return offer({A::ShowSetupGuide, A::Dismiss}); },
            [](const VirtualMicFeedSelected&) { return offer({A::Dismiss}); },
            [](const DriverNotInstalled&) { return offer({A::ShowSetupGuide, A::Dismiss}); },
            [](const PermissionMissing&) { return offer({A::OpenSystemSettings, A::ShowSetupGuide}); },
            [](const SpeakingTooFast&) { return offer({A::Dismiss}); },
            [](const EchoDetected&) { return offer({A::Dismiss, A::KeepContinuousSpeak}); },
            [](const ProviderFailed& k) {
                // Tested before the credentials, so an unsupported provider leads to its settings
                // even when the account issues the credentials. No restart is offered in this
                // case.
                if (k.code == "provider.unsupported") return offer({A::Dismiss, A::OpenProviderSettings});
                // With credentials the account issues, Dismiss takes the place of the provider
                // settings.
                if (k.managed_credentials) return offer({A::RestartTranslation, A::Dismiss});
                return offer({A::RestartTranslation, A::OpenProviderSettings});
            },
            [](const ProviderNotConfigured&) { return offer({A::OpenProviderSettings, A::Dismiss}); },
            [](const AudioDeviceFailed&) { return offer({A::RestartTranslation, A::Dismiss}); },
            [](const SessionStopped& k) {
                // The code is tested before the reason: a stop with code account.signed_out and
                // reason outOfMinutes offers SignIn, not OpenAccount.
                if (k.code == "account.signed_out") return offer({A::SignIn, A::Dismiss});
                if (k.code == "app.update_required") return offer({A::OpenUpdateSettings, A::Dismiss});
                // No minutes left: a new session would be refused the same way until the
                // account has minutes again.
                if (k.reason == "outOfMinutes") return offer({A::OpenAccount, A::Dismiss});
                // The metering ended some other way: a new session may well be metered again.
                return offer({A::RestartTranslation, A::Dismiss});
            },
            [](const MeetingCaptureFailed&) { return offer({A::RestartTranslation, A::Dismiss}); },
        },
        value);
}

// Without an overload for the enum, the JSON library would write its number instead of the word.
void to_json(nlohmann::ordered_json& j, AlertSeverity severity) { j = alert_severity_word(severity); }

void to_json(nlohmann::ordered_json& j, AlertAction action) { j = alert_action_word(action); }

void to_json(nlohmann::ordered_json& j, const AlertActionItem& item) {
    j = nlohmann::ordered_json::object();
    j["id"] = alert_action_word(item.action);
    j["primary"] = item.primary;
}

void to_json(nlohmann::ordered_json& j, const AlertKind& kind) {
    // Starting from a fresh object drops whatever j held before. Keys keep their insertion order,
    // so "kind" comes first, and a kind without fields, such as EchoDetected, is written with that
    // key alone.
    j = nlohmann::ordered_json::object();
    j["kind"] = kind.tag();
    std::visit(Overloaded{
                   [](const AlertKind::ScreenShareStarted&) {},
                   [&](const AlertKind::VirtualMicNotFed& k) { j["appName"] = k.app_name; },
                   [&](const AlertKind::VirtualMicNotSelected& k) { j["appName"] = k.app_name; },
                   [&](const AlertKind::VirtualMicFeedSelected& k) { j["appName"] = k.app_name; },
                   [](const AlertKind::DriverNotInstalled&) {},
                   [&](const AlertKind::PermissionMissing& k) {
                       j["permission"] = audio::permission_kind_word(k.permission);
                   },
                   [&](const AlertKind::SpeakingTooFast& k) {
                       j["stream"] = channel_word(k.stream);
                       j["lagMs"] = k.lag_ms;
                   },
                   [](const AlertKind::EchoDetected&) {},
                   [&](const AlertKind::ProviderFailed& k) {
                       // The managed_credentials flag is not written; it shows only in which
                       // actions the alert offers.
                       j["provider"] = provider_kind_word(k.provider);
                       j["stream"] = channel_word(k.stream);
                       j["code"] = k.code;
                   },
                   [](const AlertKind::ProviderNotConfigured&) {},
                   [&](const AlertKind::AudioDeviceFailed& k) { j["code"] = k.code; },
                   [&](const AlertKind::SessionStopped& k) {
                       j["code"] = k.code;
                       // Every key is written: a stop without a metering reason says null.
                       j["reason"] = k.reason.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(k.reason);
                   },
                   [&](const AlertKind::MeetingCaptureFailed& k) { j["appName"] = k.app_name; },
               },
               kind.value);
}

void to_json(nlohmann::ordered_json& j, const Alert& alert) {
    j = nlohmann::ordered_json::object();
    j["id"] = alert.id;
    // The kind is an object of its own, so its word ends up one level down, at kind.kind, next to
    // the fields of that kind.
    j["kind"] = alert.kind;
    j["severity"] = alert.severity;
    // Each element goes through the AlertActionItem overload, and the array keeps the order of
    // offer(), primary action first.
    j["actions"] = alert.actions;
    j["raisedAtUnixMs"] = alert.raised_at_unix_ms;
}

}  // namespace qx::engine

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "qx/audio/permission.hpp"
#include "qx/model/channel.hpp"
#include "qx/model/provider_kind.hpp"
#include "qx/tagged_variant.hpp"

namespace qx::engine {

// How serious an alert is; chosen by whoever raises it. JSON "info", "warning", "error".
enum class AlertSeverity : std::uint8_t { Info = 0, Warning = 1, Error = 2 };

// An action the user can take on an alert. JSON: the word in each comment.
enum class AlertAction : std::uint8_t {
    Dismiss = 0,                    // "dismiss"
    HideOverlayWhileSharing,        // "hideOverlayWhileSharing"
    MoveOverlayToOtherDisplay,      // "moveOverlayToOtherDisplay"
    KeepOverlayVisible,             // "keepOverlayVisible"
    RestartTranslation,             // "restartTranslation"
    UseRealMicrophone,              // "useRealMicrophone"
    OpenSystemSettings,             // "openSystemSettings"
    ShowSetupGuide,                 // "showSetupGuide"
    ResumeListen,                   // "resumeListen" (no kind offers it; the command layer accepts it)
    KeepContinuousSpeak,            // "keepContinuousSpeak"
    UseStandardVoice,               // "useStandardVoice" (no kind offers it; the command layer accepts it)
    OpenProviderSettings,           // "openProviderSettings"
    SignIn,                         // "signIn"
    OpenUpdateSettings,             // "openUpdateSettings"
    OpenAccount,                    // "openAccount"
};

[[nodiscard]] std::string_view alert_action_word(AlertAction action) noexcept;
// Every action word, in the enumeration's order (index i names AlertAction(i)).
[[nodiscard]] std::span<const std::string_view> alert_action_words() noexcept;
[[nodiscard]] std::string_view alert_severity_word(AlertSeverity severity) noexcept;

// One action offered on an alert. JSON {"id": action word, "primary": bool}.
struct AlertActionItem {
    AlertAction action = AlertAction::Dismiss;
    bool primary = false;

    friend bool operator==(const AlertActionItem&, const AlertActionItem&) = default;
};

// The kinds of AlertKind, one struct each.
struct AlertKindKinds {
    struct ScreenShareStarted {
        friend bool operator==(const ScreenShareStarted&, const ScreenShareStarted&) = default;
    };
    struct VirtualMicNotFed {
        std::string app_name;  // the session's meeting application, "" without one
        friend bool operator==(const VirtualMicNotFed&, const VirtualMicNotFed&) = default;
    };
    struct VirtualMicNotSelected {
        std::string app_name;
        friend bool operator==(const VirtualMicNotSelected&, const VirtualMicNotSelected&) = default;
    };
    struct VirtualMicFeedSelected {
        std::string app_name;
        friend bool operator==(const VirtualMicFeedSelected&, const VirtualMicFeedSelected&) = default;
    };
    struct DriverNotInstalled {
        friend bool operator==(const DriverNotInstalled&, const DriverNotInstalled&) = default;
    };
    struct PermissionMissing {
        audio::PermissionKind permission = audio::PermissionKind::Microphone;
        friend bool operator==(const PermissionMissing&, const PermissionMissing&) = default;
    };
    struct SpeakingTooFast {
        Channel stream = Channel::Them;
        std::uint64_t lag_ms = 0;
        friend bool operator==(const SpeakingTooFast&, const SpeakingTooFast&) = default;
    };
    struct EchoDetected {
        friend bool operator==(const EchoDetected&, const EchoDetected&) = default;
    };
    struct ProviderFailed {
        ProviderKind provider = ProviderKind::OpenAi;
        Channel stream = Channel::Them;
        std::string code;  // the provider error's AppError code
        // The provider's credentials are the account's: its settings offer nothing to mend.
        bool managed_credentials = false;
        friend bool operator==(const ProviderFailed&, const ProviderFailed&) = default;
    };
    struct ProviderNotConfigured {
        friend bool operator==(const ProviderNotConfigured&, const ProviderNotConfigured&) = default;
    };
    struct AudioDeviceFailed {
        std::string code;
        friend bool operator==(const AudioDeviceFailed&, const AudioDeviceFailed&) = default;
    };
    struct SessionStopped {
        std::string code;
        // Why the metering ended, for a code other than a sign-out or a required update:
        // "outOfMinutes", "endedByServer" or "connectionLost"; empty otherwise.
        std::string reason;
        friend bool operator==(const SessionStopped&, const SessionStopped&) = default;
    };
    struct MeetingCaptureFailed {
        std::string app_name;
        friend bool operator==(const MeetingCaptureFailed&, const MeetingCaptureFailed&) = default;
    };
};

// What an alert is about: a tag and the tag's own fields. JSON: one object whose
// "kind" holds the tag word and whose other keys are the fields, in declared order.
struct AlertKind
    : AlertKindKinds,
      TaggedVariant<AlertKindKinds::ScreenShareStarted, AlertKindKinds::VirtualMicNotFed,
                    AlertKindKinds::VirtualMicNotSelected, AlertKindKinds::VirtualMicFeedSelected,
                    AlertKindKinds::DriverNotInstalled, AlertKindKinds::PermissionMissing,
                    AlertKindKinds::SpeakingTooFast, AlertKindKinds::EchoDetected, AlertKindKinds::ProviderFailed,
                    AlertKindKinds::ProviderNotConfigured, AlertKindKinds::AudioDeviceFailed,
                    AlertKindKinds::SessionStopped, AlertKindKinds::MeetingCaptureFailed> {
    using TaggedVariant::TaggedVariant;

    AlertKind() = default;

    // The tag word ("screenShareStarted", "virtualMicNotFed", ...).
    [[nodiscard]] std::string_view tag() const noexcept;

    // The key under which the alert is kept: the tag word, or for permissionMissing,
    // speakingTooFast and providerFailed the tag, a colon and the permission or
    // stream word ("speakingTooFast:me").
    [[nodiscard]] std::string key() const;

    // The actions offered, the first one primary; never empty.
    [[nodiscard]] std::vector<AlertActionItem> actions() const;
};

// An active alert as it is kept, emitted and listed.
// JSON keys in this order: id, kind, severity, actions, raisedAtUnixMs.
struct Alert {
    std::string id;  // "alert-" and a number; kept while the alert key stays active
    AlertKind kind;
    AlertSeverity severity = AlertSeverity::Info;
    std::vector<AlertActionItem> actions;  // from the kind; never empty
    std::uint64_t raised_at_unix_ms = 0;   // wall clock of the latest raise; 0 before 1970

    friend bool operator==(const Alert&, const Alert&) = default;
};

void to_json(nlohmann::ordered_json& j, AlertSeverity severity);
void to_json(nlohmann::ordered_json& j, AlertAction action);
void to_json(nlohmann::ordered_json& j, const AlertActionItem& item);
void to_json(nlohmann::ordered_json& j, const AlertKind& kind);
void to_json(nlohmann::ordered_json& j, const Alert& alert);

}  // namespace qx::engine

#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "qx/model/channel_state.hpp"
#include "qx/model/hotkeys.hpp"
#include "qx/model/language_pair.hpp"
#include "qx/model/overlay_policy.hpp"
#include "qx/model/overlay_settings.hpp"
#include "qx/model/region.hpp"

namespace qx {

// The user's settings: one plain value, stored as one JSON document with 14 keys in
// this order: languages, defaultChannels, overlayPolicy, overlay, hotkeys, region,
// saveTranscripts, voiceCloneEnabled, voiceCloneConsentUnixMs, listenOriginalVoice,
// listenOutputDevice, polishEnabled, uiLanguage, onboardingDone.
// A default-constructed record is `Settings::defaults()`.
struct Settings {
    LanguagePair languages;                       // mine zh, theirs en
    ChannelState default_channels;
    OverlayPolicy overlay_policy = OverlayPolicy::Auto;
    OverlaySettings overlay;
    Hotkeys hotkeys;
    Region region = Region::Auto;
    bool save_transcripts = true;
    bool voice_clone_enabled = true;              // effective only with a consent time
    std::optional<std::uint64_t> voice_clone_consent_unix_ms;  // Unix ms; optional on read
    bool listen_original_voice = true;
    std::optional<std::string> listen_output_device;           // device id; optional on read
    bool polish_enabled = true;
    std::string ui_language = "zh-CN";
    bool onboarding_done = false;

    // The record with every default.
    [[nodiscard]] static Settings defaults() { return Settings{}; }

    // The compact JSON text of the record (every key, in order; none as null).
    [[nodiscard]] std::string to_json() const;
    // Reads the record from one JSON document; the error text describes the fault
    // (syntax, trailing characters, a missing, repeated or ill-typed field).
    [[nodiscard]] static std::expected<Settings, std::string> parse(std::string_view text);

    friend bool operator==(const Settings&, const Settings&) = default;
};

// JSON value forms (see the record's comment).
void to_json(nlohmann::ordered_json& j, const Settings& value);
[[nodiscard]] std::expected<Settings, std::string> settings_from_json(const nlohmann::json& value);

}  // namespace qx

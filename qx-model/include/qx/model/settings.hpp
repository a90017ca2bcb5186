#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// A stored settings document read over the defaults.
struct SettingsReading {
    Settings settings;
    // The stored values that could not be read, each now holding its default: the
    // key's path ("$.region", "$.defaultChannels.speakMode"; "$" for a document that
    // is no settings record at all) and the reader's description of the fault.
    std::vector<std::pair<std::string, std::string>> unreadable;
};

// Reads a stored settings document over the defaults: a key missing at any depth
// reads its default; keys the record does not have are ignored; and a value that
// does not read (a word a later version may know, a number out of range) takes its
// default alone, every other key keeping its stored value. The nested records are
// read the same way, key by key.
[[nodiscard]] SettingsReading settings_over_defaults(const nlohmann::json& stored);

}  // namespace qx

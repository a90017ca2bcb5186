/*
 * Converts the settings and their nested records to and from JSON, and recovers what it can from
 * stored settings that do not fully read. The strict path, Settings::parse, gives a whole record
 * or an error. The lenient path, settings_over_defaults, lays stored values over the defaults and,
 * if the result does not read, retries them one key at a time, listing the path and error of each
 * rejected value. Both paths use the same readers, so a value is judged by the same rules either
 * way. The key tables drive the array forms and the retry.
 */
#include "qx/model/settings.hpp"

#include <span>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "qx/json.hpp"
#include "record_json.hpp"
#include "settings_records.hpp"

namespace qx {

namespace md = model_detail;

namespace {

// The keys of each settings record, in written order.
constexpr std::string_view kChannelStateKeys[] = {"subtitles",         "listen",
                                                  "speakMode",         "pushToTalkPressed",
                                                  "originalVolumePercent", "micMuted"};
constexpr std::string_view kOverlaySettingsKeys[] = {"fontScale", "autoHideControlsMs", "hideWhileScreenSharing"};
// toggleMic stays last because an array of four hotkeys may leave it out.
constexpr std::string_view kHotkeysKeys[] = {"toggleSession", "pushToTalk", "toggleOverlay", "pause", "toggleMic"};
constexpr std::string_view kLanguagePairKeys[] = {"mine", "theirs"};
// The order is also the position of each value in the array form and the order in which
// settings_over_defaults retries keys. A key missing from this table would be dropped from both.
constexpr std::string_view kSettingsKeys[] = {
    "languages",         "defaultChannels",    "overlayPolicy",           "overlay",
    "hotkeys",           "region",             "saveTranscripts",         "voiceCloneEnabled",
    "voiceCloneConsentUnixMs", "listenOriginalVoice", "listenOutputDevice", "polishEnabled",
    "uiLanguage",        "onboardingDone"};

}  // namespace

// --- ChannelState -----------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const ChannelState& v) {
    j = nlohmann::ordered_json::object();
    j["subtitles"] = v.subtitles;
    j["listen"] = v.listen;
    j["speakMode"] = speak_mode_word(v.speak_mode);
    j["pushToTalkPressed"] = v.push_to_talk_pressed;
    j["originalVolumePercent"] = v.original_volume_percent;
    j["micMuted"] = v.mic_muted;
}

std::expected<ChannelState, std::string> channel_state_from_json(const nlohmann::json& value) {
    nlohmann::json storage;
    // Five of the six keys are enough for an array; the one that may be left out is the last,
    // micMuted.
    auto obj = md::record_object(value, kChannelStateKeys, 5, "struct ChannelState", storage);
    if (!obj) return std::unexpected(std::move(obj.error()));
    json::Reader r(**obj, "struct ChannelState");
    ChannelState s;
    s.subtitles = r.get<bool>("subtitles");
    s.listen = r.get<bool>("listen");
    s.speak_mode = md::get_with<SpeakMode>(r, "speakMode", [](const nlohmann::json& v) {
        return md::read_word<SpeakMode>(v, &parse_speak_mode, "one of `off`, `pushToTalk`, `continuous`");
    });
    s.push_to_talk_pressed = r.get<bool>("pushToTalkPressed");
    s.original_volume_percent = r.get<std::uint8_t>("originalVolumePercent");
    // An absent micMuted means not muted, which is what a five-element array gets.
    s.mic_muted = r.get_or<bool>("micMuted", false);
    if (auto e = r.error()) return std::unexpected(*e);
    return s;
}

// --- OverlaySettings --------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const OverlaySettings& v) {
    j = nlohmann::ordered_json::object();
    // The shortest text that reads back as the same f32; not finite: null.
    j["fontScale"] = json::f32(v.font_scale);
    j["autoHideControlsMs"] = v.auto_hide_controls_ms;
    if (v.hide_while_screen_sharing) {
        j["hideWhileScreenSharing"] = *v.hide_while_screen_sharing;
    } else {
        j["hideWhileScreenSharing"] = nullptr;
    }
}

std::expected<OverlaySettings, std::string> overlay_settings_from_json(const nlohmann::json& value) {
    nlohmann::json storage;
    // An array must hold all three values, so an unset hideWhileScreenSharing has to be given as
    // null to keep its place.
    auto obj = md::record_object(value, kOverlaySettingsKeys, 3, "struct OverlaySettings", storage);
    if (!obj) return std::unexpected(std::move(obj.error()));
    json::Reader r(**obj, "struct OverlaySettings");
    OverlaySettings s;
    s.font_scale = r.get<float>("fontScale");
    s.auto_hide_controls_ms = r.get<std::uint32_t>("autoHideControlsMs");
    s.hide_while_screen_sharing = r.opt<bool>("hideWhileScreenSharing");
    if (auto e = r.error()) return std::unexpected(*e);
    return s;
}

// --- Hotkeys ----------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const Hotkeys& v) {
    j = nlohmann::ordered_json::object();
    j["toggleSession"] = v.toggle_session;
    j["pushToTalk"] = v.push_to_talk;
    j["toggleOverlay"] = v.toggle_overlay;
    j["pause"] = v.pause;
    j["toggleMic"] = v.toggle_mic;
}

std::expected<Hotkeys, std::string> hotkeys_from_json(const nlohmann::json& value) {
    nlohmann::json storage;
    // The minimum of four matches toggleMic having a default below; the other hotkeys are
    // required.
    auto obj = md::record_object(value, kHotkeysKeys, 4, "struct Hotkeys", storage);
    if (!obj) return std::unexpected(std::move(obj.error()));
    json::Reader r(**obj, "struct Hotkeys");
    Hotkeys h;
    h.toggle_session = r.get<std::string>("toggleSession");
    h.push_to_talk = r.get<std::string>("pushToTalk");
    h.toggle_overlay = r.get<std::string>("toggleOverlay");
    h.pause = r.get<std::string>("pause");
    h.toggle_mic = r.get_or<std::string>("toggleMic", default_toggle_mic());
    if (auto e = r.error()) return std::unexpected(*e);
    return h;
}

// --- Settings ---------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const Settings& v) {
    j = nlohmann::ordered_json::object();
    j["languages"] = v.languages;
    j["defaultChannels"] = v.default_channels;
    j["overlayPolicy"] = overlay_policy_word(v.overlay_policy);
    j["overlay"] = v.overlay;
    j["hotkeys"] = v.hotkeys;
    j["region"] = region_word(v.region);
    j["saveTranscripts"] = v.save_transcripts;
    j["voiceCloneEnabled"] = v.voice_clone_enabled;
    if (v.voice_clone_consent_unix_ms) {
        j["voiceCloneConsentUnixMs"] = *v.voice_clone_consent_unix_ms;
    } else {
        j["voiceCloneConsentUnixMs"] = nullptr;
    }
    j["listenOriginalVoice"] = v.listen_original_voice;
    if (v.listen_output_device) {
        j["listenOutputDevice"] = *v.listen_output_device;
    } else {
        j["listenOutputDevice"] = nullptr;
    }
    j["polishEnabled"] = v.polish_enabled;
    j["uiLanguage"] = v.ui_language;
    j["onboardingDone"] = v.onboarding_done;
}

std::expected<Settings, std::string> settings_from_json(const nlohmann::json& value) {
    nlohmann::json storage;
    // The minimum equals the number of keys, so a top-level array needs all fourteen values. An
    // object is not measured here.
    auto obj = md::record_object(value, kSettingsKeys, std::size(kSettingsKeys), "struct Settings", storage);
    if (!obj) return std::unexpected(std::move(obj.error()));
    json::Reader r(**obj, "struct Settings");
    Settings s;
    // Nested readers return their own error texts, and get_with adds the outer field name. A bad
    // `mine` is therefore reported with both `mine` and `languages`.
    s.languages = md::get_with<LanguagePair>(r, "languages", language_pair_from_json);
    s.default_channels = md::get_with<ChannelState>(r, "defaultChannels", channel_state_from_json);
    s.overlay_policy = md::get_with<OverlayPolicy>(r, "overlayPolicy", [](const nlohmann::json& v) {
        return md::read_word<OverlayPolicy>(v, &parse_overlay_policy, "one of `auto`, `manual`, `never`");
    });
    s.overlay = md::get_with<OverlaySettings>(r, "overlay", overlay_settings_from_json);
    s.hotkeys = md::get_with<Hotkeys>(r, "hotkeys", hotkeys_from_json);
    s.region = md::get_with<Region>(r, "region", [](const nlohmann::json& v) {
        return md::read_word<Region>(v, &parse_region, "one of `auto`, `global`, `china`");
    });
    s.save_transcripts = r.get<bool>("saveTranscripts");
    s.voice_clone_enabled = r.get<bool>("voiceCloneEnabled");
    s.voice_clone_consent_unix_ms = r.opt<std::uint64_t>("voiceCloneConsentUnixMs");
    s.listen_original_voice = r.get<bool>("listenOriginalVoice");
    s.listen_output_device = r.opt<std::string>("listenOutputDevice");
    s.polish_enabled = r.get<bool>("polishEnabled");
    s.ui_language = r.get<std::string>("uiLanguage");
    s.onboarding_done = r.get<bool>("onboardingDone");
    // Reached after every field has been tried, so this one check also covers errors from the
    // nested records.
    if (auto e = r.error()) return std::unexpected(*e);
    return s;
}

namespace {

// Merges `stored` into `base`: objects key by key (recursively), anything else
// replaces the base value whole.
void merge_json(nlohmann::json& base, const nlohmann::json& stored) {
    // Stored {"a": {"x": 5}} over {"a": {"x": 1, "y": 2}} gives {"a": {"x": 5, "y": 2}}. An array
    // or null stored over an object replaces it whole, so no defaults survive beneath it.
    if (base.is_object() && stored.is_object()) {
        for (const auto& [key, value] : stored.items()) {
            if (auto it = base.find(key); it != base.end()) {
                merge_json(*it, value);
            } else {
                base[key] = value;
            }
        }
        return;
    }
    base = stored;
}

// A nested record of the settings: its keys and how many of them an array form holds
// at least.
struct NestedRecord {
    std::string_view key;
    std::span<const std::string_view> keys;
    std::size_t min_len;
};
// The minimum lengths repeat those in the matching readers above and must change together with
// them; otherwise the retry would accept different arrays than the reader does.
constexpr NestedRecord kNestedRecords[] = {
    {"languages", kLanguagePairKeys, 2},
    {"defaultChannels", kChannelStateKeys, 5},
    {"overlay", kOverlaySettingsKeys, 3},
    {"hotkeys", kHotkeysKeys, 4},
};

// Gives null for a key whose value is not a nested record, such as "region"; such a value is taken
// or rejected as a unit.
const NestedRecord* nested_record(std::string_view key) {
    for (const auto& n : kNestedRecords) {
        if (n.key == key) return &n;
    }
    return nullptr;
}

}  // namespace

// Does not report failure as such: the caller gets settings together with a list of the paths that
// could not be read. The list is empty when the merged document reads at the first attempt.
SettingsReading settings_over_defaults(const nlohmann::json& stored) {
    // Going through text turns the ordered output into a plain json value, the type that merging
    // and reading work on. It also guarantees that the defaults carry every key the writer emits.
    const nlohmann::json defaults = nlohmann::json::parse(Settings::defaults().to_json());
    SettingsReading out;
    // The stored keys over the defaults: a missing key at any depth reads its default.
    nlohmann::json merged = defaults;
    // If `stored` is not an object, it replaces the defaults entirely; a full array of fourteen
    // values can still read.
    merge_json(merged, stored);
    auto whole = settings_from_json(merged);
    if (whole) {
        out.settings = std::move(*whole);
        return out;
    }
    nlohmann::json storage;
    // Reaching here with something other than an object or a full array leaves no keys to retry. A
    // stored 7, for instance, is reported once under "$", and out.settings stays as constructed.
    auto doc = md::record_object(merged, kSettingsKeys, std::size(kSettingsKeys), "struct Settings", storage);
    if (!doc) {
        out.unreadable.push_back({"$", std::move(doc.error())});
        return out;
    }
    // Key by key: a stored value is taken when the document still reads with it, so a
    // value this version cannot read costs only itself.
    nlohmann::json good = defaults;
    // `slot` must lie inside `good`, because the test reads the whole of `good` with the new value
    // in place. `good` is readable before each call and restored after a rejection, so a failure
    // can be blamed on the value just tried. Returns the error, or nothing when the value was
    // kept.
    auto take = [&](nlohmann::json& slot, const nlohmann::json& value) -> std::optional<std::string> {
        nlohmann::json previous = std::exchange(slot, value);
        auto read = settings_from_json(good);
        if (read) return std::nullopt;
        slot = std::move(previous);
        return std::move(read.error());
    };
    for (const std::string_view key : kSettingsKeys) {
        // The merged document is searched, so a key that was not stored finds its default here and
        // is accepted without effect.
        const auto stored_value = (*doc)->find(key);
        if (stored_value == (*doc)->end()) continue;
        const std::string name(key);
        auto error = take(good[name], *stored_value);
        if (!error) continue;
        const NestedRecord* nested = nested_record(key);
        // A nested record that does not read whole is read key by key in turn.
        nlohmann::json nested_storage;
        const nlohmann::json* record = nullptr;
        if (nested != nullptr) {
            // A failure here only means that the record cannot be split into keys. Its text is
            // dropped, and the error from the whole-value attempt is reported instead.
            auto r = md::record_object(*stored_value, nested->keys, nested->min_len, key, nested_storage);
            if (r) record = *r;
        }
        if (record == nullptr) {
            out.unreadable.push_back({"$." + name, std::move(*error)});
            continue;
        }
        // good[name] holds the defaults again at this point, because the rejected record was put
        // back. With a stored "languages" whose `mine` is "zh" and whose `theirs` is unreadable,
        // `mine` becomes zh, `theirs` keeps its default, and only "$.languages.theirs" is listed.
        for (const std::string_view inner : nested->keys) {
            const auto inner_value = record->find(inner);
            // A short array form can lack its last key, which then keeps the default.
            if (inner_value == record->end()) continue;
            if (auto inner_error = take(good[name][std::string(inner)], *inner_value)) {
                out.unreadable.push_back({fmt::format("$.{}.{}", name, inner), std::move(*inner_error)});
            }
        }
    }
    // `good` started from the defaults and kept only values that read, so this yields the defaults
    // plus each accepted value.
    if (auto read = settings_from_json(good)) out.settings = std::move(*read);
    return out;
}

std::string Settings::to_json() const {
    const nlohmann::ordered_json j = *this;
    return json::dump(j);
}

// Strict: a missing required key or one bad value fails the whole document, where
// settings_over_defaults would fall back to defaults.
std::expected<Settings, std::string> Settings::parse(std::string_view text) {
    return md::parse_with(text, settings_from_json);
}

}  // namespace qx

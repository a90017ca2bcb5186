/*
 * Checks the readers that turn JSON command arguments into typed records, comparing both the
 * values read and the exact error texts. Most settings cases start from one complete document,
 * change it a little and pass the result to read_settings, so a case states only what differs from
 * a good document. A reader returns either its record or an error string, and in the case tables a
 * null error means that the input must be read. The later tests call the smaller record readers
 * directly and also feed them arrays in place of objects.
 */
#include "qx/desktop/commands/command_args.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qx::desktop {
namespace {

using Json = nlohmann::json;

// A complete settings document as the settings page sends it.
Json settings_doc() {
    // Keys that may be absent carry values unlike their fallbacks: micMuted is true where absence
    // gives false, and toggleMic is Alt+M where absence gives Ctrl+Alt+M. Keep them different, or
    // the absence tests could no longer tell a removed key from a present one.
    return Json::parse(R"({
        "languages": {"mine": "zh", "theirs": "en"},
        "defaultChannels": {"subtitles": true, "listen": false, "speakMode": "continuous",
                            "pushToTalkPressed": false, "originalVolumePercent": 30, "micMuted": true},
        "overlayPolicy": "manual",
        "overlay": {"fontScale": 1.25, "autoHideControlsMs": 1500, "hideWhileScreenSharing": true},
        "hotkeys": {"toggleSession": "Alt+T", "pushToTalk": "Alt+Space", "toggleOverlay": "Alt+O",
                    "pause": "Alt+P", "toggleMic": "Alt+M"},
        "region": "china",
        "saveTranscripts": false,
        "voiceCloneEnabled": true,
        "voiceCloneConsentUnixMs": 1700000000000,
        "listenOriginalVoice": false,
        "listenOutputDevice": "dev-1",
        "polishEnabled": false,
        "uiLanguage": "en",
        "onboardingDone": true
    })");
}

// Applies a JSON merge patch (null removes a key) to the settings document.
Json patched(const char* patch) {
    Json doc = settings_doc();
    // Nested objects are merged key by key, so {"hotkeys": {"pause": null}} drops only pause and
    // keeps the other four hotkeys. An explicit null cannot be produced this way, and tests that
    // need one assign into the document directly.
    doc.merge_patch(Json::parse(patch));
    return doc;
}

// Returns the marker <read> on success, so a document accepted by mistake shows up as an ordinary
// text mismatch and error() is never called on a result that holds a value.
std::string settings_error(const Json& doc) {
    auto r = read_settings(doc);
    return r ? std::string("<read>") : r.error();
}

TEST(SettingsReader, ReadsEveryKeyOfACompleteDocument) {
    auto s = read_settings(settings_doc());
    // Must be an ASSERT: the lines below dereference the result, which is only valid when it holds
    // a value.
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->languages, (LanguagePair{Language::Zh, Language::En}));
    // Filled by position, in the order subtitles, listen, speakMode, pushToTalkPressed,
    // originalVolumePercent, micMuted. Reordering the members of ChannelState changes what this
    // line expects.
    EXPECT_EQ(s->default_channels, (ChannelState{true, false, SpeakMode::Continuous, false, 30, true}));
    EXPECT_EQ(s->overlay_policy, OverlayPolicy::Manual);
    // 1.25 has an exact binary form, so comparing floats for equality is sound here.
    EXPECT_EQ(s->overlay, (OverlaySettings{1.25F, 1500, true}));
    EXPECT_EQ(s->hotkeys, (Hotkeys{"Alt+T", "Alt+Space", "Alt+O", "Alt+P", "Alt+M"}));
    EXPECT_EQ(s->region, Region::China);
    EXPECT_FALSE(s->save_transcripts);
    EXPECT_TRUE(s->voice_clone_enabled);
    // The value is far above 4294967295, so a reader that went through 32 bits would fail here.
    EXPECT_EQ(s->voice_clone_consent_unix_ms, 1700000000000ULL);
    EXPECT_FALSE(s->listen_original_voice);
    EXPECT_EQ(s->listen_output_device, "dev-1");
    EXPECT_FALSE(s->polish_enabled);
    EXPECT_EQ(s->ui_language, "en");
    EXPECT_TRUE(s->onboarding_done);
}

// Absent keys: required ones name the first missing key in declared order, the others
// take their value.
TEST(SettingsReader, AbsentKeys) {
    struct Case {
        const char* patch;
        const char* error;  // nullptr: read
        // Set only where error is null; the loop does not call it for a case that expects an
        // error.
        std::function<bool(const Settings&)> check;
    };
    // With three keys removed at once, the error names defaultChannels although the patch lists it
    // last. Optional keys behave by kind: the device and the consent time become empty, toggleMic
    // gets its default text and micMuted becomes false. The last case shows that unknown keys are
    // skipped, both at the top level and inside languages.
    const Case cases[] = {
        {R"({"listenOutputDevice": null})", nullptr, [](const Settings& s) { return !s.listen_output_device; }},
        {R"({"voiceCloneConsentUnixMs": null})", nullptr,
         [](const Settings& s) { return !s.voice_clone_consent_unix_ms; }},
        {R"({"uiLanguage": null})", "missing field `uiLanguage`", nullptr},
        {R"({"onboardingDone": null, "overlayPolicy": null, "defaultChannels": null})",
         "missing field `defaultChannels`", nullptr},
        {R"({"hotkeys": {"toggleMic": null}})", nullptr,
         [](const Settings& s) { return s.hotkeys.toggle_mic == "Ctrl+Alt+M"; }},
        {R"({"hotkeys": {"pause": null}})", "missing field `pause`", nullptr},
        {R"({"defaultChannels": {"micMuted": null}})", nullptr,
         [](const Settings& s) { return !s.default_channels.mic_muted; }},
        {R"({"overlay": {"hideWhileScreenSharing": null}})", nullptr,
         [](const Settings& s) { return !s.overlay.hide_while_screen_sharing; }},
        {R"({"somethingNew": [1, 2], "languages": {"extra": {"deep": true}}})", nullptr,
         [](const Settings& s) { return s.languages.mine == Language::Zh; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch);
        auto s = read_settings(patched(c.patch));
        if (c.error) {
            // An ASSERT leaves the whole test, so the cases after a failed one are not run; the
            // trace above tells which patch it was.
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error(), c.error);
        } else {
            ASSERT_TRUE(s) << s.error();
            EXPECT_TRUE(c.check(*s));
        }
    }
    // A null that stands for an explicit value is kept apart from absence: an explicit
    // null hideWhileScreenSharing is unset as well.
    Json doc = settings_doc();
    // Assigned directly because a merge patch would delete the key instead of storing null.
    doc["overlay"]["hideWhileScreenSharing"] = nullptr;
    auto s = read_settings(doc);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->overlay.hide_while_screen_sharing);
}

// Numbers: integer literals in range for the unsigned types; any number for fontScale.
TEST(SettingsReader, NumberLiterals) {
    struct Case {
        const char* patch;
        const char* error;  // nullptr: read
    };
    // The integer cases sit on the limits: 255 is the largest u8 and 256 is one too many, while
    // 4294967296 is 2^32, one past the largest u32. The form of the literal counts, not its value:
    // 50.0 and 1.7e12 are whole numbers, yet they are refused as floating point. Booleans are not
    // converted from 1 or "true".
    const Case cases[] = {
        {R"({"defaultChannels": {"originalVolumePercent": 255}})", nullptr},
        {R"({"defaultChannels": {"originalVolumePercent": 256}})", "invalid value: integer `256`, expected u8"},
        {R"({"defaultChannels": {"originalVolumePercent": -1}})", "invalid value: integer `-1`, expected u8"},
        {R"({"defaultChannels": {"originalVolumePercent": 50.0}})", "invalid type: floating point `50.0`, expected u8"},
        {R"({"overlay": {"autoHideControlsMs": 0}})", nullptr},
        {R"({"overlay": {"autoHideControlsMs": 4294967296}})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"overlay": {"autoHideControlsMs": -1}})", "invalid value: integer `-1`, expected u32"},
        {R"({"voiceCloneConsentUnixMs": 1700000000000})", nullptr},
        {R"({"voiceCloneConsentUnixMs": 1.7e12})", "invalid type: floating point `1700000000000.0`, expected u64"},
        {R"({"overlay": {"fontScale": "1"}})", "invalid type: string \"1\", expected f32"},
        {R"({"overlay": {"hideWhileScreenSharing": "true"}})", "invalid type: string \"true\", expected a boolean"},
        {R"({"saveTranscripts": 1})", "invalid type: integer `1`, expected a boolean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch);
        const std::string got = settings_error(patched(c.patch));
        // A null error maps to the same marker that settings_error returns for a document that was
        // read.
        EXPECT_EQ(got, c.error ? c.error : "<read>");
    }
    // An integer literal is accepted for a float field, the opposite of the 50.0 case above.
    auto s = read_settings(patched(R"({"overlay": {"fontScale": 1}})"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->overlay.font_scale, 1.0F);
}

// Enumerations: case-sensitive words, or a one-key object whose value is null.
TEST(SettingsReader, EnumerationForms) {
    struct Case {
        // Held as a JSON value and not as a patch: merging {"never": null} would strip the null
        // member and leave an empty object, which is a different case.
        Json overlay_policy;
        const char* error;  // nullptr: read as "never"
    };
    // The object form needs exactly one key, so none and two give the same error. With one key, an
    // unknown name is refused by name, and a known name still fails unless its value is null, as
    // {"never": true} shows.
    const Case cases[] = {
        {"never", nullptr},
        {Json::parse(R"({"never": null})"), nullptr},
        {Json::parse(R"({"never": true})"), "invalid type: boolean `true`, expected unit variant"},
        {Json::parse(R"({"nope": null})"), "unknown variant `nope`, expected one of `auto`, `manual`, `never`"},
        {Json::object(), "invalid value: map, expected map with a single key"},
        {Json::parse(R"({"never": null, "auto": null})"), "invalid value: map, expected map with a single key"},
        {"Never", "unknown variant `Never`, expected one of `auto`, `manual`, `never`"},
        {2, "invalid type: integer `2`, expected string or map"},
        {Json::array({"never"}), "invalid type: sequence, expected string or map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.overlay_policy.dump());
        Json doc = settings_doc();
        // Replaces the whole value, so nulls inside it survive.
        doc["overlayPolicy"] = c.overlay_policy;
        auto s = read_settings(doc);
        if (c.error) {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error(), c.error);
        } else {
            ASSERT_TRUE(s) << s.error();
            // The base document says manual, so this can only pass if the new value was really
            // read.
            EXPECT_EQ(s->overlay_policy, OverlayPolicy::Never);
        }
    }
    // Other enumerations follow the same rules with their own word lists. The text names only the
    // rejected word, not the key it came from, even for speakMode inside defaultChannels.
    EXPECT_EQ(settings_error(patched(R"({"region": "China"})")),
              "unknown variant `China`, expected one of `auto`, `global`, `china`");
    EXPECT_EQ(settings_error(patched(R"({"defaultChannels": {"speakMode": "Off"}})")),
              "unknown variant `Off`, expected one of `off`, `pushToTalk`, `continuous`");
}

// Entries are read in ascending byte order of their keys, and every value before the
// required keys are checked.
TEST(SettingsReader, FirstBadKeyInByteOrder) {
    struct Case {
        const char* patch;
        const char* error;
    };
    // In the third case Zebra comes first, since Z is 90 and d is 100 in ASCII, but it is unknown
    // and skipped. Next is defaultChannels, whose speakMode of 1 gives the error, before
    // uiLanguage is reached. In the last case languages is removed and region is wrong, and the
    // wrong value wins.
    const Case cases[] = {
        // Both wrong: hotkeys comes first.
        {R"({"region": "mars", "hotkeys": 3})", "invalid type: integer `3`, expected struct Hotkeys"},
        // hotkeys < overlayPolicy in byte order, although declared after it.
        {R"({"overlayPolicy": "x", "hotkeys": 3})", "invalid type: integer `3`, expected struct Hotkeys"},
        // Upper-case letters sort before lower-case ones.
        {R"({"uiLanguage": 1, "Zebra": 1, "defaultChannels": {"speakMode": 1}})",
         "invalid type: integer `1`, expected string or map"},
        // A bad value is reported before a missing key.
        {R"({"languages": null, "region": 1})", "invalid type: integer `1`, expected string or map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch);
        EXPECT_EQ(settings_error(patched(c.patch)), c.error);
    }
}

TEST(LanguagePairReader, CodesAndArrayForms) {
    struct Case {
        const char* json;
        const char* error;  // nullptr: read
    };
    // Both fields are required, so the array must have exactly two elements. Too many and too few
    // give different texts: three elements report fewer expected, while one element reports the
    // record and its count of 2.
    const Case cases[] = {
        {R"({"mine": "yue", "theirs": "fil"})", nullptr},
        {R"({"mine": "ast", "theirs": "ceb"})", nullptr},
        {R"(["uk", "zh"])", nullptr},
        {R"(["uk", "zh", "en"])", "invalid length 3, expected fewer elements in array"},
        {R"(["uk"])", "invalid length 1, expected struct LanguagePair with 2 elements"},
        {R"("zh")", "invalid type: string \"zh\", expected struct LanguagePair"},
        {R"({"theirs": "en"})", "missing field `mine`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = read_language_pair(Json::parse(c.json));
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        } else {
            EXPECT_TRUE(r) << r.error();
        }
    }
    // The table only checks that the array is accepted; this checks the order, with the first
    // element as mine and the second as theirs.
    auto uk = read_language_pair(Json::parse(R"(["uk", "zh"])"));
    ASSERT_TRUE(uk);
    EXPECT_EQ(*uk, (LanguagePair{Language::Uk, Language::Zh}));
    // Codes must match exactly: a region suffix or a capital letter is enough to be refused, and
    // auto is not accepted as a language of the pair.
    for (const char* bad : {"auto", "zh-CN", "Zh", "EN", ""}) {
        SCOPED_TRACE(bad);
        auto r = read_language_pair(Json{{"mine", bad}, {"theirs", "en"}});
        ASSERT_FALSE(r);
        // Only the two ends of the long list are compared here; the full list is spelled out in
        // the dispatcher test for update_settings.
        EXPECT_TRUE(r.error().starts_with(std::string("unknown variant `") + bad + "`, expected one of `zh`, `en`"))
            << r.error();
        EXPECT_TRUE(r.error().ends_with("`az`, `uk`")) << r.error();
    }
}

// Arrays name every key in declared order; only trailing defaulted keys may be left off.
TEST(RecordReaders, ArrayForms) {
    // Five elements for six fields: the missing last one is micMuted, which falls back to false.
    // The 7 lands in originalVolumePercent.
    auto channels = read_channel_state(Json::parse(R"([true, false, "off", true, 7])"));
    ASSERT_TRUE(channels) << channels.error();
    EXPECT_EQ(*channels, (ChannelState{true, false, SpeakMode::Off, true, 7, false}));

    // Four of five elements are enough, because only the last one, toggleMic, has a default.
    auto hotkeys = read_hotkeys(Json::parse(R"(["a", "b", "c", "d"])"));
    ASSERT_TRUE(hotkeys) << hotkeys.error();
    EXPECT_EQ(hotkeys->toggle_mic, "Ctrl+Alt+M");

    struct Case {
        // The readers return different record types, so each case wraps its call in a function
        // that yields just the error text.
        std::function<std::optional<std::string>()> read;
        const char* error;
    };
    // Takes any reader's result and drops the value; an empty optional means the input was read.
    auto err = [](auto r) -> std::optional<std::string> {
        if (r) return std::nullopt;
        return r.error();
    };
    // Three hotkeys fail because the fourth, pause, has no default. For the overlay, an object may
    // omit hideWhileScreenSharing, but an array must hold a null in its place.
    const Case cases[] = {
        {[&] { return err(read_hotkeys(Json::parse(R"(["a", "b", "c"])"))); },
         "invalid length 3, expected struct Hotkeys with 5 elements"},
        {[&] { return err(read_hotkeys(Json::parse(R"(["a", "b", "c", "d", "e", "f"])"))); },
         "invalid length 6, expected fewer elements in array"},
        // A nullable key still needs its element.
        {[&] { return err(read_overlay_settings(Json::parse(R"([1.5, 10])"))); },
         "invalid length 2, expected struct OverlaySettings with 3 elements"},
        {[&] { return err(read_overlay_settings(Json::parse(R"([1.5, 10, null])"))); }, nullptr},
        {[&] { return err(read_channel_state(Json::parse(R"([true, false, "off", 1, 7])"))); },
         "invalid type: integer `1`, expected a boolean"},
    };
    for (const auto& c : cases) {
        const auto got = c.read();
        if (c.error) {
            // The marker keeps a wrongly accepted input a readable mismatch, without dereferencing
            // an empty optional.
            EXPECT_EQ(got.value_or("<read>"), c.error);
        } else {
            EXPECT_FALSE(got) << *got;
        }
    }
}

TEST(RecordReaders, SessionAndCredentialRecords) {
    // Combines the forms tested above: languages comes as an array inside an object, channels
    // omits micMuted, and the absent meetingBundleId must read as empty and not as an error.
    auto start = read_start_session_request(Json::parse(R"({
        "languages": ["en", "ja"],
        "channels": {"subtitles": true, "listen": true, "speakMode": "pushToTalk",
                     "pushToTalkPressed": false, "originalVolumePercent": 20},
        "saveTranscript": true})"));
    ASSERT_TRUE(start) << start.error();
    EXPECT_FALSE(start->meeting_bundle_id);
    EXPECT_EQ(start->languages, (LanguagePair{Language::En, Language::Ja}));
    EXPECT_FALSE(start->channels.mic_muted);
    EXPECT_TRUE(start->save_transcript);

    // The required languages key is missing too, but the wrong type of a present key is reported
    // first.
    auto start_err = read_start_session_request(Json::parse(R"({"meetingBundleId": 5})"));
    ASSERT_FALSE(start_err);
    EXPECT_EQ(start_err.error(), "invalid type: integer `5`, expected a string");
    auto start_missing = read_start_session_request(Json::parse(R"({"meetingBundleId": "pid:4"})"));
    ASSERT_FALSE(start_missing);
    EXPECT_EQ(start_missing.error(), "missing field `languages`");

    // Null and absence both leave a field unset, so only speakMode is set in the update. An empty
    // object is therefore valid and equals a default update.
    auto update = read_channel_update(Json::parse(R"({"speakMode": "off", "listen": null})"));
    ASSERT_TRUE(update) << update.error();
    EXPECT_EQ(*update, (engine::ChannelUpdate{std::nullopt, std::nullopt, SpeakMode::Off, std::nullopt}));
    auto empty_update = read_channel_update(Json::object());
    ASSERT_TRUE(empty_update);
    EXPECT_EQ(*empty_update, engine::ChannelUpdate{});

    // The reader keeps the value as sent, spaces included, and takes field as free text; only id
    // is matched against a fixed list, with case respected.
    auto cred = read_provider_credential_input(Json::parse(R"({"id": "qwen", "field": "anyName", "value": " k "})"));
    ASSERT_TRUE(cred) << cred.error();
    EXPECT_EQ(*cred, (ProviderCredentialInput{ProviderKind::Qwen, "anyName", " k "}));
    auto cred_err = read_provider_credential_input(Json::parse(R"({"id": "OpenAI", "field": "apiKey", "value": ""})"));
    ASSERT_FALSE(cred_err);
    EXPECT_EQ(cred_err.error(), "unknown variant `OpenAI`, expected one of `openai`, `gemini`, `qwen`, `seed`, `mock`");

    // deleteLocalData has no fallback, so a sign-out request must state it.
    auto sign_out = read_sign_out_request(Json::parse(R"({})"));
    ASSERT_FALSE(sign_out);
    EXPECT_EQ(sign_out.error(), "missing field `deleteLocalData`");
}

}  // namespace
}  // namespace qx::desktop

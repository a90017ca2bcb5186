/*
 * Turns the JSON arguments of commands into typed values, or into an error text when a value does
 * not fit. Single words are matched against fixed lists, and records go through read_record, which
 * is given the record's name, its field list and a callback that stores one field. Larger records
 * reuse the readers of the smaller ones, so Settings and StartSessionRequest accept the same
 * languages and channels. The dispatcher registers the record readers by name and calls those for
 * permission kinds and account pages directly.
 */
#include "qx/desktop/commands/command_args.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "qx/desktop/common/arg_reader.hpp"
#include "qx/json.hpp"

namespace qx::desktop {

namespace {

using Json = nlohmann::json;

// read_enum gets only the enum type and a list like this one, so a word's position stands for its
// enumerator: "continuous" is index 2. The words have to stay in enumerator order, and a new one
// belongs where its enumerator is.
constexpr std::array<std::string_view, 3> kSpeakModes = {"off", "pushToTalk", "continuous"};
constexpr std::array<std::string_view, 3> kOverlayPolicies = {"auto", "manual", "never"};
constexpr std::array<std::string_view, 3> kRegions = {"auto", "global", "china"};
constexpr std::array<std::string_view, 5> kProviderKinds = {"openai", "gemini", "qwen", "seed", "mock"};
constexpr std::array<std::string_view, 2> kPermissionKinds = {"microphone", "systemAudio"};
constexpr std::array<std::string_view, 6> kAccountPages = {"overview", "usage",  "devices",
                                                          "meetings", "terms", "privacy"};

}  // namespace

ArgResult<Language> read_language(const Json& value) { return read_enum<Language>(value, kLanguageCodes); }
ArgResult<SpeakMode> read_speak_mode(const Json& value) { return read_enum<SpeakMode>(value, kSpeakModes); }
ArgResult<ProviderKind> read_provider_kind(const Json& value) {
    return read_enum<ProviderKind>(value, kProviderKinds);
}
ArgResult<audio::PermissionKind> read_permission_kind(const Json& value) {
    return read_enum<audio::PermissionKind>(value, kPermissionKinds);
}
ArgResult<engine::AccountPage> read_account_page(const Json& value) {
    return read_enum<engine::AccountPage>(value, kAccountPages);
}

ArgResult<LanguagePair> read_language_pair(const Json& value) {
    static constexpr RecordField kFields[] = {{"mine"}, {"theirs"}};
    LanguagePair out;
    auto err = read_record(value, {"LanguagePair", kFields}, [&](std::size_t i, const Json& v) {
        // Both sides go through the same language reader; index 0 fills mine and index 1 fills
        // theirs.
        return assign(i == 0 ? out.mine : out.theirs, read_language(v));
    });
    return finish(std::move(err), out);
}

ArgResult<ChannelState> read_channel_state(const Json& value) {
    // A field's position here is the index the callback switches on. Inserting or moving a field
    // means renumbering the cases below, or a value would land in the wrong member.
    static constexpr RecordField kFields[] = {{"subtitles"},         {"listen"},
                                              {"speakMode"},         {"pushToTalkPressed"},
                                              {"originalVolumePercent"}, {"micMuted", Presence::Defaulted}};
    ChannelState out;
    // Set before reading, so an omitted micMuted means not muted.
    out.mic_muted = false;
    auto err = read_record(value, {"ChannelState", kFields}, [&](std::size_t i, const Json& v) {
        switch (i) {
            case 0: return assign(out.subtitles, json::read<bool>(v));
            case 1: return assign(out.listen, json::read<bool>(v));
            case 2: return assign(out.speak_mode, read_speak_mode(v));
            case 3: return assign(out.push_to_talk_pressed, json::read<bool>(v));
            case 4: return assign(out.original_volume_percent, json::read<std::uint8_t>(v));
            default: return assign(out.mic_muted, json::read<bool>(v));
        }
    });
    return finish(std::move(err), out);
}

ArgResult<OverlaySettings> read_overlay_settings(const Json& value) {
    static constexpr RecordField kFields[] = {
        {"fontScale"}, {"autoHideControlsMs"}, {"hideWhileScreenSharing", Presence::Nullable}};
    OverlaySettings out;
    auto err = read_record(value, {"OverlaySettings", kFields}, [&](std::size_t i, const Json& v) {
        switch (i) {
            case 0: return assign(out.font_scale, json::read<float>(v));
            case 1: return assign(out.auto_hide_controls_ms, json::read<std::uint32_t>(v));
            // The bool reader is passed uncalled along with the value, which lets null be handled
            // before anything tries to read a bool.
            default: return assign_nullable(out.hide_while_screen_sharing, v, json::read<bool>);
        }
    });
    return finish(std::move(err), out);
}

ArgResult<Hotkeys> read_hotkeys(const Json& value) {
    static constexpr RecordField kFields[] = {
        {"toggleSession"}, {"pushToTalk"}, {"toggleOverlay"}, {"pause"}, {"toggleMic", Presence::Defaulted}};
    Hotkeys out;
    // Filled in first, so a request that leaves out toggleMic ends up with the default key.
    out.toggle_mic = default_toggle_mic();
    // The slots stand in the order of kFields, and the field index picks the target directly:
    // index 3 is "pause" and writes out.pause. A new hotkey needs an entry at the same position in
    // both lists. The pointers lead into out, so out must stay in place until reading is done.
    std::string* const slots[] = {&out.toggle_session, &out.push_to_talk, &out.toggle_overlay, &out.pause,
                                  &out.toggle_mic};
    auto err = read_record(value, {"Hotkeys", kFields},
                           [&](std::size_t i, const Json& v) { return assign(*slots[i], json::read<std::string>(v)); });
    return finish(std::move(err), out);
}

ArgResult<Settings> read_settings(const Json& value) {
    // The fourteen fields are numbered row by row, left to right, from 0 to 13. The fifth row
    // therefore starts at 8, the consent time, which is the first of the two nullable fields.
    static constexpr RecordField kFields[] = {
        {"languages"},           {"defaultChannels"},
        {"overlayPolicy"},       {"overlay"},
        {"hotkeys"},             {"region"},
        {"saveTranscripts"},     {"voiceCloneEnabled"},
        {"voiceCloneConsentUnixMs", Presence::Nullable}, {"listenOriginalVoice"},
        {"listenOutputDevice", Presence::Nullable},      {"polishEnabled"},
        {"uiLanguage"},          {"onboardingDone"}};
    Settings out;
    // These two are cleared whatever a new Settings starts with, so a value in them can come only
    // from the request.
    out.voice_clone_consent_unix_ms.reset();
    out.listen_output_device.reset();
    auto err = read_record(value, {"Settings", kFields}, [&](std::size_t i, const Json& v) {
        switch (i) {
            case 0: return assign(out.languages, read_language_pair(v));
            // A nested record is read whole by its own reader, and a failure inside it becomes the
            // failure of this field.
            case 1: return assign(out.default_channels, read_channel_state(v));
            case 2: return assign(out.overlay_policy, read_enum<OverlayPolicy>(v, kOverlayPolicies));
            case 3: return assign(out.overlay, read_overlay_settings(v));
            case 4: return assign(out.hotkeys, read_hotkeys(v));
            case 5: return assign(out.region, read_enum<Region>(v, kRegions));
            case 6: return assign(out.save_transcripts, json::read<bool>(v));
            case 7: return assign(out.voice_clone_enabled, json::read<bool>(v));
            case 8: return assign_nullable(out.voice_clone_consent_unix_ms, v, json::read<std::uint64_t>);
            case 9: return assign(out.listen_original_voice, json::read<bool>(v));
            case 10: return assign_nullable(out.listen_output_device, v, json::read<std::string>);
            case 11: return assign(out.polish_enabled, json::read<bool>(v));
            case 12: return assign(out.ui_language, json::read<std::string>(v));
            // Index 13, onboardingDone, ends up here. A field added after it needs a case of its
            // own, or both would write this member.
            default: return assign(out.onboarding_done, json::read<bool>(v));
        }
    });
    return finish(std::move(err), out);
}

ArgResult<ProviderCredentialInput> read_provider_credential_input(const Json& value) {
    static constexpr RecordField kFields[] = {{"id"}, {"field"}, {"value"}};
    ProviderCredentialInput out;
    auto err = read_record(value, {"ProviderCredentialInput", kFields}, [&](std::size_t i, const Json& v) {
        switch (i) {
            // Only the provider is checked against a word list; field and value are taken as plain
            // strings at this stage.
            case 0: return assign(out.id, read_provider_kind(v));
            case 1: return assign(out.field, json::read<std::string>(v));
            default: return assign(out.value, json::read<std::string>(v));
        }
    });
    return finish(std::move(err), out);
}

ArgResult<engine::StartSessionRequest> read_start_session_request(const Json& value) {
    static constexpr RecordField kFields[] = {
        {"meetingBundleId", Presence::Nullable}, {"languages"}, {"channels"}, {"saveTranscript"}};
    engine::StartSessionRequest out;
    auto err = read_record(value, {"StartSessionRequest", kFields}, [&](std::size_t i, const Json& v) {
        switch (i) {
            // A null meetingBundleId is accepted, so a session can be requested without naming a
            // meeting app.
            case 0: return assign_nullable(out.meeting_bundle_id, v, json::read<std::string>);
            case 1: return assign(out.languages, read_language_pair(v));
            case 2: return assign(out.channels, read_channel_state(v));
            default: return assign(out.save_transcript, json::read<bool>(v));
        }
    });
    return finish(std::move(err), out);
}

ArgResult<engine::ChannelUpdate> read_channel_update(const Json& value) {
    // All four fields are nullable, so a caller can give a value for speakMode alone and null for
    // the others. The remaining two members of ChannelState, the pressed state and the original
    // volume, are absent because set_push_to_talk and set_original_volume carry them.
    static constexpr RecordField kFields[] = {{"subtitles", Presence::Nullable},
                                              {"listen", Presence::Nullable},
                                              {"speakMode", Presence::Nullable},
                                              {"micMuted", Presence::Nullable}};
    engine::ChannelUpdate out;
    auto err = read_record(value, {"ChannelUpdate", kFields}, [&](std::size_t i, const Json& v) {
        switch (i) {
            case 0: return assign_nullable(out.subtitles, v, json::read<bool>);
            case 1: return assign_nullable(out.listen, v, json::read<bool>);
            // read_speak_mode serves here as well as in ChannelState, so both records take the
            // same three words.
            case 2: return assign_nullable(out.speak_mode, v, read_speak_mode);
            default: return assign_nullable(out.mic_muted, v, json::read<bool>);
        }
    });
    return finish(std::move(err), out);
}

ArgResult<SignOutRequest> read_sign_out_request(const Json& value) {
    static constexpr RecordField kFields[] = {{"deleteLocalData"}};
    SignOutRequest out;
    auto err = read_record(value, {"SignOutRequest", kFields}, [&](std::size_t i, const Json& v) {
        (void)i;
        // With a single field the index can only be 0, so it is not looked at.
        return assign(out.delete_local_data, json::read<bool>(v));
    });
    return finish(std::move(err), out);
}

}  // namespace qx::desktop

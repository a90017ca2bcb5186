/*
 * Encodes the events sent to Qwen as JSON text. encode_client_event visits the event's alternative
 * and writes `type` first, then the payload; session_json builds the nested session object. The
 * ordered JSON type keeps keys in the order they are assigned, so the order of the statements is
 * the order in the output. An unset optional leaves its key out instead of sending null.
 */
#include "qx/providers/qwen/client_event.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "qx/json.hpp"

namespace qx::providers::qwen {
namespace {

using Json = nlohmann::ordered_json;

// Merges several lambdas into one callable, so std::visit picks the one for the held alternative;
// an alternative that no lambda accepts fails to compile.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

Json session_json(const QwenSessionDescription& d) {
    Json out = Json::object();
    if (d.output_modalities) {
        out["output_modalities"] = *d.output_modalities;
    }
    if (d.audio) {
        Json input = Json::object();
        if (d.audio->format) {
            Json format = Json::object();
            format["type"] = d.audio->format->type;
            format["sample_rate"] = d.audio->format->sample_rate;
            input["format"] = std::move(format);
        }
        // turn_detection is written whenever audio is set, even if the format is not.
        Json turn = Json::object();
        turn["type"] = d.audio->turn_detection.type;
        turn["threshold"] = json::f32(d.audio->turn_detection.threshold);
        input["turn_detection"] = std::move(turn);
        Json audio = Json::object();
        audio["input"] = std::move(input);
        out["audio"] = std::move(audio);
    }
    if (d.voice) {
        out["voice"] = *d.voice;
    }
    // The flag and the options below are independent here: either can be sent without the other.
    if (d.enable_voice_clone) {
        out["enable_voice_clone"] = *d.enable_voice_clone;
    }
    if (d.voice_clone_options) {
        Json options = Json::object();
        options["frequency"] = d.voice_clone_options->frequency;
        out["voice_clone_options"] = std::move(options);
    }
    if (d.translation) {
        Json translation = Json::object();
        translation["language"] = d.translation->language;
        if (d.translation->corpus) {
            // std::map iterates in byte order of the keys.
            Json phrases = Json::object();
            // Inserting in iteration order gives phrases sorted by key. A corpus that is set but
            // empty still sends an empty phrases object.
            for (const auto& [key, value] : *d.translation->corpus) {
                phrases[key] = value;
            }
            Json corpus = Json::object();
            corpus["phrases"] = std::move(phrases);
            translation["corpus"] = std::move(corpus);
        }
        out["translation"] = std::move(translation);
    }
    return out;
}

}  // namespace

std::expected<std::string, std::string> encode_client_event(const ClientEvent& event) {
    try {
        Json out = Json::object();
        std::visit(Overloaded{
                       [&](const ClientEvent::SessionUpdate& e) {
                           out["type"] = "session.update";
                           out["session"] = session_json(e.session);
                       },
                       [&](const ClientEvent::AudioAppend& e) {
                           out["type"] = "input_audio_buffer.append";
                           // The audio goes in as it stands, so it must already be in its sent
                           // form when the event is made.
                           out["audio"] = e.audio;
                       },
                       [&](const ClientEvent::SessionFinish&) { out["type"] = "session.finish"; },
                   },
                   event.value);
        return json::dump(out);
    } catch (const std::exception& e) {
        // Only allocation failure can get here.
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace qx::providers::qwen

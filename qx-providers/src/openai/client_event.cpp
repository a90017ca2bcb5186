/*
 * Serialises a client event for the OpenAI session. to_json starts with an empty object, lets
 * std::visit pick the Writer overload for the event held, and dumps what that overload filled in.
 * The JSON type keeps insertion order and "type" is assigned first, so it leads the text.
 */
#include "qx/providers/openai/client_event.hpp"

#include <nlohmann/json.hpp>

#include "qx/json.hpp"

namespace qx::providers::openai {
namespace {

using Json = nlohmann::ordered_json;

std::string_view noise_reduction_text(NoiseReductionType type) {
    return type == NoiseReductionType::FarField ? "far_field" : "near_field";
}

// Every part that is absent is left out; an object without any part is {}.
Json session_audio_json(const SessionAudio& audio) {
    Json out = Json::object();
    if (audio.input) {
        Json input = Json::object();
        if (audio.input->transcription) {
            // A list of pairs that each begin with a string becomes an object, so this gives
            // {"model": ...} and not an array.
            input["transcription"] = Json{{"model", audio.input->transcription->model}};
        }
        if (audio.input->noise_reduction) {
            input["noise_reduction"] = Json{{"type", noise_reduction_text(audio.input->noise_reduction->type)}};
        }
        out["input"] = std::move(input);
    }
    if (audio.output) {
        Json output = Json::object();
        if (audio.output->language) output["language"] = *audio.output->language;
        out["output"] = std::move(output);
    }
    return out;
}

// Fills the caller's object through a reference. There is no catch-all overload, so a new event
// alternative does not compile until it gets one here.
struct Writer {
    Json& out;
    void operator()(const ClientEvent::SessionUpdate& e) const {
        out["type"] = "session.update";
        out["session"] = Json{{"audio", session_audio_json(e.audio)}};
    }
    void operator()(const ClientEvent::InputAudioBufferAppend& e) const {
        out["type"] = "session.input_audio_buffer.append";
        out["audio"] = e.audio;
    }
    void operator()(const ClientEvent::SessionClose&) const { out["type"] = "session.close"; }
};

}  // namespace

std::expected<std::string, std::string> ClientEvent::to_json() const {
    Json out = Json::object();
    std::visit(Writer{out}, value);
    return qx::json::dump(out);
}

}  // namespace qx::providers::openai

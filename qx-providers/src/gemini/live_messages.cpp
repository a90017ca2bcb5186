/*
 * Turns client messages of a Gemini live session into JSON text and server JSON text into
 * messages. Outgoing objects are built from the inside out in an ordered JSON type, so keys appear
 * in the order in which they are assigned. Incoming text is parsed into a positioned document,
 * then walked by small read functions that take a Reader and hand it to read_nested for inner
 * objects. These functions return a plain value even when something was wrong; the failure stays
 * with the Reader, and from_json asks the top one before it lets the result out.
 */
#include "qx/providers/gemini/live_messages.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "qx/json.hpp"
#include "qx/json_positioned.hpp"

namespace qx::providers::gemini {
namespace {

using Json = nlohmann::ordered_json;
using Reader = qx::json::PositionedReader;
using qx::json::read_nested;

// ---- writing

Json blob_json(const Blob& b) {
    Json out = Json::object();
    // An absent MIME type is written as an explicit null, whereas absent options of the setup lose
    // their key.
    out["mimeType"] = b.mime_type ? Json(*b.mime_type) : Json(nullptr);
    out["data"] = b.data;
    return out;
}

Json transcription_config_json(const AudioTranscriptionConfig& c) {
    Json out = Json::object();
    // An empty list drops the key, so a config without languages becomes {}. The object itself is
    // still sent.
    if (!c.language_codes.empty()) out["languageCodes"] = c.language_codes;
    return out;
}

Json setup_json(const Setup& s) {
    Json translation = Json::object();
    translation["targetLanguageCode"] = s.generation_config.translation_config.target_language_code;
    translation["echoTargetLanguage"] = s.generation_config.translation_config.echo_target_language;
    Json generation = Json::object();
    generation["responseModalities"] = s.generation_config.response_modalities;
    generation["translationConfig"] = std::move(translation);

    Json out = Json::object();
    out["model"] = s.model;
    out["generationConfig"] = std::move(generation);
    if (s.input_audio_transcription) out["inputAudioTranscription"] = transcription_config_json(*s.input_audio_transcription);
    if (s.output_audio_transcription) {
        out["outputAudioTranscription"] = transcription_config_json(*s.output_audio_transcription);
    }
    if (s.session_resumption) {
        Json resumption = Json::object();
        // The option and its handle are independent: an option without a handle is sent as an
        // empty "sessionResumption" object.
        if (s.session_resumption->handle) resumption["handle"] = *s.session_resumption->handle;
        out["sessionResumption"] = std::move(resumption);
    }
    if (s.context_window_compression) {
        Json sliding = Json::object();
        // Only the presence of the option is used here; it becomes {"slidingWindow": {}} with no
        // parameters.
        sliding["slidingWindow"] = Json::object();
        out["contextWindowCompression"] = std::move(sliding);
    }
    return out;
}

Json realtime_input_json(const RealtimeInput& r) {
    Json out = Json::object();
    if (r.audio) out["audio"] = blob_json(*r.audio);
    // Written whenever the value is set, so an explicit false is sent too and only an unset value
    // is left out.
    if (r.audio_stream_end) out["audioStreamEnd"] = *r.audio_stream_end;
    return out;
}

// ---- reading

Blob read_blob(Reader& f) {
    Blob out;
    out.mime_type = f.opt<std::string>("mimeType");
    out.data = f.get_or_default<std::string>("data");
    return out;
}

Part read_part(Reader& f) { return Part{read_nested<Blob>(f, "inlineData", "struct Blob", read_blob)}; }

Content read_content(Reader& f) {
    Content out;
    // A missing list is no failure and gives content without parts; a value of another type is
    // reported on the reader.
    const nlohmann::json* parts = f.find("parts");
    if (parts == nullptr) return out;
    if (!parts->is_array()) {
        f.fail_value("parts", std::string("invalid type: ") + parts->type_name() + ", expected a sequence");
        return out;
    }
    const auto& doc = f.document();
    // Each element gets its own Reader, which is told where the element ends in the text. The loop
    // stops at the first failure, so later elements are not looked at.
    for (std::size_t i = 0; i < parts->size() && f.ok(); ++i) {
        Reader part(f, (*parts)[i], doc.element_end(*parts, i), "struct Part");
        Part p = read_part(part);
        // The parent reader is asked, since from_json looks for the failure further up. A part
        // that failed is not appended.
        if (f.ok()) out.parts.push_back(std::move(p));
    }
    return out;
}

Transcription read_transcription(Reader& f) {
    Transcription out;
    out.text = f.get_or_default<std::string>("text");
    out.language_code = f.opt<std::string>("languageCode");
    return out;
}

ServerContent read_server_content(Reader& f) {
    ServerContent out;
    out.model_turn = read_nested<Content>(f, "modelTurn", "struct Content", read_content);
    out.turn_complete = f.get_or_default<bool>("turnComplete");
    out.generation_complete = f.get_or_default<bool>("generationComplete");
    out.interrupted = f.get_or_default<bool>("interrupted");
    out.input_transcription = read_nested<Transcription>(f, "inputTranscription", "struct Transcription", read_transcription);
    out.output_transcription =
        read_nested<Transcription>(f, "outputTranscription", "struct Transcription", read_transcription);
    return out;
}

GoAway read_go_away(Reader& f) { return GoAway{f.opt<std::string>("timeLeft")}; }

SessionResumptionUpdate read_resumption_update(Reader& f) {
    SessionResumptionUpdate out;
    out.new_handle = f.opt<std::string>("newHandle");
    out.resumable = f.get_or_default<bool>("resumable");
    return out;
}

}  // namespace

std::expected<std::string, std::string> ClientMessage::to_json() const {
    Json out = Json::object();
    // The message has one top-level key, chosen by the variant. The else branch relies on there
    // being just two alternatives: std::get would throw on a third.
    if (const auto* setup = std::get_if<Setup>(&value)) {
        out["setup"] = setup_json(*setup);
    } else {
        out["realtimeInput"] = realtime_input_json(std::get<RealtimeInput>(value));
    }
    return qx::json::dump(out);
}

std::expected<ServerMessage, std::string> ServerMessage::from_json(std::string_view text) {
    auto doc = qx::json::PositionedDocument::parse(text);
    // Text that cannot be parsed ends here; wrong types inside a parsed document show up in the
    // check of the top reader below.
    if (!doc) return std::unexpected(std::move(doc.error()));
    Reader top(*doc, "struct ServerMessage");
    ServerMessage out;
    // Only the presence counts; null is absence.
    out.setup_complete = top.opt_field("setupComplete") != nullptr;
    out.server_content = read_nested<ServerContent>(top, "serverContent", "struct ServerContent", read_server_content);
    out.go_away = read_nested<GoAway>(top, "goAway", "struct GoAway", read_go_away);
    out.session_resumption_update = read_nested<SessionResumptionUpdate>(top, "sessionResumptionUpdate",
                                                                    "struct SessionResumptionUpdate",
                                                                    read_resumption_update);
    // Must stay after the last read: until then the message may hold defaults in place of fields
    // that failed.
    if (auto e = top.error()) return std::unexpected(*e);
    return out;
}

}  // namespace qx::providers::gemini

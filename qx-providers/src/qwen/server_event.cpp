/*
 * Turns one JSON text message from the service into a typed ServerEvent. parse_server_event reads
 * the "type" tag, read_variant selects the members that belong to it, and the small readers fill
 * the nested session, error and response records. Field readers do not return failures: these
 * gather in the shared reader state, which parse_server_event checks once at the end, so a partly
 * filled event is never returned. A tag that is not recognised is no failure and becomes Other.
 */
#include "qx/providers/qwen/server_event.hpp"

#include <cstddef>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qx/json.hpp"
#include "qx/json_positioned.hpp"

namespace qx::providers::qwen {
namespace {

using nlohmann::json;
using Reader = qx::json::PositionedReader;

SessionInfo read_session_info(Reader& outer) {
    Reader r = outer.record("session", "struct SessionInfo");
    SessionInfo info;
    info.id = r.opt<std::string>("id");
    info.model = r.opt<std::string>("model");
    return info;
}

// Reads from the reader as given and opens no record itself, so callers must first step into the
// "error" member.
ErrorInfo read_error_info(Reader& r) {
    ErrorInfo info;
    info.type = r.opt<std::string>("type");
    info.code = r.opt<std::string>("code");
    info.message = r.opt<std::string>("message");
    info.param = r.opt<std::string>("param");
    return info;
}

// Keeps the JSON kind beside the text, so the number 7 and the string "7" stay distinct although
// both carry the text 7. Other kinds, such as an object, are kept as dumped JSON instead of
// failing the event.
std::optional<SpeakerIdValue> read_speaker_id(Reader& r) {
    const json* v = r.opt_field("speaker_id");
    if (v == nullptr) {
        return std::nullopt;
    }
    if (v->is_number()) {
        return SpeakerIdValue{SpeakerIdValue::Kind::Number, qx::json::dump(*v)};
    }
    if (v->is_string()) {
        return SpeakerIdValue{SpeakerIdValue::Kind::String, v->get<std::string>()};
    }
    return SpeakerIdValue{SpeakerIdValue::Kind::Other, qx::json::dump(*v)};
}

ResponseInfo read_response_info(Reader& outer) {
    Reader r = outer.record("response", "struct ResponseInfo");
    ResponseInfo info;
    info.id = r.opt<std::string>("id");
    info.status = r.opt<std::string>("status");
    const json* output = r.opt_field("output");
    // An absent "output" leaves the list empty without an error; a failure recorded earlier also
    // ends the read here.
    if (output == nullptr || !r.ok()) {
        return info;
    }
    if (!output->is_array()) {
        // An object is worded by hand, because the reader used in the other branch reports a type
        // error only for values that are not objects.
        if (output->is_object()) {
            r.fail_value("output", "invalid type: map, expected a sequence");
        } else {
            // A reader over a value that is not an object words the type error.
            qx::json::Reader wrong(*output, "a sequence");
            r.fail_value("output", wrong.error().value_or("invalid type, expected a sequence"));
        }
        return info;
    }
    for (std::size_t i = 0; i < output->size(); ++i) {
        // The element's end position in the text goes along with its value, so that a failure
        // inside it can be located.
        Reader element(r, (*output)[i], r.document().element_end(*output, i), "struct OutputItem");
        OutputItem item;
        item.id = element.opt<std::string>("id");
        // A failure in the element shows up on the enclosing reader; leaving here keeps the bad
        // item out of the list.
        if (!r.ok()) {
            return info;
        }
        info.output.push_back(std::move(item));
    }
    return info;
}

// Matches the tag exactly, including case. Members read with get must be present, those read with
// opt may be missing. The result means nothing until the caller has checked the reader for an
// error.
ServerEvent read_variant(std::string_view type, Reader& r) {
    using E = ServerEvent;
    if (type == "session.created") {
        return E::SessionCreated{read_session_info(r)};
    }
    if (type == "session.updated") {
        return E::SessionUpdated{read_session_info(r)};
    }
    if (type == "session.finished") {
        return E::SessionFinished{};
    }
    if (type == "error") {
        // The details sit one level down, in an "error" object that this event must have.
        Reader inner = r.record("error", "struct ErrorInfo");
        return E::Error{read_error_info(inner)};
    }
    if (type == "input_audio_buffer.speech_started") {
        E::SpeechStarted e;
        e.item_id = r.opt<std::string>("item_id");
        e.speaker_id = read_speaker_id(r);
        e.audio_start_ms = r.opt<std::uint64_t>("audio_start_ms");
        return e;
    }
    if (type == "input_audio_buffer.speech_stopped") {
        E::SpeechStopped e;
        e.item_id = r.opt<std::string>("item_id");
        e.audio_end_ms = r.opt<std::uint64_t>("audio_end_ms");
        return e;
    }
    if (type == "conversation.item.input_audio_transcription.delta") {
        E::TranscriptionDelta e;
        e.item_id = r.get<std::string>("item_id");
        e.delta = r.get<std::string>("delta");
        return e;
    }
    if (type == "conversation.item.input_audio_transcription.completed") {
        E::TranscriptionCompleted e;
        e.item_id = r.get<std::string>("item_id");
        e.transcript = r.get<std::string>("transcript");
        e.language = r.opt<std::string>("language");
        return e;
    }
    if (type == "conversation.item.input_audio_transcription.failed") {
        E::TranscriptionFailed e;
        e.item_id = r.get<std::string>("item_id");
        // Here the "error" object is optional; without it the event still counts as a failed
        // transcription and e.error keeps its default.
        if (auto inner = r.opt_record("error", "struct ErrorInfo")) {
            e.error = read_error_info(*inner);
        }
        return e;
    }
    if (type == "conversation.item.created") {
        E::ItemCreated e;
        e.previous_item_id = r.opt<std::string>("previous_item_id");
        Reader inner = r.record("item", "struct ItemInfo");
        e.item.id = inner.get<std::string>("id");
        e.item.role = inner.opt<std::string>("role");
        return e;
    }
    // Both tags carry the same two members and give the same event, so code further on cannot tell
    // text output from an audio transcript at this stage.
    if (type == "response.text.delta" || type == "response.audio_transcript.delta") {
        E::TranslationDelta e;
        e.item_id = r.get<std::string>("item_id");
        e.delta = r.get<std::string>("delta");
        return e;
    }
    if (type == "response.audio_transcript.done") {
        E::AudioTranscriptDone e;
        e.item_id = r.get<std::string>("item_id");
        e.transcript = r.get<std::string>("transcript");
        return e;
    }
    if (type == "response.text.done") {
        E::TextDone e;
        e.item_id = r.get<std::string>("item_id");
        e.text = r.get<std::string>("text");
        return e;
    }
    if (type == "response.audio.delta") {
        E::AudioDelta e;
        // Unlike the text deltas, an audio delta is accepted without an item id.
        e.item_id = r.opt<std::string>("item_id");
        e.delta = r.get<std::string>("delta");
        return e;
    }
    if (type == "response.done") {
        return E::ResponseDone{read_response_info(r)};
    }
    // No other member is read for an unknown tag, so event types added by the service do not cause
    // errors.
    return E::Other{};
}

// The name of a failed event: its "type" when the text is an object whose "type" is
// given once and is a string, otherwise "unknown".
std::string_view event_name(const qx::json::PositionedDocument& doc) {
    const json& root = doc.root();
    if (!root.is_object() || doc.repeat_of(root, "type")) {
        return "unknown";
    }
    auto it = root.find("type");
    if (it == root.end() || !it->is_string()) {
        return "unknown";
    }
    // The view points into the document's own string, so the document must outlive it.
    return it->get_ref<const std::string&>();
}

// For example, the name "response.done" and the detail "x" give "unparseable response.done event:
// x".
ProviderError unparseable(std::string_view name, std::string_view detail) {
    return ProviderError{ProviderError::Kind::Protocol, fmt::format("unparseable {} event: {}", name, detail)};
}

}  // namespace

std::expected<ServerEvent, ProviderError> parse_server_event(std::string_view text) {
    // Malformed text and trailing content fail with the JSON library's own line and
    // column; a member given twice fails only when the event reads that member.
    auto doc = qx::json::PositionedDocument::parse(text);
    // Without a parsed document there is no tag to look up, hence the fixed name.
    if (!doc) {
        return std::unexpected(unparseable("unknown", doc.error()));
    }

    Reader r(*doc, "internally tagged enum ServerEvent");
    const std::string type = r.get<std::string>("type");
    // With no readable tag there is nothing to select by; this Other is only a placeholder, as the
    // check below then returns the error.
    ServerEvent event = r.ok() ? read_variant(type, r) : ServerEvent{ServerEvent::Other{}};
    if (auto e = r.error()) {
        return std::unexpected(unparseable(event_name(*doc), *e));
    }
    return event;
}

}  // namespace qx::providers::qwen

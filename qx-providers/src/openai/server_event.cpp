/*
 * Turns one JSON text from the server into a typed ServerEvent. parse_server_event parses the
 * document, reads `type` and hands the top-level reader to read_event, which picks the fields for
 * that type and calls the small record readers for nested objects. Those readers return no errors:
 * a failed read is recorded in the reader, they carry on with placeholder values, and
 * parse_server_event checks the top reader before it lets a result out. A type without a branch is
 * not an error and yields Unknown.
 */
#include "qx/providers/openai/server_event.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qx/json.hpp"
#include "qx/json_positioned.hpp"

namespace qx::providers::openai {
namespace {

using Reader = qx::json::PositionedReader;
using qx::json::read_nested;

Transcription read_transcription(Reader& f) { return Transcription{f.get<std::string>("model")}; }

NoiseReduction read_noise_reduction(Reader& f) {
    const auto text = f.get<std::string>("type");
    // After a failed read the text is no real value, so stop here; going on would judge it as an
    // unknown variant on top of the first error.
    if (!f.ok()) return {};
    if (text == "near_field") return NoiseReduction{NoiseReductionType::NearField};
    if (text == "far_field") return NoiseReduction{NoiseReductionType::FarField};
    // The empty result below only fills the return type; the failure recorded here is what makes
    // the parse fail.
    f.fail_value("type", qx::json::unknown_variant(text, {"near_field", "far_field"}));
    return {};
}

AudioInput read_audio_input(Reader& f) {
    AudioInput out;
    out.transcription = read_nested<Transcription>(f, "transcription", "struct Transcription", read_transcription);
    out.noise_reduction = read_nested<NoiseReduction>(f, "noise_reduction", "struct NoiseReduction", read_noise_reduction);
    return out;
}

AudioOutput read_audio_output(Reader& f) { return AudioOutput{f.opt<std::string>("language")}; }

SessionAudio read_session_audio(Reader& f) {
    SessionAudio out;
    out.input = read_nested<AudioInput>(f, "input", "struct AudioInput", read_audio_input);
    out.output = read_nested<AudioOutput>(f, "output", "struct AudioOutput", read_audio_output);
    return out;
}

Session read_session(Reader& f) {
    Session out;
    // A missing id becomes an empty string, while model and expires_at stay unset, so a caller can
    // tell their absence from a sent value.
    out.id = f.get_or_default<std::string>("id");
    out.model = f.opt<std::string>("model");
    out.expires_at = f.opt<double>("expires_at");
    out.audio = read_nested<SessionAudio>(f, "audio", "struct SessionAudio", read_session_audio);
    return out;
}

ErrorDetail read_error_detail(Reader& f) {
    ErrorDetail out;
    out.type = f.get_or_default<std::string>("type");
    out.code = f.opt<std::string>("code");
    out.message = f.get_or_default<std::string>("message");
    out.param = f.opt<std::string>("param");
    out.event_id = f.opt<std::string>("event_id");
    return out;
}

// A required nested record.
template <class T, class ReadFn>
T required_record(Reader& f, std::string_view key, std::string_view what, ReadFn read) {
    // `read` runs even when the record could not be opened, so it has to cope with a failed
    // reader; the error surfaces later through the top reader.
    Reader inner = f.record(key, what);
    return read(inner);
}

ServerEvent read_event(std::string_view type, Reader& f) {
    if (type == "error") {
        return ServerEvent::Error{required_record<ErrorDetail>(f, "error", "struct ErrorDetail", read_error_detail)};
    }
    if (type == "session.created") {
        return ServerEvent::SessionCreated{required_record<Session>(f, "session", "struct Session", read_session)};
    }
    if (type == "session.updated") {
        return ServerEvent::SessionUpdated{required_record<Session>(f, "session", "struct Session", read_session)};
    }
    if (type == "session.closed") return ServerEvent::SessionClosed{};
    if (type == "session.input_transcript.delta") {
        ServerEvent::InputTranscriptDelta out;
        // A transcript delta without `delta` fails the parse, but one without `elapsed_ms` is
        // accepted with that field unset.
        out.delta = f.get<std::string>("delta");
        out.elapsed_ms = f.opt<double>("elapsed_ms");
        return out;
    }
    if (type == "session.output_transcript.delta") {
        ServerEvent::OutputTranscriptDelta out;
        out.delta = f.get<std::string>("delta");
        out.elapsed_ms = f.opt<double>("elapsed_ms");
        return out;
    }
    if (type == "session.output_audio.delta") {
        ServerEvent::OutputAudioDelta out;
        out.delta = f.get<std::string>("delta");
        out.sample_rate = f.opt<std::uint32_t>("sample_rate");
        out.channels = f.opt<std::uint32_t>("channels");
        out.format = f.opt<std::string>("format");
        out.elapsed_ms = f.opt<double>("elapsed_ms");
        return out;
    }
    // No further field is read for such an event, so its contents cannot make the parse fail.
    return ServerEvent::Unknown{};
}

}  // namespace

std::expected<ServerEvent, std::string> parse_server_event(std::string_view text) {
    auto doc = qx::json::PositionedDocument::parse(text);
    if (!doc) return std::unexpected(std::move(doc.error()));

    Reader top(*doc, "an object");
    // `type` decides how the rest is read, so its own faults come first.
    const std::string type = top.get<std::string>("type");
    if (auto e = top.error()) return std::unexpected(*e);

    ServerEvent event = read_event(type, top);
    // The event may be half filled when a field failed, so this check has to come before the
    // return.
    if (auto e = top.error()) return std::unexpected(*e);
    return event;
}

}  // namespace qx::providers::openai

/*
 * Pins down how parse_server_event turns one JSON text into a ServerEvent or an error text. Two
 * tables drive parameterised tests: one pairs messages with the event they must equal, the other
 * pairs faulty messages with a fragment of the expected error. The type key picks the kind of
 * event and may stand anywhere in the object, and a type that is not known gives Unknown instead
 * of an error. Separate tests fix the exact error positions, the refusal of a byte order mark and
 * the limit on nesting.
 */
#include "qx/providers/openai/server_event.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/json.hpp"

namespace {

using namespace qx::providers::openai;

struct ReadCase {
    // Becomes the last part of the test name, so GoogleTest needs it unique within the table and
    // made of ASCII letters, digits and underscores.
    const char* name;
    std::string json;
    ServerEvent expected;
};

class ServerEventReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ServerEventReadTest, ReadsTheMessage) {
    const auto event = parse_server_event(GetParam().json);
    // Stops the test before the result is dereferenced below, and prints the parser's own error
    // for the failing row.
    ASSERT_TRUE(event.has_value()) << event.error();
    // The index tells which alternative the event holds. Checking it first makes a wrong message
    // type show up as two different numbers, where the full comparison below can report no more
    // than false.
    EXPECT_EQ(event->value.index(), GetParam().expected.value.index());
    EXPECT_TRUE(*event == GetParam().expected);
}

// Expected audio part of session_created_full. The JSON of that row also holds an input format and
// an output voice, which have no counterpart here because the reader skips them.
const SessionAudio kFullAudio{
    .input = AudioInput{.transcription = Transcription{"gpt-4o-transcribe"},
                        .noise_reduction = NoiseReduction{NoiseReductionType::NearField}},
    .output = AudioOutput{"de"}};

// For optional fields null reads like a missing key, but an empty object does not: output null
// leaves SessionAudio without an output, while output {} gives an AudioOutput that is present and
// empty. A session without an id gets an empty id. The fields expires_at and elapsed_ms are
// doubles, so 1.5e3 reads as 1500 and -2.25 keeps its sign and fraction. The largest 32-bit value,
// 4294967295, still passes as a sample rate. Types are compared with their case, hence
// Session.Closed gives Unknown.
INSTANTIATE_TEST_SUITE_P(
    Golden, ServerEventReadTest,
    ::testing::Values(
        ReadCase{"error_full",
                 R"({"type":"error","error":{"type":"invalid_request_error","code":"invalid_value","message":"Unsupported language","param":"audio.output.language","event_id":"evt_1"}})",
                 ServerEvent::Error{ErrorDetail{"invalid_request_error", "invalid_value", "Unsupported language",
                                                "audio.output.language", "evt_1"}}},
        ReadCase{"error_empty", R"({"type":"error","error":{}})", ServerEvent::Error{ErrorDetail{}}},
        ReadCase{"error_nulls", R"({"type":"error","error":{"code":null,"param":null,"event_id":null}})",
                 ServerEvent::Error{ErrorDetail{}}},
        ReadCase{"session_created_full",
                 R"({"type":"session.created","event_id":"e1","session":{"id":"sess_1","object":"realtime.translation_session","model":"gpt-realtime-translate","expires_at":1767225600,"audio":{"input":{"transcription":{"model":"gpt-4o-transcribe"},"noise_reduction":{"type":"near_field"},"format":{"type":"audio/pcm","rate":24000}},"output":{"language":"de","voice":"x"}}}})",
                 ServerEvent::SessionCreated{
                     Session{"sess_1", "gpt-realtime-translate", 1767225600.0, kFullAudio}}},
        ReadCase{"session_created_null_parts",
                 R"({"type":"session.created","session":{"id":"s","model":null,"expires_at":null,"audio":{"input":null,"output":null}}})",
                 ServerEvent::SessionCreated{Session{"s", std::nullopt, std::nullopt, SessionAudio{}}}},
        ReadCase{"session_updated_empty", R"({"type":"session.updated","session":{}})",
                 ServerEvent::SessionUpdated{Session{}}},
        ReadCase{"session_updated_far_field_fraction_expiry",
                 R"({"type":"session.updated","session":{"expires_at":1.5e3,"audio":{"input":{"noise_reduction":{"type":"far_field"}},"output":{}}}})",
                 ServerEvent::SessionUpdated{Session{
                     "", std::nullopt, 1500.0,
                     SessionAudio{.input = AudioInput{.noise_reduction = NoiseReduction{NoiseReductionType::FarField}},
                                  .output = AudioOutput{}}}}},
        ReadCase{"session_closed_extra_key", R"({"type":"session.closed","reason":"done"})",
                 ServerEvent::SessionClosed{}},
        ReadCase{"input_delta_tag_last", R"({"delta":"x","type":"session.input_transcript.delta"})",
                 ServerEvent::InputTranscriptDelta{"x", std::nullopt}},
        ReadCase{"output_delta_integer_elapsed",
                 R"({"type":"session.output_transcript.delta","delta":"x","elapsed_ms":1500})",
                 ServerEvent::OutputTranscriptDelta{"x", 1500.0}},
        ReadCase{"output_delta_negative_fraction_elapsed",
                 R"({"type":"session.output_transcript.delta","delta":"Grüße 你好","elapsed_ms":-2.25})",
                 ServerEvent::OutputTranscriptDelta{"Grüße 你好", -2.25}},
        ReadCase{"audio_delta_full",
                 R"({"type":"session.output_audio.delta","delta":"AAEC","sample_rate":24000,"channels":1,"format":"pcm16","elapsed_ms":20.5})",
                 ServerEvent::OutputAudioDelta{"AAEC", 24000u, 1u, "pcm16", 20.5}},
        ReadCase{"audio_delta_nulls",
                 R"({"type":"session.output_audio.delta","delta":"","sample_rate":null,"channels":null,"format":null,"elapsed_ms":null})",
                 ServerEvent::OutputAudioDelta{"", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        ReadCase{"audio_delta_extreme_rate",
                 R"({"type":"session.output_audio.delta","delta":"","sample_rate":4294967295,"channels":0})",
                 ServerEvent::OutputAudioDelta{"", 4294967295u, 0u, std::nullopt, std::nullopt}},
        ReadCase{"unknown_type", R"({"type":"response.done","response":{}})", ServerEvent::Unknown{}},
        ReadCase{"type_in_other_case", R"({"type":"Session.Closed"})", ServerEvent::Unknown{}},
        ReadCase{"error_in_capitals_is_unknown", R"({"type":"ERROR"})", ServerEvent::Unknown{}},
        // Keys a message does not use are skipped whatever they hold, repeated ones too.
        ReadCase{"unused_keys_skipped",
                 R"({"x":[1,{"a":1,"a":2}],"type":"session.input_transcript.delta","x":null,"delta":"d","y":{"z":{"z":true,"z":false}}})",
                 ServerEvent::InputTranscriptDelta{"d", std::nullopt}},
        ReadCase{"unknown_skips_everything", R"({"type":"rate_limits.updated","delta":5,"delta":6,"session":null})",
                 ServerEvent::Unknown{}},
        ReadCase{"white_space_around", " \t\r\n{\"type\":\"session.closed\"}\n", ServerEvent::SessionClosed{}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RejectCase {
    // Follows the same GoogleTest naming rule as the name in ReadCase.
    const char* name;
    std::string json;
    std::string fault;  // part of the description
};

class ServerEventRejectTest : public ::testing::TestWithParam<RejectCase> {};

TEST_P(ServerEventRejectTest, RefusesTheMessageWithAPositionedDescription) {
    const auto event = parse_server_event(GetParam().json);
    // No message is streamed here, since a result that did parse has no error text to show.
    ASSERT_FALSE(event.has_value());
    EXPECT_NE(event.error().find(GetParam().fault), std::string::npos) << event.error();
    EXPECT_NE(event.error().find("line "), std::string::npos) << event.error();
    EXPECT_NE(event.error().find("column "), std::string::npos) << event.error();
}

// The keys message and id may be missing but must not be null, while type and delta must be there
// and be strings. Numbers are judged by their form as well as their size: 24000.0 is refused as a
// sample rate because it is written as floating point, -1 and 4294967296 because they fall outside
// 0 to 4294967295. A repeated key fails if the message uses it, nested or not, even with equal
// values as in type_twice. An unknown noise_reduction type is an error, unlike an unknown message
// type.
INSTANTIATE_TEST_SUITE_P(
    Faults, ServerEventRejectTest,
    ::testing::Values(
        RejectCase{"not_json", "hello", "syntax error"},
        RejectCase{"empty", "", "syntax error"},
        RejectCase{"trailing_character", R"({"type":"session.closed"}x)", "syntax error"},
        RejectCase{"second_value", R"({"type":"session.closed"} {})", "syntax error"},
        RejectCase{"array", R"(["session.closed"])", "invalid type: sequence, expected an object"},
        RejectCase{"string", R"("session.closed")", "invalid type: string \"session.closed\""},
        RejectCase{"type_missing", R"({"delta":"x"})", "missing field `type`"},
        RejectCase{"type_twice", R"({"type":"session.closed","type":"session.closed"})", "duplicate field `type`"},
        RejectCase{"type_not_string", R"({"type":5})", "invalid type: integer `5`, expected a string"},
        RejectCase{"type_null", R"({"type":null})", "invalid type: null, expected a string"},
        RejectCase{"delta_missing", R"({"type":"session.output_transcript.delta","elapsed_ms":null})",
                   "missing field `delta`"},
        RejectCase{"delta_null", R"({"type":"session.input_transcript.delta","delta":null})",
                   "invalid type: null, expected a string"},
        RejectCase{"delta_twice", R"({"type":"session.input_transcript.delta","delta":"a","delta":"b"})",
                   "duplicate field `delta`"},
        RejectCase{"elapsed_as_text", R"({"type":"session.input_transcript.delta","delta":"a","elapsed_ms":"5"})",
                   "invalid type: string \"5\", expected f64"},
        RejectCase{"rate_fraction", R"({"type":"session.output_audio.delta","delta":"","sample_rate":24000.0})",
                   "invalid type: floating point"},
        RejectCase{"channels_negative", R"({"type":"session.output_audio.delta","delta":"","channels":-1})",
                   "invalid value: integer `-1`, expected u32"},
        RejectCase{"rate_too_large", R"({"type":"session.output_audio.delta","delta":"","sample_rate":4294967296})",
                   "invalid value: integer `4294967296`, expected u32"},
        RejectCase{"format_number", R"({"type":"session.output_audio.delta","delta":"","format":16})",
                   "expected a string"},
        RejectCase{"error_missing", R"({"type":"error"})", "missing field `error`"},
        RejectCase{"error_null", R"({"type":"error","error":null})", "invalid type: null, expected struct ErrorDetail"},
        RejectCase{"error_message_null", R"({"type":"error","error":{"message":null}})",
                   "invalid type: null, expected a string"},
        RejectCase{"error_code_twice", R"({"type":"error","error":{"code":"a","code":"b"}})", "duplicate field `code`"},
        RejectCase{"session_missing", R"({"type":"session.created"})", "missing field `session`"},
        RejectCase{"session_id_null", R"({"type":"session.created","session":{"id":null}})",
                   "invalid type: null, expected a string"},
        RejectCase{"session_audio_array", R"({"type":"session.updated","session":{"audio":[]}})",
                   "invalid type: sequence, expected struct SessionAudio"},
        RejectCase{"noise_reduction_off",
                   R"({"type":"session.updated","session":{"audio":{"input":{"noise_reduction":{"type":"off"}}}}})",
                   "unknown variant `off`, expected `near_field` or `far_field`"},
        RejectCase{"noise_reduction_type_missing",
                   R"({"type":"session.updated","session":{"audio":{"input":{"noise_reduction":{}}}}})",
                   "missing field `type`"},
        RejectCase{"transcription_model_missing",
                   R"({"type":"session.updated","session":{"audio":{"input":{"transcription":{}}}}})",
                   "missing field `model`"},
        RejectCase{"output_language_number",
                   R"({"type":"session.updated","session":{"audio":{"output":{"language":1}}}})",
                   "invalid type: integer `1`, expected a string"},
        RejectCase{"nested_repeat",
                   R"({"type":"session.updated","session":{"audio":{"input":{},"input":{}}}})",
                   "duplicate field `input`"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServerEventPositionTest, NamesLineAndColumnOfTheFault) {
    // A missing field is reported at the brace that closes the object, because only there is it
    // certain that the key will not follow. The text is 16 characters long and the brace is the
    // last of them.
    EXPECT_EQ(parse_server_event(R"({"type":"error"})").error(), "missing field `error` at line 1 column 16");
    EXPECT_EQ(parse_server_event("{\n  \"type\": \"error\",\n  \"error\": {\"message\": 7}\n}").error(),
              "invalid type: integer `7`, expected a string at line 3 column 24");
    // The second key fills columns 13 to 18, and the error names its closing quote. The type x is
    // unknown, which shows that a repeated type is refused before the Unknown fallback can apply.
    EXPECT_EQ(parse_server_event(R"({"type":"x","type":"y"})").error(), "duplicate field `type` at line 1 column 18");
    // A number beyond the range of a double: the JSON library names no place for it.
    EXPECT_EQ(parse_server_event("{\"type\":\"session.output_audio.delta\",\n\"elapsed_ms\":1e400}").error(),
              "number overflow parsing '1e400' at line 2 column 18");
    // The number is the whole text, so its last character is in column 6. The overflow wins over
    // the complaint that the message is not an object.
    EXPECT_EQ(parse_server_event("-1e999").error(), "number overflow parsing '-1e999' at line 1 column 6");
}

TEST(ServerEventPositionTest, ALeadingByteOrderMarkIsRefused) {
    // The same text without the mark parses, so the refusal below can come from nothing but the
    // three bytes in front.
    EXPECT_TRUE(parse_server_event(R"({"type":"session.closed"})"));
    const auto bom = parse_server_event("\xEF\xBB\xBF{\"type\":\"session.closed\"}");
    ASSERT_FALSE(bom);
    // Only the start is compared, which leaves the rest of the library's wording free to change.
    EXPECT_TRUE(bom.error().starts_with("parse error at line 1, column 1")) << bom.error();
}

TEST(ServerEventPositionTest, DeepNestingIsAPositionedParseError) {
    // Both depths must end in the same error at the same column, so the parser has to stop at its
    // limit however much input follows. The test needs kMaxDepth to be no larger than 10000, or
    // the shorter text would not reach the limit.
    for (std::size_t depth : {10'000u, 1'000'000u}) {
        const std::string text = R"({"type":"session.updated","session":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
        const auto event = parse_server_event(text);
        ASSERT_FALSE(event.has_value());
        // The text before the first bracket is 36 characters long, so bracket number n stands in
        // column 36 + n. The outer object is already level 1, which puts that bracket on level n +
        // 1. The first one too deep is therefore number kMaxDepth, in column 36 + kMaxDepth.
        EXPECT_EQ(event.error(), fmt::format("parse error at line 1, column {}: nesting deeper than {} levels",
                                             36 + qx::json::kMaxDepth, qx::json::kMaxDepth));
    }
}

}  // namespace

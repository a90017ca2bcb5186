/*
 * Checks how parse_server_event turns one JSON text into a typed ServerEvent or a ProviderError.
 * The type member picks the variant, and the other members it knows fill that variant's fields.
 * Two kinds of failure differ in wording: a well-formed document with wrong content is reported
 * "at line L column C", while text that is not valid JSON is reported "at line L, column C" under
 * the event name unknown. Tables of literal inputs and expected results drive the larger tests, so
 * a new event or message is covered by adding a row.
 */
#include "qx/providers/qwen/server_event.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/json.hpp"

namespace {

using qx::providers::ProviderError;
using qx::providers::qwen::ErrorInfo;
using qx::providers::qwen::ItemInfo;
using qx::providers::qwen::OutputItem;
using qx::providers::qwen::parse_server_event;
using qx::providers::qwen::ResponseInfo;
using qx::providers::qwen::ServerEvent;
using qx::providers::qwen::SessionInfo;
using qx::providers::qwen::SpeakerIdValue;
using E = ServerEvent;

TEST(QwenServerEventTest, ReadsEveryVariant) {
    struct Case {
        std::string text;
        ServerEvent expected;
    };
    // speaker_id is kept as text together with the JSON kind it came from: 7 becomes Number with
    // "7", and [true] becomes Other with "[true]". The time 18446744073709551615 is 2^64 - 1, so a
    // detour through double or a signed 64-bit type would change it. A null counts as absent, both
    // for a time and for the output list. Type names match by exact case, so Session.Finished
    // falls to Other instead of failing.
    const Case cases[] = {
        {R"({"type":"session.created","session":{"id":"sess_1","model":"m","extra":[1]}})",
         E::SessionCreated{SessionInfo{"sess_1", "m"}}},
        {R"({"session":{},"type":"session.updated"})", E::SessionUpdated{SessionInfo{}}},
        {R"({"type":"session.finished","session":5,"anything":{"x":null}})", E::SessionFinished{}},
        {R"({"type":"error","error":{"type":"t","code":"c","message":"m","param":"p","more":1}})",
         E::Error{ErrorInfo{"t", "c", "m", "p"}}},
        {R"({"type":"input_audio_buffer.speech_started","speaker_id":7,"audio_start_ms":1200})",
         E::SpeechStarted{std::nullopt, SpeakerIdValue{SpeakerIdValue::Kind::Number, "7"}, 1200}},
        {R"({"type":"input_audio_buffer.speech_started","item_id":"i1","speaker_id":"spk","audio_start_ms":null})",
         E::SpeechStarted{"i1", SpeakerIdValue{SpeakerIdValue::Kind::String, "spk"}, std::nullopt}},
        {R"({"type":"input_audio_buffer.speech_started","speaker_id":[true],"audio_start_ms":18446744073709551615})",
         E::SpeechStarted{std::nullopt, SpeakerIdValue{SpeakerIdValue::Kind::Other, "[true]"}, 18446744073709551615u}},
        {R"({"type":"input_audio_buffer.speech_stopped","item_id":"i1","audio_end_ms":2500})",
         E::SpeechStopped{"i1", 2500}},
        {R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"i1","delta":"Hel"})",
         E::TranscriptionDelta{"i1", "Hel"}},
        {R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"i1","transcript":"Hello.","language":"en-US"})",
         E::TranscriptionCompleted{"i1", "Hello.", "en-US"}},
        {R"({"type":"conversation.item.input_audio_transcription.failed","item_id":"i1"})",
         E::TranscriptionFailed{"i1", std::nullopt}},
        {R"({"type":"conversation.item.input_audio_transcription.failed","item_id":"i1","error":{"code":"x"}})",
         E::TranscriptionFailed{"i1", ErrorInfo{.code = "x"}}},
        {R"({"type":"conversation.item.created","previous_item_id":"i1","item":{"id":"o1","role":"assistant"}})",
         E::ItemCreated{"i1", ItemInfo{"o1", "assistant"}}},
        {R"({"type":"response.audio_transcript.delta","item_id":"o1","delta":"Hel"})",
         E::TranslationDelta{"o1", "Hel"}},
        {R"({"type":"response.text.delta","item_id":"o1","delta":"Hel"})", E::TranslationDelta{"o1", "Hel"}},
        {R"({"type":"response.audio_transcript.done","item_id":"o1","transcript":"Hi"})",
         E::AudioTranscriptDone{"o1", "Hi"}},
        {R"({"type":"response.text.done","item_id":"o1","text":"Hi"})", E::TextDone{"o1", "Hi"}},
        {R"({"type":"response.audio.delta","delta":"AAA="})", E::AudioDelta{std::nullopt, "AAA="}},
        {R"({"type":"response.done","response":{"id":"r1","status":"completed","output":[{"id":"o1"},{}]}})",
         E::ResponseDone{ResponseInfo{"r1", "completed", {OutputItem{"o1"}, OutputItem{}}}}},
        {R"({"type":"response.done","response":{"output":null}})", E::ResponseDone{ResponseInfo{}}},
        {R"({"type":"response.created","response":{"id":"r1"}})", E::Other{}},
        {R"({"type":"Session.Finished"})", E::Other{}},
        {" \t{\"type\":\"session.finished\"}\r\n ", E::SessionFinished{}},
        // Members an event does not read may be given twice.
        {R"({"type":"session.finished","x":1,"x":[2]})", E::SessionFinished{}},
        {R"({"type":"response.text.delta","item_id":"o1","extra":1,"delta":"Hel","extra":{}})",
         E::TranslationDelta{"o1", "Hel"}},
    };
    for (const Case& c : cases) {
        auto parsed = parse_server_event(c.text);
        // The assertion ends the test at the first text that fails to parse, before parsed is
        // dereferenced below. The streamed message, and with it error(), is evaluated only on that
        // failure.
        ASSERT_TRUE(parsed) << c.text << "\n" << parsed.error().message;
        // Comparing the variant apart from the whole value shows whether the type was mapped
        // wrongly or a field was misread.
        EXPECT_EQ(parsed->value.index(), c.expected.value.index()) << c.text;
        EXPECT_TRUE(*parsed == c.expected) << c.text;
    }
}

TEST(QwenServerEventTest, ALeadingByteOrderMarkIsRefused) {
    EXPECT_TRUE(parse_server_event(R"({"type":"session.finished"})"));
    // The escape \xBF stops at the brace because { is not a hex digit; a letter from a to f in
    // that place would be read as part of the number.
    EXPECT_FALSE(parse_server_event("\xEF\xBB\xBF{\"type\":\"session.finished\"}"));
}

TEST(QwenServerEventTest, FailuresNameTheEventAndTheFault) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Columns count from 1 and point at the last character of what was at fault. In {"type":7} the
    // 7 is column 9. A missing field is noticed at the closing brace of the object that lacks it,
    // which for the item without id is the inner brace, column 63 of 64. A repeated key is
    // reported at its closing quote, column 33 for the second type. The event name is unknown when
    // type is missing, not a string or given twice.
    const Case cases[] = {
        {R"({"type":"response.text.done","item_id":"o1"})",
         "unparseable response.text.done event: missing field `text` at line 1 column 44"},
        {R"({"type":"error","code":"x"})", "unparseable error event: missing field `error` at line 1 column 27"},
        {R"({"item_id":"a"})", "unparseable unknown event: missing field `type` at line 1 column 15"},
        {R"({"type":7})", "unparseable unknown event: invalid type: integer `7`, expected a string at line 1 column 9"},
        {R"(["type"])",
         "unparseable unknown event: invalid type: sequence, expected internally tagged enum ServerEvent at line 1 "
         "column 8"},
        {R"({"type":"input_audio_buffer.speech_started","audio_start_ms":-5})",
         "unparseable input_audio_buffer.speech_started event: invalid value: integer `-5`, expected u64 at line 1 "
         "column 63"},
        {R"({"type":"input_audio_buffer.speech_started","audio_start_ms":1.5})",
         "unparseable input_audio_buffer.speech_started event: invalid type: floating point `1.5`, expected u64 at "
         "line 1 column 64"},
        {"{\"type\":\"session.created\",\n\"session\":\"s\"}",
         "unparseable session.created event: invalid type: string \"s\", expected struct SessionInfo at line 2 "
         "column 13"},
        {R"({"type":"response.done","response":{"output":[{"id":1}]}})",
         "unparseable response.done event: invalid type: integer `1`, expected a string at line 1 column 53"},
        {R"({"type":"response.done","response":{"output":{}}})",
         "unparseable response.done event: invalid type: map, expected a sequence at line 1 column 47"},
        {R"({"type":"conversation.item.created","item":{"role":"assistant"}})",
         "unparseable conversation.item.created event: missing field `id` at line 1 column 63"},
        {R"({"type":"session.finished","type":"error"})",
         "unparseable unknown event: duplicate field `type` at line 1 column 33"},
        {R"({"type":"response.text.delta","item_id":"a","item_id":"b","delta":"x"})",
         "unparseable response.text.delta event: duplicate field `item_id` at line 1 column 53"},
    };
    for (const Case& c : cases) {
        auto parsed = parse_server_event(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().kind, ProviderError::Kind::Protocol) << c.text;
        EXPECT_EQ(parsed.error().message, c.message) << c.text;
    }
}

// Text that is not one complete JSON value fails before an event is identified. The last two rows
// do spell out a valid type, yet their messages must still say unknown.
TEST(QwenServerEventTest, SyntaxErrorsCarryTheReadersPosition) {
    const std::string texts[] = {
        "not json",
        "",
        R"({"type":"session.finished"} {"type":"session.finished"})",  // trailing value
        R"({"type":"session.finished")",
    };
    for (const std::string& text : texts) {
        auto parsed = parse_server_event(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().kind, ProviderError::Kind::Protocol);
        EXPECT_TRUE(parsed.error().message.starts_with("unparseable unknown event: ")) << parsed.error().message;
        // The comma after the line number belongs to the syntax-error form; the content errors
        // above are written without it.
        EXPECT_NE(parsed.error().message.find("line 1, column"), std::string::npos) << parsed.error().message;
    }
}

TEST(QwenServerEventTest, DeeplyNestedSpeakerIdIsAPositionedParseError) {
    // A speaker id nested far deeper than any reader goes (312 KiB at 160,000 levels).
    const std::string prefix = R"({"type":"input_audio_buffer.speech_started","speaker_id":)";
    // Both depths must give the same message, because reading stops at the limit. A reader that
    // recursed once per bracket without a limit could exhaust the stack on the larger input and
    // end the process instead of failing the test.
    for (std::size_t depth : {10'000u, 160'000u}) {
        const std::string text = prefix + std::string(depth, '[') + std::string(depth, ']') + "}";
        auto parsed = parse_server_event(text);
        ASSERT_FALSE(parsed);
        // The outer object is level 1, so bracket number k is at level k + 1 and at column
        // prefix.size() + k. The first bracket over the limit is number kMaxDepth, and with a
        // prefix of 57 characters it stands at column 57 + kMaxDepth.
        EXPECT_EQ(parsed.error(),
                  (ProviderError{ProviderError::Kind::Protocol,
                                 fmt::format("unparseable unknown event: parse error at line 1, column {}: nesting "
                                             "deeper than {} levels",
                                             prefix.size() + qx::json::kMaxDepth, qx::json::kMaxDepth)}));
    }
}

}  // namespace

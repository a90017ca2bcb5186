/*
 * Checks the Gemini live JSON format in both directions, as pure text conversions with no
 * connection. Client messages are built as values, turned into text by to_json through one helper
 * and compared with exact strings, so key order and left-out fields count. Server texts go the
 * other way: from_json gives either a parsed message or an error text, and the cases fix which
 * nulls, repeats, wrong types and nesting depths it accepts.
 */
#include "qx/providers/gemini/live_messages.hpp"

#include <string>

#include <gtest/gtest.h>

#include "qx/providers/gemini/gemini_connect.hpp"

namespace qx::providers::gemini {
namespace {

// Baseline with extended set and one source code, so every optional section of the setup appears.
// Tests copy it and change fields to reach the shorter shape.
GeminiSetupConfig zh_to_en_them() {
    GeminiSetupConfig c;
    c.endpoint_url = "wss://example.test/ws?key=k";
    c.target_code = "en";
    c.source_codes = {"zh-Hans"};
    c.echo_target_language = false;
    c.extended = true;
    return c;
}

// A failed conversion is recorded here and yields an empty string, so the caller's comparison
// fails too instead of reading a missing value.
std::string written(const ClientMessage& m) {
    auto text = m.to_json();
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
}

TEST(GeminiClientMessageTest, SetupsAreWrittenInTheirFixedShape) {
    // Ends right after the comma behind generationConfig, so the two extended cases add only what
    // differs. It has echoTargetLanguage fixed to false, which is why the minimal case spells out
    // its whole text.
    const std::string head =
        R"({"setup":{"model":"models/gemini-3.5-live-translate-preview","generationConfig":{"responseModalities":["AUDIO"],)"
        R"("translationConfig":{"targetLanguageCode":"en","echoTargetLanguage":false}},)";
    GeminiSetupConfig extended = zh_to_en_them();
    // Without a handle sessionResumption is still written, as an empty object: the extended flag
    // decides whether the key exists, and the handle only fills it.
    EXPECT_EQ(written({gemini_setup(extended, std::nullopt)}),
              head + R"("inputAudioTranscription":{"languageCodes":["zh-Hans"]},"outputAudioTranscription":{},)"
                     R"("sessionResumption":{},"contextWindowCompression":{"slidingWindow":{}}}})");
    // Resuming: the handle goes into sessionResumption.
    EXPECT_EQ(written({gemini_setup(extended, std::string("h-\"7\""))}),
              head + R"("inputAudioTranscription":{"languageCodes":["zh-Hans"]},"outputAudioTranscription":{},)"
                     R"("sessionResumption":{"handle":"h-\"7\""},"contextWindowCompression":{"slidingWindow":{}}}})");
    // Minimal: no source codes, no resumption (a handle is ignored), no compression.
    GeminiSetupConfig minimal = extended;
    // An empty list drops languageCodes altogether instead of writing an empty array, which leaves
    // inputAudioTranscription as {}.
    minimal.source_codes.clear();
    minimal.extended = false;
    minimal.echo_target_language = true;
    EXPECT_EQ(written({gemini_setup(minimal, std::string("h"))}),
              R"({"setup":{"model":"models/gemini-3.5-live-translate-preview","generationConfig":{"responseModalities":["AUDIO"],)"
              R"("translationConfig":{"targetLanguageCode":"en","echoTargetLanguage":true}},)"
              R"("inputAudioTranscription":{},"outputAudioTranscription":{}}})");
}

TEST(GeminiClientMessageTest, RealtimeInputs) {
    EXPECT_EQ(written({RealtimeInput{Blob{"audio/pcm;rate=16000", "AAE="}, std::nullopt}}),
              R"({"realtimeInput":{"audio":{"mimeType":"audio/pcm;rate=16000","data":"AAE="}}})");
    EXPECT_EQ(written({RealtimeInput{std::nullopt, true}}), R"({"realtimeInput":{"audioStreamEnd":true}})");
    // A missing MIME type is written as null, unlike a missing audio or audioStreamEnd, which
    // leaves no key at all.
    EXPECT_EQ(written({RealtimeInput{Blob{std::nullopt, ""}, std::nullopt}}),
              R"({"realtimeInput":{"audio":{"mimeType":null,"data":""}}})");
    EXPECT_EQ(written({RealtimeInput{}}), R"({"realtimeInput":{}})");
}

TEST(GeminiServerMessageTest, ReadsEveryField) {
    // One false flag sits between two true ones, so a reader that mixed up the three booleans
    // would be caught.
    auto m = ServerMessage::from_json(
        R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"audio/pcm;rate=24000","data":"AAA="}},{"text":"x"}]},)"
        R"("turnComplete":true,"generationComplete":false,"interrupted":true,)"
        R"("inputTranscription":{"text":"你好","languageCode":"zh-CN"},"outputTranscription":{"text":"Hello"}},)"
        R"("goAway":{"timeLeft":"12.5s"},"sessionResumptionUpdate":{"newHandle":"h1","resumable":true},"usageMetadata":{"n":1}})");
    ASSERT_TRUE(m) << m.error();
    EXPECT_FALSE(m->setup_complete);
    ASSERT_TRUE(m->server_content);
    const ServerContent& c = *m->server_content;
    ASSERT_TRUE(c.model_turn);
    ASSERT_EQ(c.model_turn->parts.size(), 2U);
    EXPECT_EQ(c.model_turn->parts[0].inline_data, (Blob{"audio/pcm;rate=24000", "AAA="}));
    // A part that holds only text still takes its place in the list, so indexes match the order in
    // the JSON.
    EXPECT_FALSE(c.model_turn->parts[1].inline_data);
    EXPECT_TRUE(c.turn_complete);
    EXPECT_FALSE(c.generation_complete);
    EXPECT_TRUE(c.interrupted);
    EXPECT_EQ(c.input_transcription, (Transcription{"你好", "zh-CN"}));
    EXPECT_EQ(c.output_transcription, (Transcription{"Hello", std::nullopt}));
    EXPECT_EQ(m->go_away, (GoAway{"12.5s"}));
    EXPECT_EQ(m->session_resumption_update, (SessionResumptionUpdate{"h1", true}));
}

// The setup_complete value is compared only for texts that parse, so refused rows leave it at its
// default.
struct ReadCase {
    const char* text;
    bool ok;
    bool setup_complete = false;
};

TEST(GeminiServerMessageTest, PresenceNullAndFaultRules) {
    // The first rows show that setup_complete means "present and not null": {} and an object with
    // unknown content both give true, null gives false. Unknown keys are skipped with whatever
    // they hold, and blanks around the object are allowed.
    const ReadCase cases[] = {
        {R"({"setupComplete":{}})", true, true},
        {R"({"setupComplete":{"anything":[1,2]}})", true, true},
        {R"({"setupComplete":null})", true, false},
        {R"({})", true, false},
        {R"(  {"unknown":[{"deep":{"x":null}}]} )", true, false},
        // Optional records and strings accept null.
        {R"({"serverContent":null,"goAway":null,"sessionResumptionUpdate":null})", true},
        {R"({"serverContent":{"modelTurn":null,"inputTranscription":null}})", true},
        {R"({"goAway":{"timeLeft":null}})", true},
        {R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":null,"data":"AA=="}}]}}})", true},
        // Booleans, text, data and parts do not.
        {R"({"serverContent":{"interrupted":null}})", false},
        {R"({"serverContent":{"turnComplete":null}})", false},
        {R"({"serverContent":{"inputTranscription":{"text":null}}})", false},
        {R"({"serverContent":{"modelTurn":{"parts":null}}})", false},
        {R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"data":null}}]}}})", false},
        {R"({"sessionResumptionUpdate":{"resumable":null}})", false},
        // Wrong types, repeats of listed keys, more than one value, not an object.
        {R"({"serverContent":{"turnComplete":"yes"}})", false},
        {R"({"serverContent":{"modelTurn":{"parts":{}}}})", false},
        {R"({"serverContent":{"modelTurn":{"parts":[1]}}})", false},
        {R"({"goAway":{"timeLeft":12}})", false},
        {R"({"goAway":{},"goAway":{}})", false},
        {R"({"setupComplete":{},"setupComplete":{}})", false},
        {R"({"serverContent":{"outputTranscription":{"text":"a","text":"b"}}})", false},
        {R"({"a":1}{"b":2})", false},
        {R"([])", false},
        {R"({"serverContent":)", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto m = ServerMessage::from_json(c.text);
        EXPECT_EQ(m.has_value(), c.ok) << c.text;
        // A wrong outcome is already reported above; this guard keeps a refused text from being
        // dereferenced.
        if (m) {
            EXPECT_EQ(m->setup_complete, c.setup_complete) << c.text;
        }
    }
}

TEST(GeminiServerMessageTest, AbsentFieldsTakeTheirDefaults) {
    auto m = ServerMessage::from_json(R"({"serverContent":{"turnComplete":true,"someNewField":{"x":1},"modelTurn":{}}})");
    ASSERT_TRUE(m) << m.error();
    ServerContent expected;
    expected.turn_complete = true;
    // An empty modelTurn object must give a present Content with default members, which differs
    // from an absent model_turn.
    expected.model_turn = Content{};
    EXPECT_EQ(m->server_content, expected);
    auto t = ServerMessage::from_json(R"({"serverContent":{"inputTranscription":{}},"sessionResumptionUpdate":{}})");
    ASSERT_TRUE(t);
    // Comparing an optional with a plain value holds only if the optional is filled, so {} has to
    // produce a default record, not none.
    EXPECT_EQ(t->server_content->input_transcription, Transcription{});
    EXPECT_EQ(t->session_resumption_update, SessionResumptionUpdate{});
}

TEST(GeminiServerMessageTest, FaultsSayWhatAndWhere) {
    auto dup = ServerMessage::from_json(R"({"goAway":{},"goAway":{}})");
    ASSERT_FALSE(dup);
    // Only fragments are searched for, so the exact column may change without breaking the test.
    EXPECT_NE(dup.error().find("duplicate field `goAway`"), std::string::npos) << dup.error();
    EXPECT_NE(dup.error().find("line 1 column"), std::string::npos) << dup.error();
}

TEST(GeminiServerMessageTest, ALeadingByteOrderMarkIsRefused) {
    // The same object without the mark parses, so the three leading bytes alone cause the refusal
    // below.
    EXPECT_TRUE(ServerMessage::from_json(R"({"setupComplete":{}})"));
    EXPECT_FALSE(ServerMessage::from_json("\xEF\xBB\xBF{\"setupComplete\":{}}"));
}

TEST(GeminiServerMessageTest, DeepAndMalformedInputIsRefusedWithoutHarm) {
    // The brackets balance and the key is unknown, so this is valid JSON that could be skipped;
    // depth is the only reason to refuse it.
    const std::string deep_unknown = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_FALSE(ServerMessage::from_json(deep_unknown));
    const std::string deep_parts =
        R"({"serverContent":{"modelTurn":{"parts":[)" + std::string(5000, '[') + std::string(5000, ']') + "]}}}";
    EXPECT_FALSE(ServerMessage::from_json(deep_parts));
    // The byte 0xFF never occurs in UTF-8, so the string value is malformed although the JSON
    // around it is complete.
    EXPECT_FALSE(ServerMessage::from_json(std::string("{\"serverContent\":{\"inputTranscription\":{\"text\":\"\xff\"}}}")));
    // Every cut is a proper prefix; the longest, 39 characters, stops right after the key
    // outputTranscription. The results are dropped because the loop only requires each call to
    // return.
    for (std::size_t cut = 0; cut < 40; ++cut) {
        const std::string text = R"({"serverContent":{"outputTranscription":{"text":"Hi"}}})";
        (void)ServerMessage::from_json(std::string_view(text).substr(0, cut));
    }
}

}  // namespace
}  // namespace qx::providers::gemini

#include "qx/providers/openai/client_event.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/base64.hpp"

namespace {

using namespace qx::providers::openai;

std::string written(const ClientEvent& event) {
    auto text = event.to_json();
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
}

struct WriteCase {
    const char* name;
    ClientEvent event;
    std::string json;
};

class ClientEventWriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ClientEventWriteTest, WritesTheMessageByteForByte) {
    EXPECT_EQ(written(GetParam().event), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Golden, ClientEventWriteTest,
    ::testing::Values(
        WriteCase{"full_update",
                  ClientEvent::SessionUpdate{SessionAudio{
                      .input = AudioInput{.transcription = Transcription{"gpt-4o-transcribe"},
                                          .noise_reduction = NoiseReduction{NoiseReductionType::NearField}},
                      .output = AudioOutput{"de"}}},
                  R"({"type":"session.update","session":{"audio":{"input":{"transcription":{"model":"gpt-4o-transcribe"},"noise_reduction":{"type":"near_field"}},"output":{"language":"de"}}}})"},
        WriteCase{"far_field_and_output_without_language",
                  ClientEvent::SessionUpdate{SessionAudio{
                      .input = AudioInput{.noise_reduction = NoiseReduction{NoiseReductionType::FarField}},
                      .output = AudioOutput{}}},
                  R"({"type":"session.update","session":{"audio":{"input":{"noise_reduction":{"type":"far_field"}},"output":{}}}})"},
        WriteCase{"transcription_only",
                  ClientEvent::SessionUpdate{SessionAudio{.input = AudioInput{.transcription = Transcription{"m"}}}},
                  R"({"type":"session.update","session":{"audio":{"input":{"transcription":{"model":"m"}}}}})"},
        WriteCase{"empty_input", ClientEvent::SessionUpdate{SessionAudio{.input = AudioInput{}}},
                  R"({"type":"session.update","session":{"audio":{"input":{}}}})"},
        WriteCase{"nothing", ClientEvent::SessionUpdate{SessionAudio{}},
                  R"({"type":"session.update","session":{"audio":{}}})"},
        WriteCase{"output_only", ClientEvent::SessionUpdate{SessionAudio{.output = AudioOutput{"zh"}}},
                  R"({"type":"session.update","session":{"audio":{"output":{"language":"zh"}}}})"},
        WriteCase{"append", ClientEvent::InputAudioBufferAppend{"AAEC/w=="},
                  R"({"type":"session.input_audio_buffer.append","audio":"AAEC/w=="})"},
        WriteCase{"empty_append", ClientEvent::InputAudioBufferAppend{""},
                  R"({"type":"session.input_audio_buffer.append","audio":""})"},
        WriteCase{"close", ClientEvent::SessionClose{}, R"({"type":"session.close"})"},
        // Texts are escaped the JSON way: quotes, reverse solidus and control characters
        // (lower-case hex); '/' and non-ASCII stay as they are.
        WriteCase{"escapes",
                  ClientEvent::SessionUpdate{SessionAudio{
                      .input = AudioInput{.transcription = Transcription{"a\"b\\c/d\n\t\x01\x1f-\xC3\xA9-\xE4\xB8\xAD"}}}},
                  "{\"type\":\"session.update\",\"session\":{\"audio\":{\"input\":{\"transcription\":{\"model\":"
                  "\"a\\\"b\\\\c/d\\n\\t\\u0001\\u001f-\xC3\xA9-\xE4\xB8\xAD\"}}}}}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClientEventTest, FullChunkAppendCarries12800Base64CharactersWithoutPadding) {
    std::vector<std::uint8_t> chunk(9600);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 7);
    const std::string audio = qx::base64::encode(chunk);
    const std::string json = written(ClientEvent::InputAudioBufferAppend{audio});

    ASSERT_EQ(audio.size(), 12800u);
    EXPECT_EQ(audio.find('='), std::string::npos);
    EXPECT_EQ(json, R"({"type":"session.input_audio_buffer.append","audio":")" + audio + R"("})");
}

}  // namespace

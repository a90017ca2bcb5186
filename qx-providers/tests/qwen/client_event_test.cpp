#include "qx/providers/qwen/client_event.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using qx::providers::qwen::ClientEvent;
using qx::providers::qwen::encode_client_event;
using qx::providers::qwen::QwenSessionDescription;

std::string encode(const ClientEvent& e) {
    auto text = encode_client_event(e);
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
}

QwenSessionDescription speech_with_clone() {
    QwenSessionDescription d;
    d.output_modalities = std::vector<std::string>{"text", "audio"};
    d.audio = QwenSessionDescription::AudioInput{
        .format = QwenSessionDescription::Format{"opus", 16000},
        .turn_detection = {"server_vad", 0.5f},
    };
    d.voice = "default";
    d.enable_voice_clone = true;
    d.voice_clone_options = QwenSessionDescription::VoiceCloneOptions{"once"};
    d.translation = QwenSessionDescription::Translation{"en", std::map<std::string, std::string>{{"会议", "meeting"}}};
    return d;
}

TEST(QwenClientEventTest, WritesEachEventByteForByte) {
    struct Case {
        const char* name;
        ClientEvent event;
        std::string expected;
    };
    QwenSessionDescription text_only;
    text_only.output_modalities = std::vector<std::string>{"text"};
    text_only.audio = QwenSessionDescription::AudioInput{.turn_detection = {"server_vad", 0.1f}};
    text_only.enable_voice_clone = false;
    text_only.translation = QwenSessionDescription::Translation{"zh", std::nullopt};

    QwenSessionDescription sorted;
    sorted.translation = QwenSessionDescription::Translation{
        "de", std::map<std::string, std::string>{{"zeta", "z"}, {"Alpha", "a"}, {"beta", "b"}}};

    const Case cases[] = {
        {"speech with live voice cloning", ClientEvent::SessionUpdate{speech_with_clone()},
         R"({"type":"session.update","session":{"output_modalities":["text","audio"],"audio":{"input":{"format":{"type":"opus","sample_rate":16000},"turn_detection":{"type":"server_vad","threshold":0.5}}},"voice":"default","enable_voice_clone":true,"voice_clone_options":{"frequency":"once"},"translation":{"language":"en","corpus":{"phrases":{"会议":"meeting"}}}}})"},
        {"absent members are left out", ClientEvent::SessionUpdate{text_only},
         R"({"type":"session.update","session":{"output_modalities":["text"],"audio":{"input":{"turn_detection":{"type":"server_vad","threshold":0.1}}},"enable_voice_clone":false,"translation":{"language":"zh"}}})"},
        {"corpus keys in byte order", ClientEvent::SessionUpdate{sorted},
         R"({"type":"session.update","session":{"translation":{"language":"de","corpus":{"phrases":{"Alpha":"a","beta":"b","zeta":"z"}}}}})"},
        {"empty description", ClientEvent::SessionUpdate{}, R"({"type":"session.update","session":{}})"},
        {"audio append", ClientEvent::AudioAppend{"T2dnUw=="},
         R"({"type":"input_audio_buffer.append","audio":"T2dnUw=="})"},
        {"session finish", ClientEvent::SessionFinish{}, R"({"type":"session.finish"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encode(c.event), c.expected) << c.name;
    }
}

TEST(QwenClientEventTest, ThresholdIsTheShortestFloatText) {
    struct Case {
        float threshold;
        std::string text;
    };
    const Case cases[] = {
        {0.5f, "0.5"},
        {0.1f, "0.1"},  // not 0.10000000149011612
        {0.35f, "0.35"},
        {1.0f, "1.0"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
    };
    for (const Case& c : cases) {
        QwenSessionDescription d;
        d.audio = QwenSessionDescription::AudioInput{.turn_detection = {"server_vad", c.threshold}};
        EXPECT_EQ(encode(ClientEvent::SessionUpdate{d}),
                  R"({"type":"session.update","session":{"audio":{"input":{"turn_detection":{"type":"server_vad","threshold":)" +
                      c.text + "}}}}}")
            << c.threshold;
    }
}

TEST(QwenClientEventTest, StringsUseStandardEscapes) {
    QwenSessionDescription d;
    d.voice = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f é", 16);
    EXPECT_EQ(encode(ClientEvent::SessionUpdate{d}),
              R"({"type":"session.update","session":{"voice":"q\"b\\s/\b\f\n\r\t\u0001\u001f é"}})");
}

}  // namespace

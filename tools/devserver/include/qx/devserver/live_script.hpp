#pragma once

// What the development server's live-translation service says: a short built-in meeting
// script, each line written in several languages, and the answerer that turns the audio a
// client streams into that script. Every few seconds of audio (counted from the Ogg
// pages' granule positions, so the pace follows the audio and not the wall clock) it
// answers with one line: the speech start, the source line as the transcript, the
// translated line as text deltas, translated speech, and the response's end, the events
// a real service sends for one utterance.
//
//     LiveAnswerer answer({.source = "de", .target = "en"});
//     for (const auto& page : pages) send_all(answer.on_page(page));   // JSON texts

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qx/testing/fake_qwen_peer.hpp"

namespace qx::devserver {

// The number of lines in the script; later lines start again from the first.
[[nodiscard]] std::size_t script_length();

// Line `n` (counted modulo the script's length) in the language of this code ("de",
// "zh-CN", "pt_BR": the part before "-" or "_" counts, case-blind); English for a
// language the script is not written in.
[[nodiscard]] std::string_view script_line(std::string_view language, std::size_t n);

struct LiveAnswererOptions {
    std::string source = "en";                         // language code of the speech
    std::string target = "zh";                         // language code of the translation
    std::chrono::milliseconds first_line{1000};        // audio before the first line
    std::chrono::milliseconds line_spacing{3000};      // audio between two lines
};

class LiveAnswerer {
public:
    explicit LiveAnswerer(LiveAnswererOptions options);

    // The events to send after this audio page: none, or one whole line once the audio
    // seen reaches the next line's time.
    [[nodiscard]] std::vector<std::string> on_page(const qx::testing::OggPageSeen& page);

    // Lines answered so far.
    [[nodiscard]] std::size_t lines() const { return lines_; }

private:
    [[nodiscard]] std::vector<std::string> line_events(std::uint64_t audio_ms);

    LiveAnswererOptions options_;
    std::size_t lines_ = 0;
    std::uint64_t next_ms_;  // audio time of the next line, in milliseconds
};

// Translated speech for a line: 24 kHz mono 16-bit little-endian PCM, a soft tone per
// word, about 150 ms each.
[[nodiscard]] std::string speech_pcm(std::string_view text);

}  // namespace qx::devserver

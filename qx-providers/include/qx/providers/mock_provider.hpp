#pragma once

// A provider that needs no network and no credentials. It serves every language pair,
// opens at once and turns the audio it is given into a short scripted bilingual
// dialogue, paced by the number of samples received (not by time):
//
//   - an utterance starts every `utterance_every` of audio (4 s = 64000 samples at
//     16000 Hz), the first after the first 4 s; its item ids are mock-1, mock-2, ...;
//   - every 4800 samples (0.3 s) it moves one step: 1 and 2 send partial source and
//     target texts (the first 4/15 and 8/15 of their characters), 3 the whole texts as
//     stable, 4 Final and, when speech is wanted, a 0.8 s tone as translated speech;
//   - Flush finishes the current utterance at once; End, or a closed audio or control
//     queue, ends the session with Closed "closed".
//
//     auto provider = std::make_shared<MockProvider>();
//     auto session = co_await provider->connect(config);   // never fails
//     session->audio.try_send(pcm);                         // 16-bit PCM at 16000 Hz
//     auto ev = co_await session->events.recv();            // Opened "mock", then the script
//
// It lets a whole session run end to end and stands in when no provider is configured
// and the engine allows it.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qx/model/channel.hpp"
#include "qx/providers/provider.hpp"

namespace qx::providers {

// One line of the mock's script.
struct MockLine {
    std::string_view speaker;
    std::string_view source;
    std::string_view target;
};

// The three lines spoken on a channel, in order; the texts do not depend on the
// session's languages.
[[nodiscard]] std::span<const MockLine, 3> mock_script(Channel channel) noexcept;

// The mock's translated speech: 0.8 s of mono 16-bit little-endian PCM at 24000 Hz
// (19200 samples), two tones of 330 Hz and 495 Hz under a half-sine envelope.
[[nodiscard]] const std::vector<std::uint8_t>& mock_tone();

class MockProvider final : public Provider {
public:
    // Samples per second of the audio the mock takes.
    static constexpr std::uint32_t kInputRate = 16000;
    // Samples of input audio between two steps of an utterance (0.3 s).
    static constexpr std::uint64_t kStepSamples = 4800;

    explicit MockProvider(std::chrono::milliseconds utterance_every = std::chrono::seconds(4))
        : utterance_every_(utterance_every) {}

    // "MockProvider { utterance_every: 4s }".
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] ProviderKind kind() const override { return ProviderKind::Mock; }
    // Unlimited sessions, 16000 Hz in, 24000 Hz out, translated speech, audio only when captured.
    [[nodiscard]] ProviderCapabilities capabilities() const override;
    // Every pair.
    [[nodiscard]] bool supports_languages(Language, Language) const override { return true; }
    // Creates the session's queues, puts Opened "mock" on the event queue, starts the
    // session task (detached) on the caller's executor and returns at once; never
    // fails. Uses the channel (script), the source language (put into SourceText) and
    // the speech flag (Audio events) of the configuration.
    boost::asio::awaitable<std::expected<ProviderSession, ProviderError>> connect(
        ProviderSessionConfig config) const override;

    [[nodiscard]] std::chrono::milliseconds utterance_every() const { return utterance_every_; }

private:
    std::chrono::milliseconds utterance_every_;  // audio between the starts of two utterances
};

}  // namespace qx::providers

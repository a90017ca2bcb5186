#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace qx::providers {

// What one provider declares about its sessions.
struct ProviderCapabilities {
    // How long one provider session may live; the stream reopens the session shortly
    // before the end. None means unlimited.
    std::optional<std::chrono::milliseconds> session_lifetime;
    std::uint32_t input_sample_rate = 16000;   // Hz of the 16-bit PCM taken on the audio queue
    std::uint32_t output_sample_rate = 24000;  // Hz of the 16-bit PCM returned in Audio events
    bool translated_speech = true;             // the provider can return translated speech
    bool continuous_audio = false;             // wants a gapless stream: silence is sent when idle
    // The most glossary entries a session of the provider takes (it drops the rest);
    // none where the provider declares no limit.
    std::optional<std::uint64_t> glossary_limit;
    // Three further features each provider declares beside translated speech; the
    // stream task reads none of them.
    std::array<bool, 3> further_features{true, true, false};
    // A lost connection is replaced within the provider session, which goes on (the
    // stream tells it with ProviderControl::ConnectionLost when the service stops
    // answering); otherwise the stream reopens the session.
    bool resumes_lost_connections = false;

    friend bool operator==(const ProviderCapabilities&, const ProviderCapabilities&) = default;
};

}  // namespace qx::providers

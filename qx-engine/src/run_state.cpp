/*
 * Detects the moment speech begins from loudness, and sets up the state of one run. Samples are
 * cut into chunks, and the level of each chunk goes through the gate. The open flag and the two
 * timers carry over between calls, so audio must be fed in order.
 */
#include "qx/engine/run_state.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "qx/audio/levels.hpp"

namespace qx::engine {

namespace {

constexpr std::uint32_t kCaptureRate = 48000;

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) noexcept {
    return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

}  // namespace

bool VoiceGate::feed(float level_db) noexcept {
    const bool was_open = open;
    if (level_db >= kOpenDb) {
        loud_ms = saturating_add(loud_ms, 10);
        quiet_ms = 0;
    } else if (level_db <= kCloseDb) {
        // A level between kCloseDb and kOpenDb changes neither timer, so a brief dip does not undo
        // loud time already gathered.
        quiet_ms = saturating_add(quiet_ms, 10);
        loud_ms = 0;
    }
    if (was_open) {
        if (quiet_ms >= kCloseAfterMs) open = false;
        return false;
    }
    if (loud_ms >= kOpenAfterMs) {
        open = true;
        return true;
    }
    return false;
}

bool VoiceGate::feed_samples(std::span<const float> samples, float* squares) noexcept {
    bool opened = false;
    for (std::size_t at = 0; at < samples.size(); at += kChunk) {
        const auto chunk = samples.subspan(at, std::min(kChunk, samples.size() - at));
        const float chunk_squares = audio::sum_of_squares(chunk);
        if (squares != nullptr) *squares += chunk_squares;
        // feed stands before || so that it still runs for the chunks after the one that opened the
        // gate; the other way round they would be skipped.
        opened = feed(audio::level_dbfs(chunk_squares, chunk.size())) || opened;
    }
    return opened;
}

RunState::RunState(providers::ProviderSession s, providers::ProviderCapabilities c, std::uint64_t gen,
                   StreamMode mode, audio::Resampler input, audio::Resampler output, rt::Instant start)
    : session(std::move(s)),
      caps(c),
      generation(gen),
      mode_at_open(mode),
      input_resampler(std::move(input)),
      output_resampler(std::move(output)),
      run_start(start) {
    capture.reserve(kCaptureRate);
}

}  // namespace qx::engine

#pragma once

// The task that carries one open Volcengine session over its WebSocket, in the WebSocket
// session frame (ws_session.hpp), and the two rules it shares with the opening:
//
//   uplink    engine audio (16 kHz, 16-bit PCM) -> 2560-byte frames (80 ms) -> TaskRequest;
//             glossary updates -> UpdateConfig; Flush -> the partial frame padded with
//             zeros and 1.04 s of silence; End (or the control queue closed) -> the
//             partial frame, FinishSession, a wait of at most 1.2 s for the service's end
//   downlink  TranslateResponse -> SeedNormalizer -> the event queue
//
//     co_spawn(ex, run_seed_session(std::move(inputs), clock), detached);
//
// Whichever half ends first cancels the session token, which ends the other; the
// uplink closes the socket (bounded by 300 ms) on its way out and sends no pings.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/model/language.hpp"
#include "qx/net/ws_connection.hpp"
#include "qx/providers/glossary_pair.hpp"
#include "qx/providers/provider_error.hpp"
#include "qx/providers/provider_session.hpp"
#include "qx/providers/seed/translate_proto.hpp"
#include "qx/rt/runtime_clock.hpp"

namespace qx::providers::seed {

// One uplink frame: 1280 samples, 80 ms at 16 kHz, 16-bit mono.
inline constexpr std::size_t kFrameBytes = 2560;
// Silent frames sent after a Flush: 1.04 s.
inline constexpr std::size_t kFlushSilenceFrames = 13;
// Most entries of a corpus, hot words and glossary entries together.
inline constexpr std::size_t kMaxCorpusEntries = 1000;
// The status of a response that reports success.
inline constexpr std::int32_t kStatusOk = 20000000;

// The corpus of a glossary and the number of pairs left out for want of room.
struct BuiltCorpus {
    std::optional<Corpus> corpus;  // none when no entry is left
    std::size_t dropped = 0;
};

// Trimmed sources become glossary keys (the first pair of a source wins), valued by the
// trimmed target or, when it is absent or blank, the source; pairs beyond 1000 entries
// are dropped. The first min(n, 1000 - n) sources of n entries are also hot words, so
// that the two lists together never exceed 1000.
[[nodiscard]] BuiltCorpus build_corpus(const std::vector<GlossaryPair>& pairs);

// A service status as a provider error: the message is "seed status {code}: {message}",
// the kind decided by well-known codes first, then by words of the message, then by the
// code's range (55xxxxxx Network), Protocol otherwise.
[[nodiscard]] ProviderError classify_seed_error(std::int32_t status_code, std::string_view message);

// What the opening hands over to the task.
struct SeedSessionInputs {
    net::WsConnection connection;
    std::string session_id;
    std::string mode;                   // "s2t" or "s2s"
    Language source = Language::Auto;   // Auto: detected by the service
    rt::MpscReceiver<PcmChunk> audio;
    rt::MpscReceiver<ProviderControl> control;
    rt::MpscSender<ProviderEvent> events;
};

// Runs the session until both halves have ended, then logs "session task finished".
boost::asio::awaitable<void> run_seed_session(SeedSessionInputs inputs, rt::RuntimeClock& clock);

}  // namespace qx::providers::seed

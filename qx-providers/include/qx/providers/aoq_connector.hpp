#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "qx/providers/aoq_connect_request.hpp"
#include "qx/providers/aoq_event.hpp"
#include "qx/providers/provider_error.hpp"
#include "qx/rt/mpsc.hpp"

namespace qx::providers {

// One open session of the vendor's real-time audio SDK. Owned by one task at a time and
// handed over, never shared; dropping it ends the session and closes its event queue.
//
//   auto link = connector->connect(request, events_tx);   // events arrive on events_rx
//   (*link)->start_audio();
//   (*link)->push_pcm(samples_16k);                         // any chunk size
//   (*link)->take_playback(out);                            // remote speech, playback rate
class AoqLink {
public:
    virtual ~AoqLink() = default;

    // A debug description that shows no secret.
    [[nodiscard]] virtual std::string debug() const = 0;

    // Starts the upstream audio path (and its 20 ms pacing).
    virtual std::expected<void, ProviderError> start_audio() = 0;

    // Queues 16 kHz mono samples for the upstream. Audio that outruns real time keeps
    // the newest 100 ms and reports Network ("aoq audio buffer full"); pushing may go on.
    virtual std::expected<void, ProviderError> push_pcm(std::span<const std::int16_t> samples) = 0;

    // Sends one data message on the data channel.
    virtual std::expected<void, ProviderError> send_data(std::span<const std::uint8_t> bytes) = 0;

    // Appends every playback sample received since the last call to `out`; never fails.
    virtual void take_playback(std::vector<std::int16_t>& out) = 0;
};

// Opens RTC sessions; present in NetConfig only when the SDK was loaded.
class AoqConnector {
public:
    virtual ~AoqConnector() = default;

    // A debug description.
    [[nodiscard]] virtual std::string debug() const = 0;

    // Opens one session; blocks only while the SDK starts connecting (the connection
    // itself completes in the background and reports through `events`).
    virtual std::expected<std::unique_ptr<AoqLink>, ProviderError> connect(const AoqConnectRequest& request,
                                                                           rt::MpscSender<AoqEvent> events) = 0;
};

}  // namespace qx::providers

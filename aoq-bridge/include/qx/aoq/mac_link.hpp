#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qx/audio/audio_ring.hpp"
#include "qx/providers/aoq_connector.hpp"

struct QXAqSession;

namespace qx::aoq {

namespace detail {
struct CallbackContext;
}  // namespace detail

// An open RTC session over the bridge. Dropping it destroys the bridge session first
// (after which no callback runs), then the callback context (closing the event queue),
// then the playback ring's reading end.
class MacLink final : public providers::AoqLink {
public:
    MacLink(std::unique_ptr<detail::CallbackContext> context, audio::RingConsumer playback,
            QXAqSession* session) noexcept;
    ~MacLink() override;
    MacLink(const MacLink&) = delete;
    MacLink& operator=(const MacLink&) = delete;

    // "MacLink { session: AoqSession { .. } }".
    [[nodiscard]] std::string debug() const override;

    std::expected<void, providers::ProviderError> start_audio() override;
    std::expected<void, providers::ProviderError> push_pcm(std::span<const std::int16_t> samples) override;
    std::expected<void, providers::ProviderError> send_data(std::span<const std::uint8_t> bytes) override;
    void take_playback(std::vector<std::int16_t>& out) override;

private:
    std::unique_ptr<detail::CallbackContext> context_;  // SDK threads use it until session_ is gone
    audio::RingConsumer playback_;                      // the owner's end of the playback ring
    QXAqSession* session_;                              // owned
};

}  // namespace qx::aoq

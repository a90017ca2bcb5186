/*
 * Carries the traffic of an open session. Outgoing samples and data messages pass straight to the
 * bridge, whose statuses become ProviderError values, while playback is read from the ring that
 * the SDK's callback fills. The link owns both the session and the callback context, and must end
 * the session before it frees the context.
 */
#include "qx/aoq/mac_link.hpp"

#include <limits>

#include "callback_context.hpp"
#include "qx/aoq/aoq_last_error.hpp"
#include "qx/aoq/qxaq.h"

namespace qx::aoq {

namespace {

using providers::ProviderError;
using Kind = ProviderError::Kind;

std::expected<void, ProviderError> link_result(std::int32_t status) {
    switch (status) {
        case 0: return {};
        case -5: return std::unexpected(ProviderError{Kind::Network, "aoq audio buffer full"});
        case -2:
        case -3: return std::unexpected(ProviderError{Kind::Unsupported, aoq_last_error()});
        case -1: return std::unexpected(ProviderError{Kind::Protocol, aoq_last_error()});
        // Takes in -4 and -10, so a refused SDK step and a lack of memory are both reported as
        // network errors.
        default: return std::unexpected(ProviderError{Kind::Network, aoq_last_error()});
    }
}

constexpr std::size_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

}  // namespace

MacLink::MacLink(std::unique_ptr<detail::CallbackContext> context, audio::RingConsumer playback,
                 QXAqSession* session) noexcept
    : context_(std::move(context)), playback_(std::move(playback)), session_(session) {}

MacLink::~MacLink() {
    // Once destroy returns no callback is running or will run, so the context can go.
    qxaq_session_destroy(session_);
    context_.reset();
}

std::string MacLink::debug() const { return "MacLink { session: AoqSession { .. } }"; }

std::expected<void, ProviderError> MacLink::start_audio() { return link_result(qxaq_session_start_audio(session_)); }

std::expected<void, ProviderError> MacLink::push_pcm(std::span<const std::int16_t> samples) {
    // The bridge takes a 32-bit count; without this check 4294967296 samples would be passed on as
    // 0.
    if (samples.size() > kMaxCount) return std::unexpected(ProviderError{Kind::Protocol, "chunk too large"});
    return link_result(qxaq_session_push_pcm(session_, samples.data(), static_cast<std::uint32_t>(samples.size())));
}

std::expected<void, ProviderError> MacLink::send_data(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kMaxCount) return std::unexpected(ProviderError{Kind::Protocol, "message too large"});
    return link_result(qxaq_session_send_data(session_, bytes.data(), static_cast<std::uint32_t>(bytes.size())));
}

void MacLink::take_playback(std::vector<std::int16_t>& out) {
    std::array<float, 1024> chunk;
    for (;;) {
        // Appends to what `out` already holds. A short read means the ring is empty for now: 2500
        // waiting samples come as 1024, 1024 and 452, and then the loop ends.
        const std::size_t n = playback_.read(chunk);
        for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::int16_t>(chunk[i]));
        if (n < chunk.size()) break;
    }
}

}  // namespace qx::aoq

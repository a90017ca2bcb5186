/*
 * Opens a session through the bridge's C interface and wraps it in a MacLink. The request is
 * checked first, then its strings are lent to the bridge as C pointers, so they must stay alive
 * until qxaq_session_connect returns. Playback samples travel from the bridge's callback through a
 * ring whose reading end goes to the link, while other events go to the caller's queue.
 */
#include "qx/aoq/mac_aoq.hpp"

#include <limits>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "callback_context.hpp"
#include "qx/aoq/aoq_last_error.hpp"
#include "qx/aoq/mac_link.hpp"
#include "qx/aoq/qxaq.h"
#include "qx/unicode.hpp"

namespace qx::aoq {

namespace {

using providers::AoqError;
using providers::ProviderError;

ProviderError invalid(std::string message) {
    return AoqError{AoqError::Kind::InvalidArgument, std::move(message)}.to_provider_error();
}

// C strings end at the first NUL, so "ab\0cd" would reach the bridge as "ab".
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

std::string MacAoq::debug() const { return fmt::format("MacAoq {{ work_dir: {:?} }}", work_dir_.string()); }

std::expected<std::unique_ptr<providers::AoqLink>, ProviderError> MacAoq::connect(
    const providers::AoqConnectRequest& request, rt::MpscSender<providers::AoqEvent> events) {
    if (request.relays.empty()) return std::unexpected(invalid("no relay endpoints"));

    // The folder is checked before it is created: a NUL inside would create a shorter
    // path than the one named.
    const std::string work_dir = work_dir_.string();
    if (!unicode::is_well_formed(work_dir)) return std::unexpected(invalid("non UTF-8 work dir"));
    if (has_nul(work_dir)) return std::unexpected(invalid("work dir contains NUL"));
    std::error_code ec;
    std::filesystem::create_directories(work_dir_, ec);
    if (ec) return std::unexpected(invalid(fmt::format("work dir: {}", ec.message())));

    const std::pair<std::string_view, const std::string*> texts[] = {
        {"token", &request.token},
        {"sid", &request.sid},
        {"cert fingerprint", &request.cert_fingerprint},
        {"workspace id hash", &request.workspace_id_hash},
    };
    for (const auto& [name, text] : texts) {
        if (has_nul(*text)) return std::unexpected(invalid(fmt::format("{} contains NUL", name)));
    }

    std::vector<QXAqRelayEndpoint> relays;
    relays.reserve(request.relays.size());
    // Must be a reference: the stored c_str() pointers have to point into the request, not into a
    // copy that dies with each pass.
    for (const auto& relay : request.relays) {
        if (has_nul(relay.endpoint)) return std::unexpected(invalid("relay endpoint contains NUL"));
        relays.push_back(QXAqRelayEndpoint{relay.endpoint.c_str(), relay.port, relay.tcp_port, relay.route_index});
    }
    // Checked before the count is narrowed to 32 bits for relay_count.
    if (relays.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(invalid("too many relays"));

    // A rate of 24000 gives room for 96000 samples; a rate of 0 gives the minimum, 32000.
    auto [writer, reader] = audio::make_audio_ring(detail::playback_ring_capacity(request.playback_sample_rate));
    // Lives on the heap because the callbacks keep its address, which stays the same when the
    // pointer is moved into the link.
    auto context = std::make_unique<detail::CallbackContext>(std::move(events), std::move(writer));
    const QXAqCallbacks callbacks = detail::make_callbacks(context.get());

    QXAqConnectParams params{};
    params.token = request.token.c_str();
    params.sid = request.sid.c_str();
    params.cert_fingerprint = request.cert_fingerprint.c_str();
    params.workspace_id_hash = request.workspace_id_hash.c_str();
    params.relays = relays.data();
    params.relay_count = static_cast<std::uint32_t>(relays.size());
    params.playback_sample_rate = request.playback_sample_rate;
    params.work_dir = work_dir.c_str();

    QXAqSession* session = nullptr;
    if (const std::int32_t status = qxaq_session_connect(&params, &callbacks, &session); status != 0) {
        // The context is freed on this return. That is possible because a failed connect has
        // already shut down any delegate that could call into it.
        return std::unexpected(AoqError::from_status(status, aoq_last_error()).to_provider_error());
    }
    return std::make_unique<MacLink>(std::move(context), std::move(reader), session);
}

}  // namespace qx::aoq

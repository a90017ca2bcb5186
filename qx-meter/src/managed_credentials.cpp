// The provider credentials that the server issues for the open metered session.

#include <algorithm>
#include <utility>

#include "meter_core.hpp"
#include "qx/json.hpp"
#include "qx/net/secure_url.hpp"
#include "qx/meter/meter_error.hpp"
#include "qx/providers/qwen/aoq_credentials.hpp"
#include "qx/rt/select.hpp"
#include "qx/rt/sleep.hpp"

namespace qx::meter {

namespace asio = boost::asio;
using providers::ProviderError;

namespace {

constexpr std::string_view kNoLiveSession = "no live metering session";
constexpr std::string_view kStillWantsHeartbeat = "account server: heartbeat_required";

ProviderError failure(ProviderError::Kind kind, std::string_view message) {
    return ProviderError{kind, std::string(message)};
}

// Waits until `watch` holds a value for which `ready` is true, or for a change of it,
// at most until `deadline`: false when the deadline passes or the value can no longer
// change.
template <class T, class Ready>
asio::awaitable<bool> wait_watch(rt::WatchReceiver<T>& watch, rt::RuntimeClock& clock, rt::Instant deadline,
                                 Ready ready) {
    for (;;) {
        if (ready(watch.borrow_and_update())) co_return true;
        auto next = co_await rt::select(rt::biased, rt::on_changed(watch), rt::on_deadline(clock, deadline));
        if (next.index() == 1 || !std::get<0>(next)) co_return false;
    }
}

// Brings the next heartbeat forward to the earliest moment allowed (5 s after the
// previous one) and returns the count of successful heartbeats so far (read under the
// lock it is written under); none when the meter is stopped or no session is open.
std::optional<std::uint64_t> hurry_heartbeat(Meter::Core& core) {
    std::lock_guard lock(core.mutex);
    MeterState& s = core.state;
    if (s.stopped || !s.session) return std::nullopt;
    const rt::Instant now = core.clock->now();
    const rt::Instant soonest = s.last_sent ? std::max(now, *s.last_sent + kUsageChangeSpacing) : now;
    s.next_heartbeat = s.next_heartbeat ? std::min(*s.next_heartbeat, soonest) : soonest;
    return core.beats.borrow();
}

// The status of a server's reply, when there was one.
std::optional<std::uint16_t> server_status(const account::ApiError& error) {
    if (const auto* server = std::get_if<account::ApiError::Server>(&error.value)) return server->status;
    return std::nullopt;
}

// The request both kinds of credentials share: wait for a live session, POST, and
// after a "heartbeat_required" answer wait for a fresh heartbeat and ask once more.
asio::awaitable<std::expected<nlohmann::json, ProviderError>> credentials_request(std::shared_ptr<Meter::Core> core,
                                                                                  Channel stream,
                                                                                  std::string_view transport) {
    const nlohmann::json body{{"stream", channel_word(stream)}, {"transport", transport}};
    bool heartbeat_asked = false;
    for (;;) {
        // A live session, waited for a short while.
        rt::WatchReceiver<bool> live = core->live.subscribe();
        const bool is_live = co_await wait_watch(live, *core->clock, core->clock->now() + kLiveWait,
                                                 [](bool v) { return v; });
        if (!is_live) co_return std::unexpected(failure(ProviderError::Kind::Network, kNoLiveSession));
        std::string path;
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(core->mutex);
            const MeterState& s = core->state;
            if (!s.session) co_return std::unexpected(failure(ProviderError::Kind::Network, kNoLiveSession));
            path = session_path(s.session->id, "/credentials");
            generation = s.generation;
        }

        nlohmann::json request_body = body;
        auto reply = co_await core->api->post(std::move(path), std::move(request_body));
        if (reply) co_return std::move(*reply);

        const MeterError error = classify_meter_error(reply.error());
        if (std::holds_alternative<MeterError::HeartbeatRequired>(error.value)) {
            // Once per request: a heartbeat first, then the same request again.
            if (heartbeat_asked) co_return std::unexpected(failure(ProviderError::Kind::Network, kStillWantsHeartbeat));
            heartbeat_asked = true;
            rt::WatchReceiver<std::uint64_t> beats = core->beats.subscribe();
            const std::optional<std::uint64_t> noted = hurry_heartbeat(*core);
            if (!noted) co_return std::unexpected(failure(ProviderError::Kind::Network, kStillWantsHeartbeat));
            core->notify_wake();
            const bool beat = co_await wait_watch(beats, *core->clock, core->clock->now() + kHeartbeatWait,
                                                  [seen = *noted](std::uint64_t n) { return n != seen; });
            if (!beat) co_return std::unexpected(failure(ProviderError::Kind::Network, kStillWantsHeartbeat));
            continue;
        }
        if (const auto* refused = std::get_if<MeterError::Final>(&error.value)) {
            // The same as a refused heartbeat: the meter stops and the engine is told.
            if (refused->error.code == kSignedOutCode) core->api->refresh_soon();
            stop_meter(*core, generation, refused->error);
            co_return std::unexpected(failure(ProviderError::Kind::Auth, refused->error.code));
        }
        // A server's Retry-After goes with the error: the next request waits for it.
        const auto& retry = std::get<MeterError::Retry>(error.value);
        if (server_status(reply.error()) == 429) {
            const auto& server = std::get<account::ApiError::Server>(reply.error().value);
            ProviderError limited = failure(ProviderError::Kind::RateLimited, server.code);
            limited.retry_after = server.retry_after;
            co_return std::unexpected(std::move(limited));
        }
        ProviderError failed = failure(ProviderError::Kind::Network, "account server: " + retry.error.message);
        failed.retry_after = retry.retry_after;
        co_return std::unexpected(std::move(failed));
    }
}

}  // namespace

asio::awaitable<std::expected<providers::WsCredentials, ProviderError>> Meter::ws_credentials(Channel stream) {
    std::shared_ptr<Core> core = core_;
    const bool plain_loopback = core->plain_loopback_credentials;
    auto reply = co_await credentials_request(std::move(core), stream, "ws");
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->is_object()) {
        const auto ws = reply->find("ws");
        if (ws != reply->end() && ws->is_object()) {
            const auto url = ws->find("url");
            const auto token = ws->find("token");
            // The token travels to that address: never in the clear across a network.
            if (url != ws->end() && url->is_string() && token != ws->end() && token->is_string() &&
                net::is_secure_url(url->get_ref<const std::string&>(), net::SecureScheme::wss, plain_loopback)) {
                co_return providers::WsCredentials{url->get<std::string>(), Secret(token->get<std::string>())};
            }
        }
    }
    co_return std::unexpected(failure(ProviderError::Kind::Protocol, "account server: no websocket credentials"));
}

asio::awaitable<std::expected<providers::AoqConnectRequest, ProviderError>> Meter::aoq_credentials(Channel stream) {
    std::shared_ptr<Core> core = core_;
    auto reply = co_await credentials_request(std::move(core), stream, "aoq");
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // The member is read exactly as the Qwen provider reads its own credential replies;
    // a missing one is read as null.
    nlohmann::json aoq;
    if (reply->is_object()) {
        if (const auto member = reply->find("aoq"); member != reply->end()) aoq = *member;
    }
    co_return providers::qwen::read_aoq_credentials(json::dump(aoq));
}

}  // namespace qx::meter

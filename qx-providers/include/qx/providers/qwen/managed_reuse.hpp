#pragma once

// The account's credentials for one provider's sessions, kept for reuse: a session that
// reconnects within a minute of the last fetch connects with the credentials it already
// has, so that no stream asks the account server more than twice a minute however its
// sessions end. A connect that asks for fresh ones (the last were refused) fetches anew,
// and so does one while the source issues for another metered session than the one the
// credentials were kept from, or for none (it is not live): those are never reused.
//
//     auto creds = co_await provider->managed_reuse()->ws(*net.managed, channel, clock, config.fresh_credentials);

#include <chrono>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qx/model/channel.hpp"
#include "qx/providers/managed_credentials.hpp"
#include "qx/rt/runtime_clock.hpp"

namespace qx::providers::qwen {

// How long fetched credentials are reused for a reconnect.
inline constexpr std::chrono::seconds kManagedReuse{60};

class ManagedReuse {
public:
    // The stream's WebSocket credentials: those fetched less than kManagedReuse ago
    // unless `fresh`, else the source's answer (kept when it is credentials).
    boost::asio::awaitable<std::expected<WsCredentials, ProviderError>> ws(ManagedCredentials& source, Channel stream,
                                                                           rt::RuntimeClock& clock, bool fresh);
    // The same for the vendor's real-time audio service.
    boost::asio::awaitable<std::expected<AoqConnectRequest, ProviderError>> aoq(ManagedCredentials& source,
                                                                                 Channel stream,
                                                                                 rt::RuntimeClock& clock, bool fresh);

private:
    template <class T>
    struct Kept {
        T value;
        rt::Instant at;
        std::string session;  // the metered session it was issued for
    };
    template <class T>
    struct PerStream {
        std::optional<Kept<T>> them;
        std::optional<Kept<T>> me;
        std::optional<Kept<T>>& of(Channel stream) { return stream == Channel::Me ? me : them; }
    };

    template <class T, class Fetch>
    boost::asio::awaitable<std::expected<T, ProviderError>> reuse_or_fetch(PerStream<T>& kept,
                                                                           const ManagedCredentials& source,
                                                                           Channel stream, rt::RuntimeClock& clock,
                                                                           bool fresh, Fetch fetch);

    std::mutex mutex_;
    PerStream<WsCredentials> ws_;
    PerStream<AoqConnectRequest> aoq_;
};

}  // namespace qx::providers::qwen

#pragma once

// The account's credentials for one provider's sessions, kept for reuse: a session that
// reconnects within a minute of the last fetch connects with the credentials it already
// has. A connect that asks for fresh ones (the last were refused) fetches anew, and so
// does one while the source issues for another metered session than the one the
// credentials were kept from, or for none (it is not live): those are never reused.
//
// Every fetch counts, whether it brings credentials or fails: a stream asks the account
// server at most kFetchesPerSpan times within any kFetchSpan, and never before the time a
// failed fetch's Retry-After named. A connect that may not fetch fails at once, without
// asking, with the last fetch's error (or RateLimited when that one succeeded) whose
// retry_after says when a fetch is allowed again.
//
//     auto fetch = provider->managed_reuse().ws(*net.managed, config.channel, clock, config.fresh_credentials);
//     auto creds = co_await std::move(fetch);  // the credentials, or why there are none

#include <array>
#include <chrono>
#include <cstddef>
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
// At most kFetchesPerSpan fetches per stream within any kFetchSpan.
inline constexpr std::chrono::seconds kFetchSpan{60};
inline constexpr std::size_t kFetchesPerSpan = 2;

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
    // What one stream's fetches so far allow.
    struct Fetches {
        std::array<std::optional<rt::Instant>, kFetchesPerSpan> at;  // the last ones, newest first
        std::optional<rt::Instant> not_before;                      // a Retry-After's end
        std::optional<ProviderError> failed;                        // the last fetch's error
    };
    template <class T>
    struct PerStream {
        std::optional<Kept<T>> them;
        std::optional<Kept<T>> me;
        std::optional<Kept<T>>& of(Channel stream) { return stream == Channel::Me ? me : them; }
    };

    // The error of a connect that may not fetch now; none when it may (the fetch is then
    // counted).
    std::optional<ProviderError> take_fetch(Channel stream, rt::Instant now);
    void note_fetched(Channel stream, const std::optional<ProviderError>& error, rt::Instant now);

    template <class T, class Fetch>
    boost::asio::awaitable<std::expected<T, ProviderError>> reuse_or_fetch(PerStream<T>& kept,
                                                                           const ManagedCredentials& source,
                                                                           Channel stream, rt::RuntimeClock& clock,
                                                                           bool fresh, Fetch fetch);

    std::mutex mutex_;
    PerStream<WsCredentials> ws_;
    PerStream<AoqConnectRequest> aoq_;
    // Shared by both kinds: the stream's fetches are counted together.
    Fetches fetches_them_;
    Fetches fetches_me_;
};

}  // namespace qx::providers::qwen

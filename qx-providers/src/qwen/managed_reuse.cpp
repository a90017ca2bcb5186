/*
 * Keeps fetched account credentials for a short reuse and limits how often new ones are asked for.
 * ws and aoq both go through reuse_or_fetch, which offers a kept value or else asks take_fetch for
 * leave, fetches, and reports to note_fetched. Their kept values are separate, but their fetches
 * count against one shared history per stream. mutex_ guards this state and is released during the
 * fetch.
 */
#include "qx/providers/qwen/managed_reuse.hpp"

#include <algorithm>
#include <utility>

namespace qx::providers::qwen {

namespace asio = boost::asio;

// Expects mutex_ to be held. Returns nothing and records the fetch when it is allowed, or else an
// error with the time to wait; a refusal is not recorded.
std::optional<ProviderError> ManagedReuse::take_fetch(Channel stream, rt::Instant now) {
    Fetches& f = stream == Channel::Me ? fetches_me_ : fetches_them_;
    std::optional<rt::Instant> allowed = f.not_before;
    if (const auto& oldest = f.at.back(); oldest && now - *oldest < kFetchSpan) {
        // The later of the two limits holds: a retry time 5 s ahead and a slot that frees in 20 s
        // give a wait of 20 s.
        allowed = std::max(allowed.value_or(now), *oldest + kFetchSpan);
    }
    if (allowed && now < *allowed) {
        // After a failed fetch its own error is repeated, with the wait brought up to date.
        ProviderError refused = f.failed.value_or(
            ProviderError{ProviderError::Kind::RateLimited, "account credentials already asked for twice this minute"});
        refused.retry_after = std::chrono::duration_cast<std::chrono::nanoseconds>(*allowed - now);
        return refused;
    }
    // Newest comes first, so the shift drops the oldest: with two slots, [b, a] becomes [now, b].
    std::move_backward(f.at.begin(), f.at.end() - 1, f.at.end());
    f.at.front() = now;
    return std::nullopt;
}

// Expects mutex_ to be held. A success clears the earlier failure and its wait.
void ManagedReuse::note_fetched(Channel stream, const std::optional<ProviderError>& error, rt::Instant now) {
    Fetches& f = stream == Channel::Me ? fetches_me_ : fetches_them_;
    f.failed = error;
    f.not_before.reset();
    if (error && error->retry_after) {
        f.not_before = now + std::chrono::duration_cast<rt::Duration>(*error->retry_after);
    }
}

template <class T, class Fetch>
asio::awaitable<std::expected<T, ProviderError>> ManagedReuse::reuse_or_fetch(PerStream<T>& kept,
                                                                              const ManagedCredentials& source,
                                                                              Channel stream, rt::RuntimeClock& clock,
                                                                              bool fresh, Fetch fetch) {
    // Without an issuing session this is empty, which differs from the session of a held value, so
    // that value is dropped below.
    const std::optional<std::string> before = source.issuing_session();
    {
        // This scope must end before the co_await: a suspended coroutine would go on holding the
        // mutex and might resume on another thread.
        std::lock_guard lock(mutex_);
        auto& held = kept.of(stream);
        if (fresh || (held && held->session != before)) {
            held.reset();  // refused, or another session's: never offered again
        } else if (held && before && clock.now() - held->at < kManagedReuse) {
            co_return held->value;
        }
        // Counted before it is made: a fetch the connect gives up on counts too.
        if (auto refused = take_fetch(stream, clock.now())) co_return std::unexpected(std::move(*refused));
    }
    // Fetched outside the lock: the request waits on the account server.
    std::expected<T, ProviderError> fetched = co_await fetch();
    std::lock_guard lock(mutex_);
    note_fetched(stream, fetched ? std::nullopt : std::optional<ProviderError>(fetched.error()), clock.now());
    // Kept only when the source issued for one live session throughout the request.
    const std::optional<std::string> after = source.issuing_session();
    // If the session changed meanwhile, the fetched value is still returned but not stored.
    if (fetched && after && after == before) kept.of(stream) = Kept<T>{*fetched, clock.now(), *after};
    co_return fetched;
}

asio::awaitable<std::expected<WsCredentials, ProviderError>> ManagedReuse::ws(ManagedCredentials& source,
                                                                              Channel stream, rt::RuntimeClock& clock,
                                                                              bool fresh) {
    // `source` and `clock` are held by reference across the wait, so the caller must keep them
    // alive until it ends.
    co_return co_await reuse_or_fetch(ws_, source, stream, clock, fresh, [&] { return source.ws_credentials(stream); });
}

asio::awaitable<std::expected<AoqConnectRequest, ProviderError>> ManagedReuse::aoq(ManagedCredentials& source,
                                                                                   Channel stream,
                                                                                   rt::RuntimeClock& clock,
                                                                                   bool fresh) {
    co_return co_await reuse_or_fetch(aoq_, source, stream, clock, fresh, [&] { return source.aoq_credentials(stream); });
}

}  // namespace qx::providers::qwen

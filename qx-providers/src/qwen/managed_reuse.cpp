#include "qx/providers/qwen/managed_reuse.hpp"

#include <utility>

namespace qx::providers::qwen {

namespace asio = boost::asio;

template <class T, class Fetch>
asio::awaitable<std::expected<T, ProviderError>> ManagedReuse::reuse_or_fetch(PerStream<T>& kept,
                                                                              const ManagedCredentials& source,
                                                                              Channel stream, rt::RuntimeClock& clock,
                                                                              bool fresh, Fetch fetch) {
    const std::optional<std::string> before = source.issuing_session();
    {
        std::lock_guard lock(mutex_);
        auto& held = kept.of(stream);
        if (fresh || (held && held->session != before)) {
            held.reset();  // refused, or another session's: never offered again
        } else if (held && before && clock.now() - held->at < kManagedReuse) {
            co_return held->value;
        }
    }
    // Fetched outside the lock: the request waits on the account server.
    std::expected<T, ProviderError> fetched = co_await fetch();
    // Kept only when the source issued for one live session throughout the request.
    const std::optional<std::string> after = source.issuing_session();
    if (fetched && after && after == before) {
        std::lock_guard lock(mutex_);
        kept.of(stream) = Kept<T>{*fetched, clock.now(), *after};
    }
    co_return fetched;
}

asio::awaitable<std::expected<WsCredentials, ProviderError>> ManagedReuse::ws(ManagedCredentials& source,
                                                                              Channel stream, rt::RuntimeClock& clock,
                                                                              bool fresh) {
    co_return co_await reuse_or_fetch(ws_, source, stream, clock, fresh, [&] { return source.ws_credentials(stream); });
}

asio::awaitable<std::expected<AoqConnectRequest, ProviderError>> ManagedReuse::aoq(ManagedCredentials& source,
                                                                                   Channel stream,
                                                                                   rt::RuntimeClock& clock,
                                                                                   bool fresh) {
    co_return co_await reuse_or_fetch(aoq_, source, stream, clock, fresh, [&] { return source.aoq_credentials(stream); });
}

}  // namespace qx::providers::qwen

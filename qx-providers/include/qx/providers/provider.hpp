#pragma once

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qx/model/language.hpp"
#include "qx/model/provider_kind.hpp"
#include "qx/providers/provider_capabilities.hpp"
#include "qx/providers/provider_error.hpp"
#include "qx/providers/provider_session.hpp"
#include "qx/providers/provider_session_config.hpp"

namespace qx::providers {

// A realtime speech-translation provider. Implementations are immutable after
// construction and shared by reference count between the session build and the
// stream tasks; every member may be called from any thread. The engine never sees a
// provider's wire protocol: it pushes audio and control items and reads events on the
// three queues of the ProviderSession that `connect` returns.
class Provider {
public:
    virtual ~Provider() = default;
    Provider() = default;
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;

    // One line naming the implementation and its settings; never a secret.
    [[nodiscard]] virtual std::string debug() const = 0;

    [[nodiscard]] virtual ProviderKind kind() const = 0;

    [[nodiscard]] virtual ProviderCapabilities capabilities() const = 0;

    // Whether the provider serves this pair; `source` may be Language::Auto.
    [[nodiscard]] virtual bool supports_languages(Language source, Language target) const = 0;

    // Whether its sessions connect with credentials the account server issues (asked
    // anew on every connect) rather than with a key of the user's own.
    [[nodiscard]] virtual bool managed_credentials() const { return false; }

    // Opens one provider session. The session is usable as soon as it is returned; its
    // first event is normally Opened. The caller holds the provider (by shared
    // reference) while it waits and bounds the wait; an implementation whose session
    // tasks outlive the call keeps itself alive with shared_from_this.
    virtual boost::asio::awaitable<std::expected<ProviderSession, ProviderError>> connect(
        ProviderSessionConfig config) const = 0;
};

}  // namespace qx::providers

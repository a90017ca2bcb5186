#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qx/model/provider_kind.hpp"
#include "qx/providers/provider_credentials.hpp"

namespace qx::providers {

// Where a provider's complete credentials come from.
enum class CredentialSource : std::uint8_t { Account = 0, Env = 1, Keychain = 2 };

// "account", "env" or "keychain".
[[nodiscard]] std::string_view credential_source_word(CredentialSource source) noexcept;

// How the engine reads and saves provider credentials. The shell implements it (the
// environment first, then the keychain; in account-managed mode it answers for the
// account). One instance is shared for the engine's lifetime and may be called from
// any thread.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // That provider's credentials (possibly empty).
    [[nodiscard]] virtual ProviderCredentials credentials(ProviderKind kind) const = 0;

    // Where that provider's credentials come from; none without a complete set.
    [[nodiscard]] virtual std::optional<CredentialSource> credential_source(ProviderKind kind) const = 0;

    // Stores one field; a refusal is an error text.
    virtual std::expected<void, std::string> save_credential(ProviderKind kind, std::string_view field,
                                                             std::string_view value) = 0;
};

}  // namespace qx::providers

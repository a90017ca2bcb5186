#pragma once

// The shell's provider credential store, in one of two modes fixed at construction:
//
//   account-brokered (`managed`): the signed-in account brokers the Qwen service's
//     credentials. "qwen" answers {managed: "1"} with the source "account", every other
//     provider nothing; no environment variable or keychain item is read and every save
//     is refused with "provider keys are managed by your account".
//   local: each provider field comes from its environment variable, else from the
//     keychain item (service "io.orvandelle.desktop", account "<provider>.<field>").
//     Saves go to the keychain only; the environment always wins on the next read.
//
// Values are trimmed of Unicode White_Space; a value empty after trimming is absent.
// Keychain reads are cached per (provider, field) for the life of the store, absences
// and failed reads included, so an item changed outside the application is seen on the
// next start; a save replaces the cached entry.
//
//     auto creds = std::make_shared<AppCredentials>(/*managed=*/false,
//                                                   std::make_shared<keychain::SecretServiceKeyStore>());
//     creds->credentials(ProviderKind::OpenAi);        // {apiKey: ..., baseUrl: ...}
//     creds->credential_source(ProviderKind::OpenAi);  // Env, Keychain or none
//
// Safe to call from any thread; the cache lock is never held across a keychain call.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "qx/keychain/key_store.hpp"

#include "qx/model/provider_kind.hpp"
#include "qx/providers/credential_store.hpp"
#include "qx/secret.hpp"

namespace qx::keychain {
class KeyStore;
}

namespace qx::desktop {

// The keychain service of every item the application stores (its bundle identifier).
inline constexpr std::string_view kKeychainService = keychain::kAppService;

// One provider field and the environment variable that supplies it.
struct CredentialField {
    ProviderKind kind;
    std::string_view field;
    std::string_view env_var;
};

// Every provider field in the order the store walks them; "mock" has none.
[[nodiscard]] std::span<const CredentialField> credential_fields();

class AppCredentials final : public providers::CredentialStore {
public:
    // Reads one environment variable; none when it is not set.
    using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;

    // `keychain` must not be null (it is not used in the account-brokered mode). `env`
    // defaults to the process environment.
    AppCredentials(bool managed, std::shared_ptr<keychain::KeyStore> keychain, EnvReader env = {});

    [[nodiscard]] bool managed() const { return managed_; }

    // The provider's credentials: the environment's values, completed from the keychain.
    [[nodiscard]] providers::ProviderCredentials credentials(ProviderKind kind) const override;

    // "account" (brokered qwen), "env" when the environment alone completes the
    // provider, "keychain" when it needs at least one keychain value; none otherwise.
    [[nodiscard]] std::optional<providers::CredentialSource> credential_source(ProviderKind kind) const override;

    // Stores the trimmed value in the keychain, or deletes the item when it is blank.
    std::expected<void, std::string> save_credential(ProviderKind kind, std::string_view field,
                                                     std::string_view value) override;

    // The provider's fields that the environment supplies (non-blank, valid UTF-8).
    [[nodiscard]] providers::ProviderCredentials env_credentials(ProviderKind kind) const;

private:
    using CacheKey = std::pair<ProviderKind, std::string>;

    // The keychain value of one field, read at most once and then cached; none when
    // absent or unreadable.
    [[nodiscard]] std::optional<Secret> keychain_value(const CredentialField& row) const;
    // Records a saved or cleared value, replacing what was known.
    void remember(const CredentialField& row, std::optional<Secret> value);

    const bool managed_;
    const std::shared_ptr<keychain::KeyStore> keychain_;
    const EnvReader env_;
    // Serialises saves (keychain write and cache update as one); never taken by readers.
    std::mutex save_mutex_;
    mutable std::mutex cache_mutex_;
    // Last known keychain value per (provider, field); an entry without a value was
    // looked up and nothing usable was found.
    mutable std::map<CacheKey, std::optional<Secret>> cache_;  // guarded by cache_mutex_
};

}  // namespace qx::desktop

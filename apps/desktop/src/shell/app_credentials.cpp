/*
 * Resolves a provider's credential fields from environment variables first and the keychain
 * second, and saves or clears them in the keychain. One table ties each field to its variable, and
 * the keychain account name is built from the same row. What the keychain answered, absence
 * included, is kept in a cache that lookups and saves share. In managed mode neither source is
 * consulted and saves are refused.
 */
#include "qx/desktop/shell/app_credentials.hpp"

#include <array>
#include <cstdlib>

#include <fmt/core.h>

#include "qx/keychain/key_store.hpp"
#include "qx/log.hpp"
#include "qx/providers/provider_factory.hpp"
#include "qx/unicode.hpp"

namespace qx::desktop {
namespace {

constexpr std::string_view kLogTarget = "qx_desktop_lib::credentials";
constexpr std::string_view kManagedRefusal = "provider keys are managed by your account";

// The field word is both the key in the credentials map and part of the keychain account name, so
// renaming one cuts off values already stored under the old name.
constexpr std::array<CredentialField, 10> kFields{{
    {ProviderKind::OpenAi, "apiKey", "OPENAI_API_KEY"},
    {ProviderKind::OpenAi, "baseUrl", "OPENAI_BASE_URL"},
    {ProviderKind::Gemini, "apiKey", "GEMINI_API_KEY"},
    {ProviderKind::Qwen, "apiKey", "DASHSCOPE_API_KEY"},
    {ProviderKind::Qwen, "region", "DASHSCOPE_REGION"},
    {ProviderKind::Qwen, "workspaceId", "DASHSCOPE_WORKSPACE_ID"},
    {ProviderKind::Qwen, "transport", "DASHSCOPE_TRANSPORT"},
    {ProviderKind::Seed, "apiKey", "VOLC_API_KEY"},
    {ProviderKind::Seed, "appId", "VOLC_APP_ID"},
    {ProviderKind::Seed, "accessToken", "VOLC_ACCESS_TOKEN"},
}};

// The name is copied into a string because getenv needs a terminating zero. A variable that is set
// but empty comes back as an empty string, which usable() later treats as absent.
std::optional<std::string> process_env(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::string keychain_account(const CredentialField& row) {
    return fmt::format("{}.{}", provider_kind_word(row.kind), row.field);
}

// The trimmed text when it is valid UTF-8 and not blank.
std::optional<std::string> usable(std::string_view text) {
    if (!unicode::is_well_formed(text)) return std::nullopt;
    std::string_view trimmed = unicode::trim(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

std::span<const CredentialField> credential_fields() { return kFields; }

// An empty reader falls back to the process environment, so env_ can be called without a check.
AppCredentials::AppCredentials(bool managed, std::shared_ptr<keychain::KeyStore> keychain, EnvReader env)
    : managed_(managed), keychain_(std::move(keychain)), env_(env ? std::move(env) : EnvReader(process_env)) {}

providers::ProviderCredentials AppCredentials::env_credentials(ProviderKind kind) const {
    providers::ProviderCredentials map;
    for (const CredentialField& row : kFields) {
        if (row.kind != kind) continue;
        auto raw = env_(row.env_var);
        if (!raw) continue;
        // A blank or malformed variable is left out of the map, which lets credentials() still
        // fill that field from the keychain.
        if (auto value = usable(*raw)) map.set(std::string(row.field), std::move(*value));
    }
    return map;
}

providers::ProviderCredentials AppCredentials::credentials(ProviderKind kind) const {
    if (managed_) {
        providers::ProviderCredentials map;
        // Only Qwen gets a marker in managed mode; the other kinds get an empty map.
        if (kind == ProviderKind::Qwen) map.set("managed", "1");
        return map;
    }
    providers::ProviderCredentials map = env_credentials(kind);
    for (const CredentialField& row : kFields) {
        if (row.kind != kind || map.contains(row.field)) continue;  // the environment wins
        auto secret = keychain_value(row);
        if (!secret) continue;
        if (auto value = usable(secret->expose())) map.set(std::string(row.field), std::move(*value));
    }
    return map;
}

std::optional<providers::CredentialSource> AppCredentials::credential_source(ProviderKind kind) const {
    if (managed_) {
        if (kind == ProviderKind::Qwen) return providers::CredentialSource::Account;
        return std::nullopt;
    }
    // The environment counts as the source only when it is sufficient by itself. If one required
    // field comes from a variable and another from the keychain, the first test fails and the
    // answer is Keychain.
    if (providers::has_credentials(kind, env_credentials(kind))) return providers::CredentialSource::Env;
    if (providers::has_credentials(kind, credentials(kind))) return providers::CredentialSource::Keychain;
    return std::nullopt;
}

std::expected<void, std::string> AppCredentials::save_credential(ProviderKind kind, std::string_view field,
                                                                  std::string_view value) {
    if (managed_) return std::unexpected(std::string(kManagedRefusal));
    const CredentialField* row = nullptr;
    for (const CredentialField& candidate : kFields) {
        if (candidate.kind == kind && candidate.field == field) row = &candidate;
    }
    // Refusing an unknown pair here means that only accounts derived from the table are ever
    // written or removed.
    if (row == nullptr) {
        return std::unexpected(fmt::format("unknown credential field {} for {}", field, provider_kind_word(kind)));
    }
    const std::string account = keychain_account(*row);
    const std::string_view trimmed = unicode::trim(value);
    // One save at a time, so that the cache ends with the value the keychain ends with.
    std::lock_guard save_lock(save_mutex_);

    if (!trimmed.empty()) {
        Secret secret{std::string(trimmed)};
        if (auto written = keychain_->write(kKeychainService, account, secret); !written) {
            log::warn(kLogTarget, "keychain write failed",
                      {{"account", account}, {"error", log::Display{written.error().message}}});
            return std::unexpected(written.error().message);
        }
        // The cache changes only after the keychain accepted the value, so a failed write leaves
        // later lookups with what they had before.
        remember(*row, std::move(secret));
        return {};
    }
    // A blank value clears the field; a failed delete still leaves it absent for this run.
    if (auto removed = keychain_->remove(kKeychainService, account); !removed) {
        log::warn(kLogTarget, "keychain delete failed",
                  {{"account", account}, {"error", log::Display{removed.error().message}}});
    }
    remember(*row, std::nullopt);
    return {};
}

// Answers from the cache when it holds an entry, even an empty one that records absence. The
// keychain is read with cache_mutex_ released, so a slow read does not hold up other lookups. A
// failed read is cached as absent too, and is not tried again until a save replaces the entry.
std::optional<Secret> AppCredentials::keychain_value(const CredentialField& row) const {
    {
        std::lock_guard lock(cache_mutex_);
        auto it = cache_.find(CacheKey(row.kind, std::string(row.field)));
        if (it != cache_.end()) return it->second;
    }
    const std::string account = keychain_account(row);
    std::optional<Secret> found;
    if (auto read = keychain_->read(kKeychainService, account); read) {
        found = std::move(*read);
    } else {
        log::warn(kLogTarget, "keychain read failed",
                  {{"account", account}, {"error", log::Display{read.error().message}}});
    }
    // A save that finished while we were reading holds the newer value: keep it. Two
    // first reads racing each other read the same item, so either insert will do.
    std::lock_guard lock(cache_mutex_);
    // try_emplace leaves an existing entry alone and returns it, so the caller gets the saved
    // value and not the older one just read.
    return cache_.try_emplace(CacheKey(row.kind, std::string(row.field)), std::move(found)).first->second;
}

// Overwrites whatever is cached, unlike the insert in keychain_value(), because a save is newer
// than any earlier read.
void AppCredentials::remember(const CredentialField& row, std::optional<Secret> value) {
    std::lock_guard lock(cache_mutex_);
    cache_.insert_or_assign(CacheKey(row.kind, std::string(row.field)), std::move(value));
}

}  // namespace qx::desktop

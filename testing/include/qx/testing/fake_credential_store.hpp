#pragma once

// A CredentialStore for tests: credentials and sources set per provider kind, saves
// recorded (and written into the credentials), optionally refused with a given text.
//
//     auto creds = std::make_shared<qx::testing::FakeCredentialStore>();
//     creds->set(qx::ProviderKind::OpenAi, {{"apiKey", "sk-test"}}, qx::providers::CredentialSource::Env);

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qx/providers/credential_store.hpp"

namespace qx::testing {

class FakeCredentialStore final : public providers::CredentialStore {
public:
    struct Saved {
        ProviderKind kind;
        std::string field;
        std::string value;
        friend bool operator==(const Saved&, const Saved&) = default;
    };

    // Sets a kind's credentials and the source it reports.
    void set(ProviderKind kind, providers::ProviderCredentials::Map fields,
             std::optional<providers::CredentialSource> source) {
        std::lock_guard lock(mutex_);
        creds_[kind] = providers::ProviderCredentials(std::move(fields));
        sources_[kind] = source;
    }

    // Makes every later save fail with `message` (none: saves succeed again).
    void refuse_saves(std::optional<std::string> message) {
        std::lock_guard lock(mutex_);
        refusal_ = std::move(message);
    }

    // The saves that succeeded, in order.
    [[nodiscard]] std::vector<Saved> saved() const {
        std::lock_guard lock(mutex_);
        return saved_;
    }

    [[nodiscard]] providers::ProviderCredentials credentials(ProviderKind kind) const override {
        std::lock_guard lock(mutex_);
        auto it = creds_.find(kind);
        return it == creds_.end() ? providers::ProviderCredentials{} : it->second;
    }

    [[nodiscard]] std::optional<providers::CredentialSource> credential_source(ProviderKind kind) const override {
        std::lock_guard lock(mutex_);
        auto it = sources_.find(kind);
        return it == sources_.end() ? std::nullopt : it->second;
    }

    std::expected<void, std::string> save_credential(ProviderKind kind, std::string_view field,
                                                     std::string_view value) override {
        std::lock_guard lock(mutex_);
        if (refusal_) return std::unexpected(*refusal_);
        creds_[kind].set(std::string(field), std::string(value));
        saved_.push_back(Saved{kind, std::string(field), std::string(value)});
        return {};
    }

private:
    mutable std::mutex mutex_;
    std::map<ProviderKind, providers::ProviderCredentials> creds_;                 // guarded by mutex_
    std::map<ProviderKind, std::optional<providers::CredentialSource>> sources_;  // guarded by mutex_
    std::optional<std::string> refusal_;                                           // guarded by mutex_
    std::vector<Saved> saved_;                                                     // guarded by mutex_
};

}  // namespace qx::testing

/*
 * Holds the credentials, network settings and address of the service and answers what it can
 * translate. build() settles the address once, and connect() passes the shared provider to
 * open_seed_session for each session. The language rule in serves() is used both for the public
 * query and when a request is planned, so the two agree.
 */
#include "qx/providers/seed/seed_provider.hpp"

#include <fmt/format.h>

#include "provider_text.hpp"
#include "qx/providers/seed/seed_open.hpp"
#include "qx/providers/seed/seed_session.hpp"

namespace qx::providers::seed {

std::expected<std::shared_ptr<SeedProvider>, ProviderError> SeedProvider::build(ProviderCredentials credentials,
                                                                                NetConfig net) {
    std::string url;
    if (auto base = credentials.get("baseUrl")) {
        // A configured address is checked before it is stored, so a bad one fails here rather than
        // at connect.
        if (auto checked = detail::check_ws_base_url(*base, "seed"); !checked) return std::unexpected(checked.error());
        url = std::string(*base);
    } else {
        url = fmt::format("wss://{}{}", kDefaultHost, kTranslatePath);
    }
    // Shared ownership is required: connect() calls shared_from_this().
    return std::make_shared<SeedProvider>(std::move(credentials), std::move(net), std::move(url));
}

std::string SeedProvider::debug() const {
    return fmt::format("SeedProvider {{ credentials: {}, net: {}, url: {} }}", credentials_.debug(), net_.debug(),
                       detail::debug_quoted(redact_url_password(url_)));
}

ProviderCapabilities SeedProvider::capabilities() const {
    // The sample rates must agree with the audio formats that open_seed_session requests.
    return ProviderCapabilities{
        .session_lifetime = std::nullopt,
        .input_sample_rate = 16000,
        .output_sample_rate = 24000,
        .translated_speech = true,
        .continuous_audio = true,
        .glossary_limit = kMaxCorpusEntries,
        .further_features = {true, true, false},
    };
}

bool SeedProvider::supports_languages(Language source, Language target) const { return serves(source, target); }

bool SeedProvider::serves(Language source, Language target) {
    // Cantonese is accepted as a source only.
    if (target == Language::Yue || !has_code(target)) return false;
    const auto zh_or_en = [](Language l) { return l == Language::Zh || l == Language::En; };
    if (source == Language::Auto) return zh_or_en(target);
    // One side must be Chinese or English: Fr to Zh passes, Fr to De and Zh to Zh do not.
    return source != target && (zh_or_en(source) || zh_or_en(target));
}

boost::asio::awaitable<std::expected<ProviderSession, ProviderError>> SeedProvider::connect(
    ProviderSessionConfig config) const {
    // Unstarted until awaited; the session keeps the provider alive while it opens.
    return open_seed_session(shared_from_this(), std::move(config));
}

}  // namespace qx::providers::seed

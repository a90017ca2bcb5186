/*
 * Builds the Qwen provider from credentials and answers what it can do before a session exists:
 * its languages, its limits and its debug text. build() rejects a bad endpoint or transport
 * setting, so a provider that exists has both resolved. connect() leaves the actual opening to
 * start_qwen_session. The TransportState made in build() belongs to the provider, so what one
 * session learns about a transport is seen by the next.
 */
#include "qx/providers/qwen/qwen_provider.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "qx/providers/qwen/qwen_session_start.hpp"

namespace qx::providers::qwen {
namespace {

// Together the two tables hold every language once.
constexpr bool tables_cover_every_language() {
    // A language missing from both tables, or listed twice, leaves a count other than 1 and stops
    // the build at the static_assert.
    std::array<int, kLanguageCount> seen{};
    for (auto l : kQwenSpeechTargets) ++seen[static_cast<std::size_t>(l)];
    for (auto l : kQwenTextTargets) ++seen[static_cast<std::size_t>(l)];
    return std::ranges::all_of(seen, [](int n) { return n == 1; });
}
static_assert(tables_cover_every_language());

}  // namespace

bool is_qwen_speech_target(Language lang) noexcept {
    return std::ranges::find(kQwenSpeechTargets, lang) != kQwenSpeechTargets.end();
}

bool is_qwen_language(Language lang) noexcept {
    return is_qwen_speech_target(lang) || std::ranges::find(kQwenTextTargets, lang) != kQwenTextTargets.end();
}

std::expected<std::shared_ptr<QwenProvider>, ProviderError> QwenProvider::build(ProviderCredentials credentials,
                                                                                NetConfig net) {
    auto endpoint = endpoint_from_credentials(credentials);
    if (!endpoint) return std::unexpected(endpoint.error());
    auto transport = transport_from_credentials(credentials);
    if (!transport) return std::unexpected(transport.error());
    // The credentials are moved only here, after the endpoint and the transport have been read
    // from them.
    return std::make_shared<QwenProvider>(std::move(credentials), std::move(net), std::move(*endpoint), *transport,
                                          std::make_shared<TransportState>());
}

std::string QwenProvider::debug() const {
    return fmt::format("QwenProvider {{ credentials: {}, net: {}, endpoint: {}, transport: {}, state: {} }}",
                       credentials_.debug(), net_.debug(), endpoint_.debug(), qwen_transport_name(transport_),
                       state_->debug());
}

ProviderCapabilities QwenProvider::capabilities() const {
    // Dedicated workspaces and account-brokered credentials allow hour-long sessions.
    const bool long_sessions = endpoint_.dedicated || managed_credentials();
    return ProviderCapabilities{
        .session_lifetime = std::chrono::seconds(long_sessions ? 3600 : 600),
        .input_sample_rate = 16000,
        .output_sample_rate = 24000,
        .translated_speech = true,
        .continuous_audio = true,
        .glossary_limit = kMaxCorpusEntries,
        .further_features = {true, true, true},
    };
}

bool QwenProvider::supports_languages(Language source, Language target) const {
    if (!is_qwen_language(target)) return false;
    if (source == Language::Auto) return true;
    // A source equal to the target is refused, but Auto was accepted above. prepare_qwen_session
    // repeats this rule, so change both together.
    if (source == target) return false;
    return is_qwen_language(source);
}

boost::asio::awaitable<std::expected<ProviderSession, ProviderError>> QwenProvider::connect(
    ProviderSessionConfig config) const {
    // Unstarted until awaited; the session keeps the provider alive while it opens.
    return start_qwen_session(shared_from_this(), std::move(config));
}

}  // namespace qx::providers::qwen

/*
 * Describes the Gemini service to the rest of the program: its fixed audio capabilities, the
 * language pairs it takes, and connect(), which hands the provider itself and the moved config to
 * connect_gemini_session.
 */
#include "qx/providers/gemini/gemini_provider.hpp"

#include <fmt/format.h>

#include "qx/providers/gemini/gemini_connect.hpp"

namespace qx::providers::gemini {

std::string GeminiProvider::debug() const {
    return fmt::format("GeminiProvider {{ credentials: {}, net: {} }}", credentials_.debug(), net_.debug());
}

ProviderCapabilities GeminiProvider::capabilities() const {
    return ProviderCapabilities{
        .session_lifetime = std::nullopt,
        .input_sample_rate = 16000,
        .output_sample_rate = 24000,
        .translated_speech = true,
        .continuous_audio = false,
        .resumes_lost_connections = true,
    };
}

bool GeminiProvider::supports_languages(Language source, Language target) const {
    // The target is checked first, so Auto is refused too when the target is Yue or has no code.
    // Auto to En passes, En to En does not.
    if (target == Language::Yue || !has_code(target)) return false;
    if (source == Language::Auto) return true;
    return source != Language::Yue && source != target;
}

boost::asio::awaitable<std::expected<ProviderSession, ProviderError>> GeminiProvider::connect(
    ProviderSessionConfig config) const {
    co_return co_await connect_gemini_session(shared_from_this(), std::move(config));
}

}  // namespace qx::providers::gemini

#include "qx/providers/openai/openai_provider.hpp"

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "qx/providers/openai/openai_connect.hpp"

namespace qx::providers::openai {
namespace {

// The targets the service translates into, as bits of their Language values:
// zh en ja ko es fr de pt ru (0-8), vi (10), id (12), it (14), hi (16).
constexpr std::uint32_t kTargetMask = 0x155FF;

}  // namespace

std::string OpenAiProvider::debug() const {
    return fmt::format("OpenAiProvider {{ credentials: {}, net: {} }}", credentials_.debug(), net_.debug());
}

ProviderCapabilities OpenAiProvider::capabilities() const {
    return ProviderCapabilities{
        .session_lifetime = std::chrono::seconds(3600),
        .input_sample_rate = 24000,
        .output_sample_rate = 24000,
        .translated_speech = true,
        .continuous_audio = true,
    };
}

bool OpenAiProvider::supports_languages(Language source, Language target) const {
    const auto t = static_cast<std::uint32_t>(target);
    if (t >= 17 || ((kTargetMask >> t) & 1U) == 0) return false;
    if (source == Language::Auto) return true;
    return source != Language::Yue && source != target;
}

boost::asio::awaitable<std::expected<ProviderSession, ProviderError>> OpenAiProvider::connect(
    ProviderSessionConfig config) const {
    co_return co_await connect_openai_session(shared_from_this(), std::move(config));
}

}  // namespace qx::providers::openai

#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qx {

// The realtime translation providers. The numeric value is what the credential store
// takes and what a provider status reports (where 255 means "no provider").
enum class ProviderKind : std::uint8_t { OpenAi = 0, Gemini = 1, Qwen = 2, Seed = 3, Mock = 4 };

// "openai", "gemini", "qwen", "seed" or "mock".
[[nodiscard]] constexpr std::string_view provider_kind_word(ProviderKind k) noexcept {
    switch (k) {
        case ProviderKind::OpenAi: return "openai";
        case ProviderKind::Gemini: return "gemini";
        case ProviderKind::Qwen: return "qwen";
        case ProviderKind::Seed: return "seed";
        case ProviderKind::Mock: return "mock";
    }
    return "unknown";
}

// Parses one of the five words exactly; any other text gives none.
[[nodiscard]] constexpr std::optional<ProviderKind> parse_provider_kind(std::string_view word) noexcept {
    for (auto k : {ProviderKind::OpenAi, ProviderKind::Gemini, ProviderKind::Qwen, ProviderKind::Seed,
                   ProviderKind::Mock}) {
        if (provider_kind_word(k) == word) return k;
    }
    return std::nullopt;
}

}  // namespace qx

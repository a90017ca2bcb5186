/*
 * Turns one audio delta from the service into the provider events the session delivers. The format
 * check runs first and warns through a flag the caller keeps, then the base64 text is decoded and
 * its bytes become an audio event. The shared decoder only accepts or refuses here; on a refusal
 * the text is scanned again to word the reason. Bad input ends up as a warning event, not as an
 * error.
 */
#include "qx/providers/openai/output_audio.hpp"

#include <fmt/format.h>

#include "qx/base64.hpp"

namespace qx::providers::openai {
namespace {

// Optional values as "Some(...)" / "None"; texts inside double quotes.
std::string optional_text(const std::optional<std::string>& v) {
    return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

std::string optional_number(const std::optional<std::uint32_t>& v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Why the shared canonical decoder refused the text.
std::string base64_fault(std::string_view text) {
    if (text.size() % 4 != 0) return fmt::format("invalid length {}", text.size());
    // At most two trailing '=' count as padding, so "A===" is reported as invalid padding at
    // offset 1.
    std::size_t data_end = text.size();
    while (data_end > 0 && text.size() - data_end < 2 && text[data_end - 1] == '=') --data_end;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '=') {
            if (i < data_end) return fmt::format("invalid padding at offset {}", i);
            continue;
        }
        if (base64_value(c) < 0) {
            return fmt::format("invalid byte {:#04x} at offset {}", static_cast<unsigned char>(c), i);
        }
    }
    const std::size_t padding = text.size() - data_end;
    if (padding > 0 && data_end > 0) {
        // One '=' leaves 2 unused bits in the last symbol, two leave 4, and canonical text has
        // them zero. In "QR==" the 'R' is 17, and 17 & 15 is 1, so it is refused at offset 1.
        const int unused_bits = padding == 1 ? 2 : 4;
        const int last = base64_value(text[data_end - 1]);
        if ((last & ((1 << unused_bits) - 1)) != 0) {
            return fmt::format("invalid last symbol '{}' at offset {}", text[data_end - 1], data_end - 1);
        }
    }
    return "invalid base64";
}

}  // namespace

bool output_audio_format_matches(const ServerEvent::OutputAudioDelta& delta) {
    // A field the service left out counts as matching.
    if (delta.sample_rate && *delta.sample_rate != kOutputSampleRate) return false;
    if (delta.channels && *delta.channels != kOutputChannels) return false;
    if (delta.format && *delta.format != kOutputFormat) return false;
    return true;
}

std::string output_audio_format_warning(const ServerEvent::OutputAudioDelta& delta) {
    return fmt::format("openai audio format {} {} Hz x{}, expected {} {} Hz mono", optional_text(delta.format),
                       optional_number(delta.sample_rate), optional_number(delta.channels), kOutputFormat,
                       kOutputSampleRate);
}

std::expected<std::vector<std::uint8_t>, std::string> decode_output_audio(std::string_view base64) {
    auto bytes = qx::base64::decode(base64);
    if (!bytes) return std::unexpected(base64_fault(base64));
    return std::move(*bytes);
}

std::vector<ProviderEvent> apply_output_audio_rules(const ServerEvent::OutputAudioDelta& delta,
                                                    bool& audio_format_warned, bool speech_output,
                                                    const std::optional<std::string>& item_id) {
    std::vector<ProviderEvent> events;
    if (!audio_format_warned && !output_audio_format_matches(delta)) {
        // Set through the reference, so later deltas with the same flag do not warn again.
        // Mismatched audio is still passed on, unconverted.
        audio_format_warned = true;
        events.emplace_back(ProviderEvent::Warning{output_audio_format_warning(delta)});
    }
    // Comes after the format check, so a mismatch is reported even when speech is not wanted.
    if (!speech_output) return events;
    auto pcm = decode_output_audio(delta.delta);
    if (!pcm) {
        events.emplace_back(ProviderEvent::Warning{fmt::format("openai audio delta is not valid base64: {}", pcm.error())});
    } else if (!pcm->empty()) {
        events.emplace_back(ProviderEvent::Audio{item_id, std::move(*pcm)});
    }
    return events;
}

}  // namespace qx::providers::openai

#pragma once

// Turns the engine's 16 kHz 16-bit mono PCM into an Ogg Opus stream (RFC 7845) cut
// into pages, the form in which the Qwen service takes the speaker's audio.
//
// One encoder per provider session. The first call yields the OpusHead and OpusTags
// pages; every whole 20 ms frame (320 samples) becomes one Opus packet numbered in
// 48 kHz granule units, and the packets of one call share a page. The stream is never
// ended with an end-of-stream page: the next session starts a new stream.
//
//   auto enc = OggOpusEncoder::create(random_serial);
//   auto pages = enc->encode(pcm_bytes);   // send each page base64-encoded

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qx::providers::qwen {

// A libopus failure: "opus {operation}: {description}".
struct OggOpusError {
    std::string message;
};

class OggOpusEncoder {
public:
    using Page = std::vector<std::uint8_t>;

    // Creates the encoder (16000 Hz, mono, voice application, 24000 bit/s) for a
    // stream with the given Ogg serial number. Fails when libopus refuses the
    // settings or its look-ahead gives a pre-skip that does not fit 16 bits.
    [[nodiscard]] static std::expected<OggOpusEncoder, OggOpusError> create(std::uint32_t serial);

    OggOpusEncoder(OggOpusEncoder&&) noexcept;
    OggOpusEncoder& operator=(OggOpusEncoder&&) noexcept;
    ~OggOpusEncoder();

    // Adds little-endian 16-bit PCM bytes (any length, odd or empty) and returns the
    // pages completed by this call, in stream order. On a libopus error nothing of
    // this call is returned and the unencoded samples stay buffered.
    [[nodiscard]] std::expected<std::vector<Page>, OggOpusError> encode(
        std::span<const std::uint8_t> pcm);

    // The pre-skip written into OpusHead, in 48 kHz samples.
    [[nodiscard]] std::uint16_t pre_skip() const;

    // The 48 kHz granule position of the last packet written.
    [[nodiscard]] std::uint64_t granule_position() const;

private:
    struct State;
    explicit OggOpusEncoder(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The description "opus {operation}: {libopus text}" of a libopus error code (codes
// outside -7..-1 read as the codec's "unknown error").
[[nodiscard]] OggOpusError opus_error(const char* operation, int code);
// A failure while setting the encoder up: "opus {stage}: {call}: {libopus text}", the
// code read as in opus_error.
[[nodiscard]] OggOpusError opus_setup_error(std::string_view stage, std::string_view call, int code);
// The OpusHead pre-skip, in 48 kHz samples, for the encoder's look-ahead at 16 kHz (a
// negative one counts as 0); "opus lookahead out of range" beyond 16 bits.
[[nodiscard]] std::expected<std::uint16_t, OggOpusError> pre_skip_for_lookahead(std::int32_t lookahead);

}  // namespace qx::providers::qwen

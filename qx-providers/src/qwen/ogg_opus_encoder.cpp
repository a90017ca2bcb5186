#include "qx/providers/qwen/ogg_opus_encoder.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include <fmt/format.h>
#include <opus/opus.h>

namespace qx::providers::qwen {
namespace {

constexpr int kSampleRate = 16000;
constexpr int kBitrate = 24000;
constexpr std::uint8_t kChannels = 1;
constexpr std::size_t kFrameSamples = 320;  // 20 ms at 16 kHz
constexpr std::uint64_t kGranulePerFrame = 960;  // 20 ms at 48 kHz
constexpr std::size_t kMaxPacket = 1500;
constexpr std::size_t kMaxLacing = 255;

// CRC-32 of RFC 3533: polynomial 0x04c11db7, no reflection, initial value 0.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i << 24;
        for (int bit = 0; bit < 8; ++bit) {
            r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : (r << 1);
        }
        table[i] = r;
    }
    return table;
}
constexpr auto kCrcTable = make_crc_table();

std::uint32_t ogg_crc(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0;
    for (std::uint8_t b : bytes) {
        crc = (crc << 8) ^ kCrcTable[((crc >> 24) & 0xffu) ^ b];
    }
    return crc;
}

void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

void put_le_at(std::uint8_t* at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// The page writer of the one logical stream: collects packet segments into the open
// page and emits a page when a caller completes it or its lacing table is full.
class PageWriter {
public:
    explicit PageWriter(std::uint32_t serial) : serial_(serial) {}

    // Adds one packet; `flush` completes the open page after it.
    void write_packet(std::span<const std::uint8_t> packet, std::uint64_t granule, bool flush,
                      std::vector<OggOpusEncoder::Page>& out) {
        std::size_t offset = 0;
        // A packet is laced as full 255-byte segments and one final shorter one
        // (possibly empty), which marks where it ends.
        for (;;) {
            if (lacing_.size() == kMaxLacing) {
                emit(out);
                // The next page starts inside this packet only when part of it is
                // already out; a full table between packets starts a fresh one.
                continued_ = offset > 0;
            }
            const std::size_t take = std::min<std::size_t>(255, packet.size() - offset);
            lacing_.push_back(static_cast<std::uint8_t>(take));
            body_.insert(body_.end(), packet.begin() + static_cast<std::ptrdiff_t>(offset),
                         packet.begin() + static_cast<std::ptrdiff_t>(offset + take));
            offset += take;
            if (take < 255) {
                break;
            }
        }
        page_granule_ = granule;
        packet_completed_ = true;
        if (flush) {
            emit(out);
        }
    }

private:
    void emit(std::vector<OggOpusEncoder::Page>& out) {
        if (lacing_.empty()) {
            return;
        }
        OggOpusEncoder::Page page;
        page.reserve(27 + lacing_.size() + body_.size());
        page.insert(page.end(), {'O', 'g', 'g', 'S', 0});
        std::uint8_t flags = 0;
        if (continued_) {
            flags |= 0x01;
        }
        if (first_page_) {
            flags |= 0x02;
        }
        page.push_back(flags);
        // A page on which no packet ends carries the granule position -1.
        put_le(page, packet_completed_ ? page_granule_ : ~std::uint64_t{0}, 8);
        put_le(page, serial_, 4);
        put_le(page, sequence_, 4);
        put_le(page, 0, 4);  // checksum, filled below
        page.push_back(static_cast<std::uint8_t>(lacing_.size()));
        page.insert(page.end(), lacing_.begin(), lacing_.end());
        page.insert(page.end(), body_.begin(), body_.end());
        put_le_at(page.data() + 22, ogg_crc(page), 4);
        out.push_back(std::move(page));

        ++sequence_;
        first_page_ = false;
        continued_ = false;
        packet_completed_ = false;
        lacing_.clear();
        body_.clear();
    }

    std::uint32_t serial_;
    std::uint32_t sequence_ = 0;
    bool first_page_ = true;
    bool continued_ = false;         // the open page starts inside a packet
    bool packet_completed_ = false;  // a packet ends on the open page
    std::uint64_t page_granule_ = 0;
    std::vector<std::uint8_t> lacing_;
    std::vector<std::uint8_t> body_;
};

// libopus's text for a code; a code outside its range (-7..-1) reads as its "unknown"
// code, as does a failure that came with no code.
const char* opus_text(int code) {
    constexpr int kUnknown = -8;
    return opus_strerror(code >= OPUS_ALLOC_FAIL && code <= OPUS_BAD_ARG ? code : kUnknown);
}

}  // namespace

OggOpusError opus_error(const char* operation, int code) {
    return OggOpusError{fmt::format("opus {}: {}", operation, opus_text(code))};
}

OggOpusError opus_setup_error(std::string_view stage, std::string_view call, int code) {
    return OggOpusError{fmt::format("opus {}: {}: {}", stage, call, opus_text(code))};
}

std::expected<std::uint16_t, OggOpusError> pre_skip_for_lookahead(std::int32_t lookahead) {
    const std::int64_t pre_skip = static_cast<std::int64_t>(std::max<std::int32_t>(lookahead, 0)) * 3;
    if (pre_skip > 0xffff) return std::unexpected(OggOpusError{"opus lookahead out of range"});
    return static_cast<std::uint16_t>(pre_skip);
}

struct OggOpusEncoder::State {
    explicit State(std::uint32_t serial) : writer(serial) {}
    ~State() {
        if (encoder != nullptr) {
            opus_encoder_destroy(encoder);
        }
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    PageWriter writer;
    std::vector<std::int16_t> samples;  // not yet encoded; below one frame between calls
    OpusEncoder* encoder = nullptr;
    std::uint64_t granule = 0;
    bool odd_byte_pending = false;
    std::uint8_t odd_byte = 0;
    std::uint16_t pre_skip = 0;
    bool headers_sent = false;
    std::array<std::uint8_t, kMaxPacket> packet{};
};

std::expected<OggOpusEncoder, OggOpusError> OggOpusEncoder::create(std::uint32_t serial) {
    auto state = std::make_unique<State>(serial);
    int err = OPUS_OK;
    state->encoder = opus_encoder_create(kSampleRate, kChannels, OPUS_APPLICATION_VOIP, &err);
    if (err != OPUS_OK || state->encoder == nullptr) {
        if (state->encoder != nullptr) opus_encoder_destroy(state->encoder);
        state->encoder = nullptr;
        return std::unexpected(opus_setup_error("encoder", "opus_encoder_create", err));
    }
    if (int rc = opus_encoder_ctl(state->encoder, OPUS_SET_BITRATE(kBitrate)); rc != OPUS_OK) {
        return std::unexpected(opus_setup_error("bitrate", "opus_encoder_ctl(OPUS_SET_BITRATE_REQUEST)", rc));
    }
    opus_int32 lookahead = 0;
    if (int rc = opus_encoder_ctl(state->encoder, OPUS_GET_LOOKAHEAD(&lookahead)); rc != OPUS_OK) {
        return std::unexpected(opus_setup_error("lookahead", "opus_encoder_ctl(OPUS_GET_LOOKAHEAD_REQUEST)", rc));
    }
    // The encoder goes with `state` on every failure.
    auto pre_skip = pre_skip_for_lookahead(lookahead);
    if (!pre_skip) return std::unexpected(std::move(pre_skip.error()));
    state->pre_skip = *pre_skip;
    state->samples.reserve(2 * kFrameSamples);
    return OggOpusEncoder(std::move(state));
}

OggOpusEncoder::OggOpusEncoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
OggOpusEncoder::OggOpusEncoder(OggOpusEncoder&&) noexcept = default;
OggOpusEncoder& OggOpusEncoder::operator=(OggOpusEncoder&&) noexcept = default;
OggOpusEncoder::~OggOpusEncoder() = default;

std::uint16_t OggOpusEncoder::pre_skip() const { return state_->pre_skip; }
std::uint64_t OggOpusEncoder::granule_position() const { return state_->granule; }

std::expected<std::vector<OggOpusEncoder::Page>, OggOpusError> OggOpusEncoder::encode(
    std::span<const std::uint8_t> pcm) {
    State& s = *state_;
    std::vector<Page> pages;

    // The two header pages lead the stream, each packet on a page of its own.
    if (!s.headers_sent) {
        s.headers_sent = true;
        std::vector<std::uint8_t> head{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, kChannels};
        put_le(head, s.pre_skip, 2);
        put_le(head, static_cast<std::uint64_t>(kSampleRate), 4);
        put_le(head, 0, 2);  // output gain
        head.push_back(0);   // channel mapping family
        s.writer.write_packet(head, 0, true, pages);

        std::vector<std::uint8_t> tags{'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
        constexpr std::string_view vendor = "orvandelle";
        put_le(tags, vendor.size(), 4);
        tags.insert(tags.end(), vendor.begin(), vendor.end());
        put_le(tags, 0, 4);  // user comment count
        s.writer.write_packet(tags, 0, true, pages);
    }

    // Assemble little-endian samples, carrying an odd byte across calls.
    std::size_t i = 0;
    if (s.odd_byte_pending && !pcm.empty()) {
        s.samples.push_back(static_cast<std::int16_t>(s.odd_byte | (pcm[0] << 8)));
        s.odd_byte_pending = false;
        i = 1;
    }
    for (; i + 1 < pcm.size(); i += 2) {
        s.samples.push_back(static_cast<std::int16_t>(pcm[i] | (pcm[i + 1] << 8)));
    }
    if (i < pcm.size()) {
        s.odd_byte = pcm[i];
        s.odd_byte_pending = true;
    }

    const std::size_t frames = s.samples.size() / kFrameSamples;
    if (frames == 0) {
        return pages;
    }

    // Encode every whole frame first, so that a failure sends nothing of this call.
    std::vector<std::vector<std::uint8_t>> packets;
    packets.reserve(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        const opus_int32 n = opus_encode(s.encoder, s.samples.data() + f * kFrameSamples,
                                         static_cast<int>(kFrameSamples / kChannels),
                                         s.packet.data(), static_cast<opus_int32>(s.packet.size()));
        if (n < 0) {
            return std::unexpected(opus_error("encode", n));
        }
        packets.emplace_back(s.packet.begin(), s.packet.begin() + n);
    }
    s.samples.erase(s.samples.begin(),
                    s.samples.begin() + static_cast<std::ptrdiff_t>(frames * kFrameSamples));

    for (std::size_t p = 0; p < packets.size(); ++p) {
        s.granule += kGranulePerFrame;
        s.writer.write_packet(packets[p], s.granule, p + 1 == packets.size(), pages);
    }
    return pages;
}

}  // namespace qx::providers::qwen

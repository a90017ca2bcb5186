/*
 * Acts as the server side of a Qwen realtime WebSocket session and decodes the Ogg pages that
 * clients send as audio. serve() checks the upgrade, sends session.created, reads until a
 * session.update has been recorded, confirms it, runs the handshake steps and then stays in the
 * message loop. on_text() records and answers events in both reading phases. The test thread reads
 * the results under the state's mutex and controls scripted pauses through release().
 */
#include "qx/testing/fake_qwen_peer.hpp"

#include <array>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "qx/base64.hpp"
#include "qwen_session_events.hpp"
#include "ws_script_state.hpp"

namespace qx::testing {

namespace {

// Computes the Ogg page checksum: most significant bit first, initial value zero and no final XOR.
// The common reflected CRC-32 uses the same polynomial but gives other results.
std::uint32_t ogg_crc(const std::vector<std::uint8_t>& bytes) {
    // A static local is initialised once even when several connection threads get here together.
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t r = i << 24;
            // Pushes the byte through eight single-bit steps. For i = 1 the bit reaches the top
            // after seven shifts, and the eighth folds in the polynomial, so t[1] is 0x04c11db7.
            for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint8_t b = (i >= 22 && i < 26) ? 0 : bytes[i];  // the CRC field counts as zero
        crc = (crc << 8) ^ table[((crc >> 24) & 0xff) ^ b];
    }
    return crc;
}

template <class T>
T read_le(const std::vector<std::uint8_t>& b, std::size_t at) {
    // The caller must have checked that sizeof(T) bytes exist at `at`. The bytes 10 27 00 00 give
    // 0x2710, which is 10000.
    T v = 0;
    // The cast comes before the shift because a 64-bit field shifts by up to 56, too far for an
    // int.
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(b[at + i]) << (8 * i);
    return v;
}

}  // namespace

std::optional<OggPageSeen> decode_ogg_page(const std::vector<std::uint8_t>& b) {
    // 27 bytes is the fixed part of the header, so the reads up to b[26] are in range once this
    // passes.
    if (b.size() < 27 || b[0] != 'O' || b[1] != 'g' || b[2] != 'g' || b[3] != 'S' || b[4] != 0) return std::nullopt;
    OggPageSeen page;
    page.header_type = b[5];
    page.granule = read_le<std::uint64_t>(b, 6);
    page.serial = read_le<std::uint32_t>(b, 14);
    page.sequence = read_le<std::uint32_t>(b, 18);
    const std::uint32_t crc = read_le<std::uint32_t>(b, 22);
    const std::size_t nsegs = b[26];
    // The segment table must be complete before its lengths are summed.
    if (b.size() < 27 + nsegs) return std::nullopt;
    std::size_t body = 0;
    for (std::size_t i = 0; i < nsegs; ++i) body += b[27 + i];
    // The buffer has to hold exactly one page; a short body or trailing bytes reject it.
    if (b.size() != 27 + nsegs + body) return std::nullopt;
    // A wrong checksum does not reject the page; it is only reported, so a test can check it.
    page.crc_ok = ogg_crc(b) == crc;
    std::size_t at = 27 + nsegs;
    std::string packet;
    for (std::size_t i = 0; i < nsegs; ++i) {
        const std::size_t len = b[27 + i];
        packet.append(reinterpret_cast<const char*>(b.data() + at), len);
        at += len;
        // A length of 255 means the packet goes on in the next segment, and a shorter one ends it.
        // 600 bytes are laced as 255, 255, 90, and 510 bytes as 255, 255, 0. A packet still open
        // after the last segment is not listed.
        if (len < 255) page.packets.push_back(std::exchange(packet, {}));
    }
    return page;
}

class FakeQwenPeer::State : public detail::WsScriptState {
public:
    explicit State(Options o) : options(std::move(o)) {}

    const Options options;
    bool released = false;                        // guarded by mutex
    bool stopping = false;                        // guarded by mutex
    std::vector<OggPageSeen> pages;               // guarded by mutex
    std::size_t appends = 0;                      // guarded by mutex
    std::size_t finishes = 0;                     // guarded by mutex

private:
    void serve(WsPeer& peer) override;
    bool hold() override;
    // Handles one client text; `answer` (may be empty) answers its audio. Returns the
    // event's type.
    std::string on_text(WsPeer& peer, const std::string& text, const Options::AudioAnswerer& answer);
};

bool FakeQwenPeer::State::hold() {
    std::unique_lock lock(mutex);
    // Cleared on entry, so a release made before this hold began does not end it.
    released = false;
    cv.wait(lock, [&] { return released || stopping; });
    // False means the peer is being destroyed, as opposed to released by the test.
    return !stopping;
}

std::string FakeQwenPeer::State::on_text(WsPeer& peer, const std::string& text,
                                        const Options::AudioAnswerer& answer) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    const std::string type = j.is_object() && j.contains("type") && j["type"].is_string() ? j["type"].get<std::string>() : "";
    if (type == "input_audio_buffer.append") {
        // Stays empty if the audio is missing, is not base64 or is not a single Ogg page; all
        // three count as an append and go to `bad`.
        std::optional<OggPageSeen> page;
        if (j.contains("audio") && j["audio"].is_string()) {
            if (auto bytes = base64::decode(j["audio"].get<std::string>())) page = decode_ogg_page(*bytes);
        }
        // Replies go out before the append is counted, so a test that waits for the count knows
        // they were sent. The page is also still intact here, as it is moved from below.
        if (page && answer) {
            for (const auto& reply : answer(*page)) peer.send_text(reply);
        }
        change([&] {
            ++appends;
            if (!page) {
                bad.push_back(text);
            } else if (options.keep_pages) {
                pages.push_back(std::move(*page));
            }
        });
    } else if (type == "session.finish") {
        change([&] { ++finishes; });
        if (options.answer_finish) peer.send_text(R"({"type":"session.finished"})");
    } else if (type == "session.update") {
        change([&] { updates.push_back(text); });
    }
    return type;
}

void FakeQwenPeer::State::serve(WsPeer& peer) {
    if (!answer_upgrade(peer, options.refuse_status, options.refuse_body, options.token,
                        R"({"code":"InvalidApiKey","message":"Invalid API-key provided."})")) {
        return;
    }
    peer.send_text(detail::qwen_session_event("session.created", options.created_id));

    // The session description.
    std::string description;
    const bool described = read_messages(
        peer,
        [&](const WsPeerMessage& m) {
            if (m.kind != WsPeerMessage::Kind::text) return true;
            // The answerer is empty because the responder needs the description first; audio that
            // arrives this early is recorded but gets no reply.
            if (on_text(peer, m.data, {}) == "session.update") description = m.data;
            return locked([this] { return updates.empty(); });
        },
        false);
    if (!described) return;
    // Called once per connection, so an answerer can keep state of its own for that connection.
    const Options::AudioAnswerer answer =
        options.responder ? options.responder(peer.request(), description) : Options::AudioAnswerer{};
    // Messages that arrive in this mode are dropped without being recorded.
    if (options.silent_after_update) {
        // Keep reading (pings are answered) but never confirm.
        while (auto m = peer.read()) {
            if (m->kind == WsPeerMessage::Kind::close) return;
        }
        return;
    }
    peer.send_text(options.instead_of_updated ? *options.instead_of_updated
                                              : detail::qwen_session_event("session.updated", options.updated_id));
    if (!perform(peer, handshake(true))) return;

    // The session: each client message, then what the test queued meanwhile.
    read_messages(
        peer,
        [&](const WsPeerMessage& m) {
            if (m.kind == WsPeerMessage::Kind::text) on_text(peer, m.data, answer);
            return true;
        },
        true);
}

FakeQwenPeer::FakeQwenPeer(Options options)
    : BasicScriptedWsService(std::make_shared<State>(std::move(options))),
      state_(std::static_pointer_cast<State>(script_state())) {
    // Comes last, since a connection may enter serve() at once and needs the finished state.
    start(state_->options.tls);
}

FakeQwenPeer::~FakeQwenPeer() {
    // Ends every hold, so that the connections' threads can be joined.
    state_->change([this] { state_->stopping = true; });
}

std::string FakeQwenPeer::url() const { return server().url("/api-ws/v1/realtime"); }

void FakeQwenPeer::release() {
    state_->change([this] { state_->released = true; });
}

std::vector<OggPageSeen> FakeQwenPeer::pages() const {
    return state_->locked([this] { return state_->pages; });
}
std::size_t FakeQwenPeer::appends() const {
    return state_->locked([this] { return state_->appends; });
}
std::size_t FakeQwenPeer::finishes() const {
    return state_->locked([this] { return state_->finishes; });
}

}  // namespace qx::testing

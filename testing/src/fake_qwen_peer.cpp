#include "qx/testing/fake_qwen_peer.hpp"

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <nlohmann/json.hpp>

#include "qx/base64.hpp"

namespace qx::testing {

namespace {

std::uint32_t ogg_crc(const std::vector<std::uint8_t>& bytes) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t r = i << 24;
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
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(b[at + i]) << (8 * i);
    return v;
}

}  // namespace

std::optional<OggPageSeen> decode_ogg_page(const std::vector<std::uint8_t>& b) {
    if (b.size() < 27 || b[0] != 'O' || b[1] != 'g' || b[2] != 'g' || b[3] != 'S' || b[4] != 0) return std::nullopt;
    OggPageSeen page;
    page.header_type = b[5];
    page.granule = read_le<std::uint64_t>(b, 6);
    page.serial = read_le<std::uint32_t>(b, 14);
    page.sequence = read_le<std::uint32_t>(b, 18);
    const std::uint32_t crc = read_le<std::uint32_t>(b, 22);
    const std::size_t nsegs = b[26];
    if (b.size() < 27 + nsegs) return std::nullopt;
    std::size_t body = 0;
    for (std::size_t i = 0; i < nsegs; ++i) body += b[27 + i];
    if (b.size() != 27 + nsegs + body) return std::nullopt;
    page.crc_ok = ogg_crc(b) == crc;
    std::size_t at = 27 + nsegs;
    std::string packet;
    for (std::size_t i = 0; i < nsegs; ++i) {
        const std::size_t len = b[27 + i];
        packet.append(reinterpret_cast<const char*>(b.data() + at), len);
        at += len;
        if (len < 255) page.packets.push_back(std::exchange(packet, {}));
    }
    return page;
}

class FakeQwenPeer::State {
public:
    explicit State(Options o) : options(std::move(o)) {}

    void run(WsPeer& peer);

    void changed() {
        {
            std::lock_guard lock(mutex);
            ++version;
        }
        cv.notify_all();
    }

    const Options options;
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::uint64_t version = 0;                    // guarded by mutex; bumped on every change
    std::vector<Action> handshake_actions;        // guarded by mutex
    std::deque<Action> pending;                   // guarded by mutex
    bool released = false;                        // guarded by mutex
    bool stopping = false;                        // guarded by mutex
    std::vector<std::string> updates;             // guarded by mutex
    std::vector<OggPageSeen> pages;               // guarded by mutex
    std::size_t appends = 0;                      // guarded by mutex
    std::size_t finishes = 0;                     // guarded by mutex
    std::vector<std::string> bad;                 // guarded by mutex
    std::optional<WsPeerMessage> client_close;    // guarded by mutex
    bool done = false;                            // guarded by mutex

private:
    // Runs the actions; false when the connection is gone.
    bool perform(WsPeer& peer, std::vector<Action> actions);
    void on_text(WsPeer& peer, const std::string& text);
};

bool FakeQwenPeer::State::perform(WsPeer& peer, std::vector<Action> actions) {
    for (auto& a : actions) {
        switch (a.kind) {
            case Action::Kind::text:
                peer.send_text(a.text);
                break;
            case Action::Kind::close:
                peer.close(a.code, a.text);
                return false;
            case Action::Kind::close_without_code:
                peer.close_without_code();
                return false;
            case Action::Kind::drop:
                peer.drop();
                return false;
            case Action::Kind::hold: {
                std::unique_lock lock(mutex);
                released = false;
                cv.wait(lock, [&] { return released || stopping; });
                if (stopping) return false;
                break;
            }
        }
    }
    return true;
}

void FakeQwenPeer::State::on_text(WsPeer& peer, const std::string& text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    const std::string type = j.is_object() && j.contains("type") && j["type"].is_string() ? j["type"].get<std::string>() : "";
    if (type == "input_audio_buffer.append") {
        std::optional<OggPageSeen> page;
        if (j.contains("audio") && j["audio"].is_string()) {
            if (auto bytes = base64::decode(j["audio"].get<std::string>())) page = decode_ogg_page(*bytes);
        }
        {
            std::lock_guard lock(mutex);
            ++appends;
            if (page) {
                pages.push_back(std::move(*page));
            } else {
                bad.push_back(text);
            }
        }
        changed();
    } else if (type == "session.finish") {
        {
            std::lock_guard lock(mutex);
            ++finishes;
        }
        changed();
        if (options.answer_finish) peer.send_text(R"({"type":"session.finished"})");
    } else if (type == "session.update") {
        {
            std::lock_guard lock(mutex);
            updates.push_back(text);
        }
        changed();
    }
}

namespace {

std::string session_event(std::string_view type, const std::string& id) {
    nlohmann::json j{{"type", type}};
    if (!id.empty()) j["session"] = {{"id", id}, {"model", "qwen3.8-livetranslate-flash-realtime"}};
    else j["session"] = nlohmann::json::object();
    return j.dump();
}

}  // namespace

void FakeQwenPeer::State::run(WsPeer& peer) {
    struct MarkDone {
        State* s;
        ~MarkDone() {
            {
                std::lock_guard lock(s->mutex);
                s->done = true;
            }
            s->changed();
        }
    } mark{this};

    const auto& request = peer.request();
    if (options.refuse_status) {
        peer.refuse(*options.refuse_status, options.refuse_body);
        return;
    }
    if (options.token) {
        const std::string* auth = request.header("authorization");
        if (auth == nullptr || *auth != "Bearer " + *options.token) {
            peer.refuse(401, R"({"code":"InvalidApiKey","message":"Invalid API-key provided."})");
            return;
        }
    }
    peer.accept();
    peer.send_text(session_event("session.created", options.created_id));

    // The session description.
    for (;;) {
        auto m = peer.read();
        if (!m) return;
        if (m->kind == WsPeerMessage::Kind::close) {
            std::lock_guard lock(mutex);
            client_close = *m;
            return;
        }
        if (m->kind != WsPeerMessage::Kind::text) continue;
        on_text(peer, m->data);
        if (!updates.empty()) break;
    }
    if (options.silent_after_update) {
        // Keep reading (pings are answered) but never confirm.
        while (auto m = peer.read()) {
            if (m->kind == WsPeerMessage::Kind::close) return;
        }
        return;
    }
    peer.send_text(options.instead_of_updated ? *options.instead_of_updated
                                              : session_event("session.updated", options.updated_id));
    std::vector<Action> first;
    {
        std::lock_guard lock(mutex);
        first = std::move(handshake_actions);
    }
    if (!perform(peer, std::move(first))) return;

    // The session: each client message, then what the test queued meanwhile.
    for (;;) {
        auto m = peer.read();
        if (!m) return;
        if (m->kind == WsPeerMessage::Kind::close) {
            {
                std::lock_guard lock(mutex);
                client_close = *m;
            }
            return;
        }
        if (m->kind == WsPeerMessage::Kind::text) on_text(peer, m->data);
        std::vector<Action> next;
        {
            std::lock_guard lock(mutex);
            next.assign(std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.end()));
            pending.clear();
        }
        if (!perform(peer, std::move(next))) return;
    }
}

FakeQwenPeer::FakeQwenPeer(Options options) : state_(std::make_shared<State>(std::move(options))) {
    auto state = state_;
    server_ = std::make_unique<FakeWsServer>([state](WsPeer& peer) { state->run(peer); }, state_->options.tls);
}

FakeQwenPeer::~FakeQwenPeer() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->cv.notify_all();
    server_.reset();
}

std::string FakeQwenPeer::url() const { return server_->url("/api-ws/v1/realtime"); }

void FakeQwenPeer::after_handshake(std::vector<Action> actions) {
    std::lock_guard lock(state_->mutex);
    for (auto& a : actions) state_->handshake_actions.push_back(std::move(a));
}

void FakeQwenPeer::push(std::vector<Action> actions) {
    {
        std::lock_guard lock(state_->mutex);
        for (auto& a : actions) state_->pending.push_back(std::move(a));
    }
    state_->changed();
}

void FakeQwenPeer::release() {
    {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
    }
    state_->changed();
}

std::vector<WsUpgradeRequest> FakeQwenPeer::requests() const { return server_->requests(); }

std::vector<std::string> FakeQwenPeer::session_updates() const {
    std::lock_guard lock(state_->mutex);
    return state_->updates;
}
std::vector<OggPageSeen> FakeQwenPeer::pages() const {
    std::lock_guard lock(state_->mutex);
    return state_->pages;
}
std::size_t FakeQwenPeer::appends() const {
    std::lock_guard lock(state_->mutex);
    return state_->appends;
}
std::size_t FakeQwenPeer::finishes() const {
    std::lock_guard lock(state_->mutex);
    return state_->finishes;
}
std::vector<std::string> FakeQwenPeer::bad_messages() const {
    std::lock_guard lock(state_->mutex);
    return state_->bad;
}
std::optional<WsPeerMessage> FakeQwenPeer::client_close() const {
    std::lock_guard lock(state_->mutex);
    return state_->client_close;
}
bool FakeQwenPeer::connection_done() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
}
std::vector<std::string> FakeQwenPeer::failures() const { return server_->failures(); }

bool FakeQwenPeer::wait_until(const std::function<bool(const FakeQwenPeer&)>& pred,
                              std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(state_->mutex);
            seen = state_->version;
        }
        if (pred(*this)) return true;
        std::unique_lock lock(state_->mutex);
        if (!state_->cv.wait_until(lock, end, [&] { return state_->version != seen; })) return pred(*this);
    }
}

}  // namespace qx::testing

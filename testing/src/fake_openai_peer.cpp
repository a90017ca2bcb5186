#include "qx/testing/fake_openai_peer.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <nlohmann/json.hpp>

#include "qx/base64.hpp"

namespace qx::testing {

class FakeOpenAiPeer::State {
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
    std::uint64_t version = 0;                         // guarded by mutex; bumped on every change
    std::vector<Action> handshake_actions;             // guarded by mutex
    std::deque<Action> pending;                        // guarded by mutex
    std::vector<std::string> texts;                    // guarded by mutex
    std::vector<std::string> updates;                  // guarded by mutex
    std::vector<std::vector<std::uint8_t>> appends;    // guarded by mutex
    std::size_t closes = 0;                            // guarded by mutex
    std::vector<std::string> bad;                      // guarded by mutex
    std::optional<WsPeerMessage> client_close;         // guarded by mutex
    bool done = false;                                 // guarded by mutex

private:
    // Runs the actions; false when the connection is over for the script.
    bool perform(WsPeer& peer, const std::vector<Action>& actions);
    // Records a client message and answers it; false when the connection is over.
    // `updated_sent`: this connection has answered its "session.update".
    bool on_message(WsPeer& peer, const WsPeerMessage& m, bool& updated_sent);
};

bool FakeOpenAiPeer::State::perform(WsPeer& peer, const std::vector<Action>& actions) {
    for (const auto& a : actions) {
        switch (a.kind) {
            case Action::Kind::text: peer.send_text(a.text); break;
            case Action::Kind::binary: peer.send_binary(a.text); break;
            case Action::Kind::close: peer.close(a.code, a.text); return false;
            case Action::Kind::close_without_code: peer.close_without_code(); return false;
            case Action::Kind::drop: peer.drop(); return false;
            case Action::Kind::silent: peer.stay_silent(); return false;
        }
    }
    return true;
}

namespace {

std::string session_event(std::string_view type, const std::string& id) {
    nlohmann::json j{{"type", type},
                     {"session",
                      {{"id", id},
                       {"model", "gpt-realtime-translate"},
                       {"expires_at", 1700003600},
                       {"audio", {{"output", {{"language", nullptr}}}}}}}};
    return j.dump();
}

}  // namespace

bool FakeOpenAiPeer::State::on_message(WsPeer& peer, const WsPeerMessage& m, bool& updated_sent) {
    if (m.kind == WsPeerMessage::Kind::close) {
        {
            std::lock_guard lock(mutex);
            client_close = m;
        }
        changed();
        return false;
    }
    if (m.kind != WsPeerMessage::Kind::text) return true;
    auto j = nlohmann::json::parse(m.data, nullptr, false);
    const std::string type =
        j.is_object() && j.contains("type") && j["type"].is_string() ? j["type"].get<std::string>() : "";
    {
        std::lock_guard lock(mutex);
        texts.push_back(m.data);
        if (type.empty()) bad.push_back(m.data);
        if (type == "session.update") updates.push_back(m.data);
        if (type == "session.close") ++closes;
        if (type == "session.input_audio_buffer.append") {
            std::optional<std::vector<std::uint8_t>> audio;
            if (j.contains("audio") && j["audio"].is_string()) audio = base64::decode(j["audio"].get<std::string>());
            if (audio) {
                appends.push_back(std::move(*audio));
            } else {
                bad.push_back(m.data);
            }
        }
    }
    changed();
    if (type == "session.update" && !updated_sent) {
        updated_sent = true;
        if (!perform(peer, options.before_updated)) return false;
        if (options.instead_of_updated) {
            if (!perform(peer, *options.instead_of_updated)) return false;
        } else {
            peer.send_text(session_event("session.updated", options.session_id));
        }
        std::vector<Action> first;
        {
            std::lock_guard lock(mutex);
            first = handshake_actions;
        }
        return perform(peer, first);
    }
    if (type == "session.close" && options.answer_close) peer.send_text(R"({"type":"session.closed"})");
    return true;
}

void FakeOpenAiPeer::State::run(WsPeer& peer) {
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
    if (options.api_key) {
        const std::string* auth = request.header("authorization");
        if (auth == nullptr || *auth != "Bearer " + *options.api_key) {
            peer.refuse(401, R"({"error":{"type":"invalid_request_error","code":"invalid_api_key","message":"Incorrect API key provided."}})");
            return;
        }
    }
    peer.accept();
    if (!perform(peer, options.before_created)) return;
    if (options.instead_of_created) {
        if (!perform(peer, *options.instead_of_created)) return;
    } else {
        peer.send_text(session_event("session.created", options.session_id));
    }
    // Each client message, then what the test queued meanwhile.
    bool updated_sent = false;
    for (;;) {
        auto m = peer.read();
        if (!m) return;
        if (!on_message(peer, *m, updated_sent)) return;
        std::vector<Action> next;
        {
            std::lock_guard lock(mutex);
            next.assign(std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.end()));
            pending.clear();
        }
        if (!perform(peer, next)) return;
    }
}

FakeOpenAiPeer::FakeOpenAiPeer() : FakeOpenAiPeer(Options{}) {}

FakeOpenAiPeer::FakeOpenAiPeer(Options options) : state_(std::make_shared<State>(std::move(options))) {
    auto state = state_;
    server_ = std::make_unique<FakeWsServer>([state](WsPeer& peer) { state->run(peer); }, state_->options.tls);
}

FakeOpenAiPeer::~FakeOpenAiPeer() { server_.reset(); }

std::string FakeOpenAiPeer::base_url() const {
    const bool tls = state_->options.tls != FakeWsServer::Tls::none;
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server_->port()) + "/v1";
}

void FakeOpenAiPeer::after_handshake(std::vector<Action> actions) {
    std::lock_guard lock(state_->mutex);
    for (auto& a : actions) state_->handshake_actions.push_back(std::move(a));
}

void FakeOpenAiPeer::push(std::vector<Action> actions) {
    {
        std::lock_guard lock(state_->mutex);
        for (auto& a : actions) state_->pending.push_back(std::move(a));
    }
    state_->changed();
}

std::vector<WsUpgradeRequest> FakeOpenAiPeer::requests() const { return server_->requests(); }

std::vector<std::string> FakeOpenAiPeer::texts() const {
    std::lock_guard lock(state_->mutex);
    return state_->texts;
}
std::vector<std::string> FakeOpenAiPeer::session_updates() const {
    std::lock_guard lock(state_->mutex);
    return state_->updates;
}
std::vector<std::vector<std::uint8_t>> FakeOpenAiPeer::appends() const {
    std::lock_guard lock(state_->mutex);
    return state_->appends;
}
std::size_t FakeOpenAiPeer::closes() const {
    std::lock_guard lock(state_->mutex);
    return state_->closes;
}
std::vector<std::string> FakeOpenAiPeer::bad_messages() const {
    std::lock_guard lock(state_->mutex);
    return state_->bad;
}
std::optional<WsPeerMessage> FakeOpenAiPeer::client_close() const {
    std::lock_guard lock(state_->mutex);
    return state_->client_close;
}
bool FakeOpenAiPeer::connection_done() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
}
std::size_t FakeOpenAiPeer::connections() const { return server_->connections(); }
std::vector<std::string> FakeOpenAiPeer::failures() const { return server_->failures(); }

bool FakeOpenAiPeer::wait_until(const std::function<bool(const FakeOpenAiPeer&)>& pred,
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

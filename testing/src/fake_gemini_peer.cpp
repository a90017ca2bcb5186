/*
 * Plays the server side of a live audio session over WebSocket, following the script in its
 * Options and the steps a test queues. On each connection State::serve answers the upgrade, takes
 * the first message as the setup, checks the key if one is set, and sends its setup answer. It
 * then alternates between recording a client message and running the steps queued for it. What it
 * records lives in State under one mutex, and the public getters return copies taken under that
 * lock.
 */
#include "qx/testing/fake_gemini_peer.hpp"

#include <nlohmann/json.hpp>

#include "qx/base64.hpp"
#include "ws_script_state.hpp"

namespace qx::testing {

class FakeGeminiPeer::State : public detail::WsScriptState {
public:
    explicit State(Options o) : options(std::move(o)) {}

    // Const after construction, so the connections read it without the lock.
    const Options options;
    std::vector<std::string> setups;     // guarded by mutex
    std::vector<Input> inputs;           // guarded by mutex
    std::vector<ClientClose> closes;     // guarded by mutex
    // Also gives the next connection its index.
    std::size_t connections = 0;         // guarded by mutex

private:
    void serve(WsPeer& peer) override;
    // Copies the actions into plain script steps, which loses nothing because an Action adds no
    // data. This overload hides the base class's perform, hence the qualified calls.
    bool perform(WsPeer& peer, const std::vector<Action>& actions) {
        return WsScriptState::perform(peer, {actions.begin(), actions.end()});
    }
    void record(std::size_t connection, const WsPeerMessage& m);
};

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The form-decoded value of the query pair `name` of a request target; none without it.
std::optional<std::string> query_value(std::string_view target, std::string_view name) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const auto eq = pair.find('=');
        // A pair without '=' never matches, even when its text equals the name. The first match
        // wins.
        if (pair.substr(0, eq) != name || eq == std::string_view::npos) continue;
        std::string out;
        const std::string_view v = pair.substr(eq + 1);
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (v[i] == '+') {
                out += ' ';
            } else if (v[i] == '%' && i + 2 < v.size() && hex_value(v[i + 1]) >= 0 && hex_value(v[i + 2]) >= 0) {
                // "%2B" gives 2 * 16 + 11 = 43, which is '+'. An escape that is cut short or has
                // other characters than hex digits is kept as it stands.
                out += static_cast<char>(hex_value(v[i + 1]) * 16 + hex_value(v[i + 2]));
                i += 2;
            } else {
                out += v[i];
            }
        }
        return out;
    }
    return std::nullopt;
}

}  // namespace

void FakeGeminiPeer::State::record(std::size_t connection, const WsPeerMessage& m) {
    // With exceptions off, bad JSON gives a discarded value that is not an object, so the message
    // ends up in `bad`.
    auto j = nlohmann::json::parse(m.data, nullptr, false);
    const nlohmann::json* input = nullptr;
    if (j.is_object() && j.contains("realtimeInput") && j["realtimeInput"].is_object()) input = &j["realtimeInput"];
    // Each message adds one entry, either to `inputs` or to `bad`.
    change([&] {
        if (input == nullptr) {
            bad.push_back(m.data);
            return;
        }
        Input in;
        in.connection = connection;
        // The key alone decides; its value and any audio in the same message are ignored.
        if (input->contains("audioStreamEnd")) {
            in.stream_end = true;
            inputs.push_back(std::move(in));
            return;
        }
        // Holds the value that value() returns, whose lifetime the const reference extends.
        // Without "audio" it is null and fails the object check below.
        const nlohmann::json& audio = input->value("audio", nlohmann::json());
        std::optional<std::vector<std::uint8_t>> bytes;
        if (audio.is_object() && audio.contains("data") && audio["data"].is_string()) {
            bytes = base64::decode(audio["data"].get<std::string>());
        }
        if (!bytes) {
            bad.push_back(m.data);
            return;
        }
        in.audio = std::move(*bytes);
        // The MIME type is optional: audio without one is still recorded.
        if (audio.contains("mimeType") && audio["mimeType"].is_string()) in.mime_type = audio["mimeType"].get<std::string>();
        inputs.push_back(std::move(in));
    });
}

void FakeGeminiPeer::State::serve(WsPeer& peer) {
    if (!answer_upgrade(peer, options.refuse_status, options.refuse_body, std::nullopt, {})) return;
    // The setup comes first.
    auto first = peer.read();
    // A client that leaves before its setup is not counted, so connections() can be lower than the
    // number of upgrades.
    if (!first || first->kind == WsPeerMessage::Kind::close) return;
    auto setup = nlohmann::json::parse(first->data, nullptr, false);
    std::size_t connection = 0;
    change([&] {
        // The index starts at 0 and numbers the setups in order of arrival. It picks the entry of
        // instead_of_setup_complete and names the handle, so the second connection gets
        // "handle-1".
        connection = connections++;
        setups.push_back(first->data);
    });
    // Comes after the recording, so a refused setup still shows in setups(). A target without
    // "key" yields no value, which differs from the expected key as well.
    if (options.api_key && query_value(peer.request().target, "key") != options.api_key) {
        peer.close(1008, "API key not valid. Please pass a valid API key.");
        return;
    }
    if (!perform(peer, options.before_setup_complete)) return;
    // An empty list, or an index past the end, means the usual answer. With lists for indexes 0
    // and 1 only, the third connection gets setupComplete.
    if (connection < options.instead_of_setup_complete.size() && !options.instead_of_setup_complete[connection].empty()) {
        if (!perform(peer, options.instead_of_setup_complete[connection])) return;
    } else {
        peer.send_text(R"({"setupComplete":{}})");
        const bool asked = setup.is_object() && setup.contains("setup") && setup["setup"].is_object() &&
                           setup["setup"].contains("sessionResumption");
        // The handle is sent only if the client's setup asked for resumption and the options allow
        // it.
        if (asked && options.resumption_handles) {
            nlohmann::json update{{"sessionResumptionUpdate",
                                   {{"newHandle", "handle-" + std::to_string(connection)}, {"resumable", true}}}};
            peer.send_text(update.dump());
        }
    }
    if (!WsScriptState::perform(peer, handshake(false))) return;
    // Each client message, then what the test queued meanwhile.
    for (;;) {
        auto m = peer.read();
        if (!m) return;
        if (m->kind == WsPeerMessage::Kind::close) {
            change([&] {
                // Holds just the latest close over all connections, while `closes` keeps each with
                // its connection's index.
                client_close = *m;
                closes.push_back(ClientClose{connection, m->code, m->reason});
            });
            return;
        }
        record(connection, *m);
        // Runs after the message is recorded, so a queued step follows the message it was queued
        // for.
        if (!run_pending(peer)) return;
    }
}

FakeGeminiPeer::FakeGeminiPeer() : FakeGeminiPeer(Options{}) {}

FakeGeminiPeer::FakeGeminiPeer(Options options)
    : BasicScriptedWsService(std::make_shared<State>(std::move(options))),
      state_(std::static_pointer_cast<State>(script_state())) {
    // Comes last, as connections may arrive from here on. The options were moved into the state,
    // so they are read from there.
    start(state_->options.tls);
}

FakeGeminiPeer::~FakeGeminiPeer() {
    // Ends every hold, so that the connections' threads can be joined.
    state_->end_holds();
}

void FakeGeminiPeer::release() {
    state_->release();
}

std::string FakeGeminiPeer::url() const { return server().url("/ws/live"); }

std::vector<std::string> FakeGeminiPeer::setups() const {
    // The lambda returns by value, so the copy is made while the lock is held.
    return state_->locked([this] { return state_->setups; });
}
std::vector<FakeGeminiPeer::Input> FakeGeminiPeer::inputs() const {
    return state_->locked([this] { return state_->inputs; });
}
std::vector<FakeGeminiPeer::ClientClose> FakeGeminiPeer::closes() const {
    return state_->locked([this] { return state_->closes; });
}
std::size_t FakeGeminiPeer::connections() const {
    return state_->locked([this] { return state_->connections; });
}

}  // namespace qx::testing

/*
 * Acts as the server side of a realtime translation WebSocket session, and can also answer plain
 * HTTP chat completion requests on the same port. serve() takes one connection through the
 * credential check, session.created and the message loop, where on_message() records each client
 * text and answers the first session.update and any session.close. What is recorded sits in State,
 * which the serving code and the test both use, so it is written inside change() and copied out
 * inside locked(). The options are const and are read without the lock.
 */
#include "qx/testing/fake_openai_peer.hpp"

#include <nlohmann/json.hpp>

#include "qx/base64.hpp"
#include "ws_script_state.hpp"

namespace qx::testing {

class FakeOpenAiPeer::State : public detail::WsScriptState {
public:
    explicit State(Options o) : options(std::move(o)) {}

    const Options options;
    std::vector<std::string> texts;                    // guarded by mutex
    std::vector<std::vector<std::uint8_t>> appends;    // guarded by mutex
    std::size_t closes = 0;                            // guarded by mutex

private:
    void serve(WsPeer& peer) override;
    // Records a client message and answers it; false when the connection is over.
    // `updated_sent`: this connection has answered its "session.update".
    bool on_message(WsPeer& peer, const WsPeerMessage& m, bool& updated_sent);
    // Converts a script from the options to the container the base method takes. It also hides the
    // base's perform, which is why the handshake steps below are run with the qualified name
    // WsScriptState::perform.
    bool perform(WsPeer& peer, const std::vector<Action>& actions) {
        return WsScriptState::perform(peer, {actions.begin(), actions.end()});
    }
};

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
    if (m.kind != WsPeerMessage::Kind::text) return true;
    // With exceptions off, malformed JSON gives a discarded value that is not an object, so the
    // type stays empty and the message ends up in `bad` instead of throwing.
    auto j = nlohmann::json::parse(m.data, nullptr, false);
    const std::string type =
        j.is_object() && j.contains("type") && j["type"].is_string() ? j["type"].get<std::string>() : "";
    // One change covers the whole message, so a test never sees it in `texts` but not yet in the
    // list or counter it belongs to.
    change([&] {
        texts.push_back(m.data);
        if (type.empty()) bad.push_back(m.data);
        if (type == "session.update") updates.push_back(m.data);
        if (type == "session.close") ++closes;
        if (type == "session.input_audio_buffer.append") {
            std::optional<std::vector<std::uint8_t>> audio;
            if (j.contains("audio") && j["audio"].is_string()) audio = base64::decode(j["audio"].get<std::string>());
            // Audio that is missing, not a string or not valid base64 leaves this empty, and the
            // message is then in both `texts` and `bad`.
            if (audio) {
                appends.push_back(std::move(*audio));
            } else {
                bad.push_back(m.data);
            }
        }
    });
    // Later updates on the same connection are recorded but not answered. The flag is set before
    // the steps run, so the handshake is never started twice.
    if (type == "session.update" && !updated_sent) {
        updated_sent = true;
        if (!perform(peer, options.before_updated)) return false;
        if (options.instead_of_updated) {
            if (!perform(peer, *options.instead_of_updated)) return false;
        } else {
            peer.send_text(session_event("session.updated", options.session_id));
        }
        return WsScriptState::perform(peer, handshake(false));
    }
    if (type == "session.close" && options.answer_close) peer.send_text(R"({"type":"session.closed"})");
    return true;
}

void FakeOpenAiPeer::State::serve(WsPeer& peer) {
    const auto& request = peer.request();
    // Without the callback, even a matching POST goes on to the upgrade check below.
    if (options.chat_completions && request.method == "POST" && request.target == "/v1/chat/completions") {
        const std::string* auth = request.header("authorization");
        // The null test has to come first because the header may be absent. With no key
        // configured, any request is accepted.
        if (options.api_key && (auth == nullptr || *auth != "Bearer " + *options.api_key)) {
            peer.refuse(401, R"({"error":{"code":"invalid_api_key"}})");
        } else {
            // A plain HTTP answer instead of an upgrade.
            peer.refuse(200, options.chat_completions(request));
        }
        return;
    }
    if (!answer_upgrade(
            peer, options.refuse_status, options.refuse_body, options.api_key,
            R"({"error":{"type":"invalid_request_error","code":"invalid_api_key","message":"Incorrect API key provided."}})")) {
        return;
    }
    if (!perform(peer, options.before_created)) return;
    if (options.instead_of_created) {
        if (!perform(peer, *options.instead_of_created)) return;
    } else {
        peer.send_text(session_event("session.created", options.session_id));
    }
    // Each client message, then what the test queued meanwhile.
    bool updated_sent = false;
    // The flag is captured by reference and lives in this call, so each connection gets its own
    // handshake answer.
    read_messages(peer, [&](const WsPeerMessage& m) { return on_message(peer, m, updated_sent); }, true);
}

FakeOpenAiPeer::FakeOpenAiPeer() : FakeOpenAiPeer(Options{}) {}

FakeOpenAiPeer::FakeOpenAiPeer(Options options)
    : BasicScriptedWsService(std::make_shared<State>(std::move(options))),
      state_(std::static_pointer_cast<State>(script_state())) {
    // Started last, because serve() reads the options and state as soon as a client connects.
    start(state_->options.tls);
}

FakeOpenAiPeer::~FakeOpenAiPeer() {
    // Ends every hold, so that the connections' threads can be joined.
    state_->end_holds();
}

void FakeOpenAiPeer::release() { state_->release(); }

std::string FakeOpenAiPeer::base_url() const {
    const bool tls = state_->options.tls != FakeWsServer::Tls::none;
    // The path ends in /v1, so a client that appends /chat/completions reaches the target that
    // serve() compares with.
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server().port()) + "/v1";
}

std::vector<std::string> FakeOpenAiPeer::texts() const {
    return state_->locked([this] { return state_->texts; });
}
std::vector<std::vector<std::uint8_t>> FakeOpenAiPeer::appends() const {
    return state_->locked([this] { return state_->appends; });
}
std::size_t FakeOpenAiPeer::closes() const {
    return state_->locked([this] { return state_->closes; });
}
std::size_t FakeOpenAiPeer::connections() const { return server().connections(); }

}  // namespace qx::testing

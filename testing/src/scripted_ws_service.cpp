/*
 * Joins a fake WebSocket server to a script state shared with its connections. start() creates the
 * server, whose callback runs the state for each peer; the queue methods pass steps to that state,
 * and queries read either the server's records or, under the state's lock, its fields. start()
 * must come before requests(), pings() and failures(), which dereference server_.
 */
#include "qx/testing/scripted_ws_service.hpp"

#include "ws_script_state.hpp"

namespace qx::testing {

ScriptedWsService::ScriptedWsService(std::shared_ptr<detail::WsScriptState> state) : state_(std::move(state)) {}

// Destroying the server first joins its connection threads while the other members still exist.
ScriptedWsService::~ScriptedWsService() { server_.reset(); }

void ScriptedWsService::start(FakeWsServer::Tls tls) {
    // The callback holds its own reference to the state and none to this object.
    server_ = std::make_unique<FakeWsServer>([state = state_](WsPeer& peer) { state->run(peer); }, tls);
}

std::vector<WsUpgradeRequest> ScriptedWsService::requests() const { return server_->requests(); }
std::vector<std::string> ScriptedWsService::pings() const { return server_->pings(); }
std::vector<std::string> ScriptedWsService::session_updates() const {
    return state_->locked([this] { return state_->updates; });
}
std::vector<std::string> ScriptedWsService::bad_messages() const {
    return state_->locked([this] { return state_->bad; });
}
std::optional<WsPeerMessage> ScriptedWsService::client_close() const {
    return state_->locked([this] { return state_->client_close; });
}
bool ScriptedWsService::connection_done() const {
    return state_->locked([this] { return state_->done; });
}
std::vector<std::string> ScriptedWsService::failures() const { return server_->failures(); }

void ScriptedWsService::queue_after_handshake(std::vector<WsScriptStep> steps) {
    state_->queue_after_handshake(std::move(steps));
}
void ScriptedWsService::queue_after_next_message(std::vector<WsScriptStep> steps) {
    state_->queue_after_next_message(std::move(steps));
}
bool ScriptedWsService::wait_for_records(const std::function<bool()>& pred, std::chrono::milliseconds limit) const {
    return state_->wait_until(pred, limit);
}

}  // namespace qx::testing

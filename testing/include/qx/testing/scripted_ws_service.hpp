#pragma once

// What the scripted fake services built on FakeWsServer (FakeOpenAiPeer, FakeQwenPeer)
// share: the server and its connections' state, the steps a test queues for the
// handshake or for after the client's next message, the records every such service keeps
// of what its clients sent, and the wait for those records to change. The service itself
// (its protocol and the records of its own) is a class derived from
// BasicScriptedWsService.

#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qx/testing/fake_ws_server.hpp"
#include "qx/testing/ws_script_step.hpp"

namespace qx::testing {

namespace detail {
class WsScriptState;
}  // namespace detail

class ScriptedWsService {
public:
    ScriptedWsService(const ScriptedWsService&) = delete;
    ScriptedWsService& operator=(const ScriptedWsService&) = delete;

    // What the service saw.
    [[nodiscard]] std::vector<WsUpgradeRequest> requests() const;
    // The payloads of the WebSocket pings the service read, in order.
    [[nodiscard]] std::vector<std::string> pings() const;
    // The "session.update" texts.
    [[nodiscard]] std::vector<std::string> session_updates() const;
    // The messages the service could not read (each service says which those are).
    [[nodiscard]] std::vector<std::string> bad_messages() const;
    // The client's close message, if any.
    [[nodiscard]] std::optional<WsPeerMessage> client_close() const;
    // Whether the connection's script has ended.
    [[nodiscard]] bool connection_done() const;
    [[nodiscard]] std::vector<std::string> failures() const;

protected:
    explicit ScriptedWsService(std::shared_ptr<detail::WsScriptState> state);
    // Closes every connection and joins their threads.
    ~ScriptedWsService();

    // Starts the server; each connection runs the state's script.
    void start(FakeWsServer::Tls tls);
    [[nodiscard]] const std::shared_ptr<detail::WsScriptState>& script_state() const { return state_; }

    void queue_after_handshake(std::vector<WsScriptStep> steps);
    void queue_after_next_message(std::vector<WsScriptStep> steps);
    bool wait_for_records(const std::function<bool()>& pred, std::chrono::milliseconds limit) const;

    [[nodiscard]] const FakeWsServer& server() const { return *server_; }

private:
    std::shared_ptr<detail::WsScriptState> state_;
    std::unique_ptr<FakeWsServer> server_;
};

// A scripted service whose script is made of `Action`s (a WsScriptSteps<Action>) and
// whose waits see it as a `Self`.
template <class Self, class Action>
class BasicScriptedWsService : public ScriptedWsService {
public:
    // Actions run right after "session.updated" (or its replacement) is sent.
    void after_handshake(std::vector<Action> actions) { queue_after_handshake(steps(std::move(actions))); }
    // Actions run after the next message the client sends.
    void push(std::vector<Action> actions) { queue_after_next_message(steps(std::move(actions))); }

    // Blocks until `pred` holds or `limit` of real time passes; returns whether it holds.
    bool wait_until(const std::function<bool(const Self&)>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        return wait_for_records([&] { return pred(static_cast<const Self&>(*this)); }, limit);
    }

protected:
    using ScriptedWsService::ScriptedWsService;

private:
    static std::vector<WsScriptStep> steps(std::vector<Action> actions) {
        return {std::make_move_iterator(actions.begin()), std::make_move_iterator(actions.end())};
    }
};

}  // namespace qx::testing

/*
 * Plays scripted steps against a WebSocket client while another thread queues steps and waits on
 * the records. run() enters the derived serve(), which can build its script from answer_upgrade(),
 * handshake(), perform() and read_messages(); a false from perform() ends the script for that
 * connection. Calls on the peer are made without the mutex, so a slow client doesn't block the
 * test.
 */
#include "ws_script_state.hpp"

#include <iterator>
#include <utility>

namespace qx::testing::detail {

void WsScriptState::run(WsPeer& peer) {
    // The destructor also runs when serve() throws, so a test waiting for `done` wakes either way.
    struct MarkDone {
        WsScriptState* s;
        ~MarkDone() {
            s->change([this] { s->done = true; });
        }
    } mark{this};
    serve(peer);
}

bool WsScriptState::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The version is read before the predicate runs. If it is 7, the predicate fails and a
        // change then makes it 8, the wait below returns at once instead of missing that change.
        const std::uint64_t seen = locked([this] { return version; });
        if (pred()) return true;
        bool moved = false;
        {
            std::unique_lock lock(mutex);
            moved = cv.wait_until(lock, end, [&] { return version != seen; });
        }
        // The predicate takes the lock itself, so it is never called while holding it.
        if (!moved) return pred();
    }
}

void WsScriptState::queue_after_handshake(std::vector<WsScriptStep> steps) {
    std::lock_guard lock(mutex);
    // No version bump here: waiters aren't woken, and only a later handshake() sees these steps.
    for (auto& s : steps) handshake_steps.push_back(std::move(s));
}

void WsScriptState::queue_after_next_message(std::vector<WsScriptStep> steps) {
    change([&] {
        for (auto& s : steps) pending.push_back(std::move(s));
    });
}

bool WsScriptState::answer_upgrade(WsPeer& peer, const std::optional<unsigned>& refuse_status,
                                   std::string_view refuse_body, const std::optional<std::string>& key,
                                   std::string_view unauthorized_body) {
    const auto& request = peer.request();
    // A set status wins over the key: even a request with the right key is refused.
    if (refuse_status) {
        peer.refuse(*refuse_status, refuse_body);
        return false;
    }
    if (key) {
        const std::string* auth = request.header("authorization");
        if (auth == nullptr || *auth != "Bearer " + *key) {
            peer.refuse(401, unauthorized_body);
            return false;
        }
    }
    peer.accept();
    return true;
}

bool WsScriptState::perform(WsPeer& peer, const std::vector<WsScriptStep>& steps) {
    for (const auto& s : steps) {
        switch (s.kind) {
            case WsScriptStep::Kind::text: peer.send_text(s.text); break;
            case WsScriptStep::Kind::binary: peer.send_binary(s.text); break;
            // An ending step drops the rest of the list: text, close, text sends one text.
            case WsScriptStep::Kind::close: peer.close(s.code, s.text); return false;
            case WsScriptStep::Kind::close_without_code: peer.close_without_code(); return false;
            case WsScriptStep::Kind::drop: peer.drop(); return false;
            case WsScriptStep::Kind::silent: peer.stay_silent(); return false;
            case WsScriptStep::Kind::hold:
                if (!hold()) return false;
                break;
        }
    }
    return true;
}

bool WsScriptState::hold() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return releases > 0 || holds_ended; });
    // Ending the holds wins over unused releases.
    if (holds_ended) return false;
    --releases;
    return true;
}

std::vector<WsScriptStep> WsScriptState::handshake(bool take) {
    std::lock_guard lock(mutex);
    // Taking leaves the list empty, so a second take gets no steps.
    return take ? std::move(handshake_steps) : handshake_steps;
}

bool WsScriptState::read_messages(WsPeer& peer, const std::function<bool(const WsPeerMessage&)>& on_message,
                                  bool run_pending) {
    for (;;) {
        auto m = peer.read();
        if (!m) return false;
        if (m->kind == WsPeerMessage::Kind::close) {
            change([&] { client_close = *m; });
            return false;
        }
        // Stopping here leaves pending steps queued.
        if (!on_message(*m)) return true;
        if (run_pending && !this->run_pending(peer)) return false;
    }
}

bool WsScriptState::run_pending(WsPeer& peer) {
    std::vector<WsScriptStep> next;
    {
        // The steps are moved out first because perform() may reach hold(), which locks this same
        // non-recursive mutex. Steps queued meanwhile wait for the next message.
        std::lock_guard lock(mutex);
        next.assign(std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.end()));
        pending.clear();
    }
    return perform(peer, next);
}

}  // namespace qx::testing::detail

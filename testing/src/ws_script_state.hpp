#pragma once

// The state a scripted fake service shares between its connections' threads and the test:
// the queued steps and the records, guarded by one mutex, with a version bumped on every
// change so that the test can wait for a condition on the records. A service derives its
// own state from this one, adds its records and writes the script in serve().

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qx/testing/fake_ws_server.hpp"
#include "qx/testing/ws_script_step.hpp"

namespace qx::testing::detail {

class WsScriptState {
public:
    WsScriptState() = default;
    virtual ~WsScriptState() = default;
    WsScriptState(const WsScriptState&) = delete;
    WsScriptState& operator=(const WsScriptState&) = delete;

    // The script of one connection, on the connection's thread; the connection counts as
    // done once it returns or throws.
    void run(WsPeer& peer);

    // Runs `f` under the lock and returns what it returns.
    template <class F>
    auto locked(F&& f) const {
        std::lock_guard lock(mutex);
        return f();
    }
    // Runs `f` under the lock, then counts a change and wakes the waiters.
    template <class F>
    void change(F&& f) {
        {
            std::lock_guard lock(mutex);
            f();
            ++version;
        }
        cv.notify_all();
    }
    void changed() {
        change([] {});
    }

    // Blocks until `pred` (called without the lock) holds, checking it after every change,
    // or until `limit` of real time passes; returns whether it holds.
    bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) const;

    void queue_after_handshake(std::vector<WsScriptStep> steps);
    void queue_after_next_message(std::vector<WsScriptStep> steps);

    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::uint64_t version = 0;                   // guarded by mutex; bumped on every change
    std::vector<WsScriptStep> handshake_steps;   // guarded by mutex
    std::deque<WsScriptStep> pending;            // guarded by mutex
    std::vector<std::string> updates;            // guarded by mutex: the "session.update" texts
    std::vector<std::string> bad;                // guarded by mutex
    std::optional<WsPeerMessage> client_close;   // guarded by mutex
    bool done = false;                           // guarded by mutex

    // Lets one hold step go on (one that comes later counts too).
    void release() {
        change([this] { ++releases; });
    }
    // Ends every hold for good, so that the connections' threads can be joined.
    void end_holds() {
        change([this] { holds_ended = true; });
    }

protected:
    virtual void serve(WsPeer& peer) = 0;

    std::size_t releases = 0;   // guarded by mutex: release() calls not yet used by a hold
    bool holds_ended = false;   // guarded by mutex

    // Refuses the upgrade with `refuse_status` and `refuse_body` when one is set, or with
    // 401 and `unauthorized_body` when `key` is set and the request does not carry
    // "authorization: Bearer {key}"; accepts it otherwise. Returns whether it accepted.
    static bool answer_upgrade(WsPeer& peer, const std::optional<unsigned>& refuse_status,
                               std::string_view refuse_body, const std::optional<std::string>& key,
                               std::string_view unauthorized_body);

    // Runs the steps; false when the connection is over for the script.
    bool perform(WsPeer& peer, const std::vector<WsScriptStep>& steps);
    // A hold step: reads nothing (so pings go unanswered) until the next release();
    // false when the holds were ended.
    virtual bool hold();

    // The steps queued for after the handshake: a copy (every connection runs them) or,
    // with `take`, the steps themselves (only this connection runs them).
    std::vector<WsScriptStep> handshake(bool take);

    // Reads the client's messages until the connection ends (nothing more to read, the
    // client's close, which is recorded, or a step that ends it: false) or `on_message`
    // returns false (true). With `run_pending`, the steps the test pushed meanwhile run
    // after each message.
    bool read_messages(WsPeer& peer, const std::function<bool(const WsPeerMessage&)>& on_message,
                       bool run_pending);
    // Runs the steps the test pushed since the last message; false when the connection
    // is over for the script.
    bool run_pending(WsPeer& peer);
};

}  // namespace qx::testing::detail

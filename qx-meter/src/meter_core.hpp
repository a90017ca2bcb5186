#pragma once

// The shared state behind a Meter, and the steps that its operations, its heartbeat
// worker and its credential requests share.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qx/app_error.hpp"
#include "qx/engine/usage_mode.hpp"
#include "qx/meter/meter.hpp"
#include "qx/meter/meter_api.hpp"
#include "qx/meter/meter_error.hpp"
#include "qx/rt/async_mutex.hpp"
#include "qx/rt/mpsc.hpp"
#include "qx/rt/task_set.hpp"
#include "qx/rt/watch.hpp"
#include "qx/secret.hpp"

namespace qx::meter {

inline constexpr std::string_view kMeterTarget = "qx_meter::meter";

// The open metered session as the server described it.
struct MeterSession {
    std::string id;      // the server's session id, checked to be one safe path segment
    rt::Duration every;  // the heartbeat interval
    std::string meeting_ref;  // the engine's name of the live session it meters
    // The sign-in token that opened it: its end goes with the same credential, even when
    // the account has signed out meanwhile.
    std::optional<Secret> token = std::nullopt;
};

// A heartbeat sent and not yet acknowledged, with the usage it carried.
struct PendingBeat {
    std::uint64_t seq = 0;
    engine::UsageMode usage = engine::UsageMode::None;
};

// Everything about the current metered session. The values here are those of "no
// session"; an end puts them all back except `generation`.
struct MeterState {
    std::optional<rt::MpscSender<AppError>> events;  // the engine's notice queue of the session
    std::optional<MeterSession> session;
    engine::UsageMode desired = engine::UsageMode::None;    // the usage the engine last asked for
    engine::UsageMode confirmed = engine::UsageMode::None;  // carried by the last accepted request
    std::uint64_t seq = 0;                    // the last heartbeat number handed out
    std::optional<PendingBeat> pending;
    std::optional<rt::Instant> last_sent;     // when the last heartbeat went out
    std::optional<rt::Instant> next_heartbeat;  // none while a heartbeat is out
    std::uint32_t failures = 0;               // heartbeat failures since the last success
    bool stopped = false;                     // refused for good; no more heartbeats
    std::optional<rt::TaskHandle> task;       // the heartbeat worker
    // Raised by every open and every end: a worker or a credential request acts on the
    // state only while it still names the session that they started with.
    std::uint64_t generation = 0;
};

struct Meter::Core {
    explicit Core(MeterOptions options);

    std::shared_ptr<MeterApi> api;
    boost::asio::any_io_executor executor;
    rt::RuntimeClock* clock;  // never null
    bool plain_loopback_credentials;

    // Serializes the opens, across their requests. A close takes it only to wait for the
    // open of its own session.
    rt::AsyncMutex ops;

    mutable std::mutex mutex;
    MeterState state;  // guarded by mutex
    // The meeting reference of the open under way, if any. Guarded by mutex.
    std::optional<std::string> opening;

    // Wakes the worker early: every notice bumps the value, and the worker's receiver
    // sees a bump made while it was busy at its next wait (a stored permit).
    rt::WatchSender<std::uint64_t> wake;
    // True exactly while a session is open, not stopped, and confirmed with a usage
    // other than off. Written under `mutex`.
    rt::WatchSender<bool> live;
    // Successful heartbeats since start-up. Written under `mutex`.
    rt::WatchSender<std::uint64_t> beats;

    void notify_wake();
    // Sets `live` from the state; the caller holds `mutex`.
    void update_live();
};

// "{base}/{id}{suffix}".
[[nodiscard]] std::string session_path(std::string_view id, std::string_view suffix);

// Marks the session of `generation` stopped (when it is still the open one and not yet
// stopped), sets `live` false and puts `error` on the engine's notice queue; wakes the
// worker in any case.
void stop_meter(Meter::Core& core, std::uint64_t generation, AppError error);

// A session taken out of the state, to be ended on the server.
struct EndingSession {
    MeterSession session;
    std::uint64_t end_seq = 0;  // one past the last heartbeat number handed out
};

// Takes the open session out of the state (which goes back to "no session"), aborts its
// worker and ends the engine's notice queue; with `meeting_ref`, only when the open
// session is the one opened for it, and otherwise nothing changes. None when nothing
// was taken.
[[nodiscard]] std::optional<EndingSession> take_session(Meter::Core& core,
                                                        std::optional<std::string_view> meeting_ref);

// Ends a taken session on the server: two attempts, then a detached task that keeps
// trying until 100 s after the end began. It touches nothing of the meter's state, so
// that it can never end another session, and needs no lock.
boost::asio::awaitable<void> end_session(std::shared_ptr<Meter::Core> core, EndingSession ending);

// The heartbeat worker of the session of `generation`.
boost::asio::awaitable<void> meter_worker(std::shared_ptr<Meter::Core> core, std::uint64_t generation);

}  // namespace qx::meter

namespace qx::meter {

// How long the open and the foreground end wait before their next attempt: the
// back-off after the n-th failure (or the server's retry-after, when longer), at most 3 s.
[[nodiscard]] inline rt::Duration foreground_retry_delay(std::uint32_t n,
                                                         std::optional<std::chrono::nanoseconds> retry_after) {
    return std::min<rt::Duration>(backoff_delay(n, retry_after), std::chrono::seconds(3));
}

}  // namespace qx::meter

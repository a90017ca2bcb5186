#pragma once

// The meter: while a live translation session runs, it keeps one metered session open
// with the product's server and brokers that session's provider credentials.
//
//   open        POST /api/v1/app/meter/sessions {app, meetingRef, requestId, sourceLang,
//               targetLang, usage}; up to three attempts (2-3 s apart); the reply names
//               the session id and the heartbeat interval (5..60 s, 15 s by default).
//   heartbeat   POST .../{id}/heartbeat {seq, usage}: a background worker sends one
//               every interval, and one at once (never sooner than 5 s after the last)
//               when the usage changes; failures back off 2, 4, 8, 16, 30 s (or the
//               server's Retry-After when longer), without limit.
//   end         POST .../{id}/end {seq}: two attempts, then a detached task keeps trying
//               for up to 100 s from the start of the end.
//   credentials POST .../{id}/credentials {stream, transport}: once the session is
//               live (open, not stopped, and the server confirmed a usage other than
//               off), waiting up to 5 s for that; a "heartbeat_required" answer brings
//               the next heartbeat forward and asks once more after it succeeded.
//
// A final refusal of a heartbeat or a credential request (signed out, update required,
// session closed) stops the meter: no more heartbeats, and the engine gets one notice
// with the refusal on the queue it gave at open. The session stays recorded so that the
// close still ends it on the server.
//
// One meter serves the whole application in both roles:
//
//     auto meter = qx::meter::meter_for_account(account);
//     parts.meter = meter;          // the engine's EngineMeter
//     parts.net.managed = meter;    // the providers' ManagedCredentials
//
// Each close names the session it ends (the meeting reference its open was given) and
// ends that one only: a close that comes late, after the next session opened, leaves
// the next one alone. An end's requests touch nothing of the meter's state, so an open
// never waits for an earlier session's end.
//
// Locks: `ops` (a task mutex) serializes the opens from start to end, across their
// requests; a close takes it only while its own session's open is under way. The state
// lock is short and never held across a wait or a request. Credential requests and
// usage changes take only the state lock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "qx/account/product.hpp"
#include "qx/app_error.hpp"
#include "qx/engine/engine_meter.hpp"
#include "qx/engine/usage_mode.hpp"
#include "qx/providers/managed_credentials.hpp"
#include "qx/rt/runtime_clock.hpp"
#include "qx/rt/task_set.hpp"

namespace qx::account {
class Account;
}

namespace qx::meter {

class MeterApi;

// The base path of the metered-session requests.
inline constexpr std::string_view kSessionsPath = "/api/v1/app/meter/sessions";

// How long the heartbeat interval may be, and the interval when the server names none.
inline constexpr std::chrono::seconds kMinHeartbeat{5};
inline constexpr std::chrono::seconds kMaxHeartbeat{60};
inline constexpr std::chrono::seconds kDefaultHeartbeat{15};
// The least time between two heartbeats when the usage changes.
inline constexpr std::chrono::seconds kUsageChangeSpacing{5};
// How long a credential request waits for a live session, and for a fresh heartbeat.
inline constexpr std::chrono::seconds kLiveWait{5};
inline constexpr std::chrono::seconds kHeartbeatWait{10};
// How long after the start of an end the background attempts may go on.
inline constexpr std::chrono::seconds kEndDeadline{100};

struct MeterOptions {
    // The account link. Required.
    std::shared_ptr<MeterApi> api;
    // Where the heartbeat worker and the detached end tasks run. Required.
    boost::asio::any_io_executor executor;
    // The clock of every wait; null: the steady runtime clock. Must outlive the meter's
    // tasks.
    rt::RuntimeClock* clock = nullptr;
    // Whether the server's WebSocket credentials may name a plain ws:// address of this
    // machine (a local development server); otherwise only wss:// is used.
    bool plain_loopback_credentials = account::development_build();
};

// What the meter holds now, for diagnostics and tests.
struct MeterSnapshot {
    std::optional<std::string> session_id;           // the open session's id
    std::optional<rt::Duration> every;               // its heartbeat interval
    engine::UsageMode desired = engine::UsageMode::None;
    engine::UsageMode confirmed = engine::UsageMode::None;
    std::uint64_t seq = 0;                           // the last heartbeat number handed out
    std::optional<std::uint64_t> pending_seq;        // the heartbeat not yet acknowledged
    std::optional<rt::Instant> next_heartbeat;       // none while a heartbeat is out
    std::uint32_t failures = 0;                      // heartbeat failures since the last success
    bool stopped = false;
    bool live = false;
    std::uint64_t beats = 0;                         // successful heartbeats since start-up
};

class Meter final : public engine::EngineMeter, public providers::ManagedCredentials {
public:
    // A meter with no session. std::invalid_argument without an api or an executor.
    explicit Meter(MeterOptions options);
    // Aborts the heartbeat worker; detached end tasks go on by themselves.
    ~Meter() override;
    Meter(const Meter&) = delete;
    Meter& operator=(const Meter&) = delete;

    // "Meter { api: Account { ... }, session: Some(\"ms-1\"), live: true, stopped: false }".
    [[nodiscard]] std::string debug() const override;

    // --- EngineMeter ----------------------------------------------------------------

    // Opens the metered session of a starting live session (an earlier one still open
    // is ended beside it, without waiting for its end): `meeting_ref` and `app` as the engine names them, the pair's "theirs" as
    // source and "mine" as target language, the initial usage, and the queue of stop
    // notices. Fails with "account.signed_out" without a sign-in (nothing sent), with the
    // classified refusal, or with the unavailable code ("heartbeat_required", "bad
    // session: ..." for a reply that does not name a usable session).
    boost::asio::awaitable<std::expected<void, AppError>> open(std::string meeting_ref, std::string app,
                                                               LanguagePair languages, engine::UsageMode usage,
                                                               rt::MpscSender<AppError> notices) override;

    // Records a change of the usage in effect; the worker reports it at once, but never
    // sooner than 5 s after the previous heartbeat. Never fails.
    boost::asio::awaitable<std::expected<void, AppError>> set_desired(engine::UsageMode usage) override;

    // Ends the metered session opened for `meeting_ref`, if it is still the open one (a
    // running open of it is waited for first); any other session is left alone.
    boost::asio::awaitable<void> close(std::string meeting_ref) override;

    // --- ManagedCredentials ---------------------------------------------------------

    // The WebSocket URL and token for this stream's provider session. The token goes to
    // that URL, so one that is not wss:// (or, where the options allow it, plain ws:// to
    // this machine) is refused like a reply without credentials.
    boost::asio::awaitable<std::expected<providers::WsCredentials, providers::ProviderError>> ws_credentials(
        Channel stream) override;
    // The vendor RTC connect request for this stream, read as the Qwen provider reads
    // its own credential replies.
    boost::asio::awaitable<std::expected<providers::AoqConnectRequest, providers::ProviderError>> aoq_credentials(
        Channel stream) override;
    // The open session's id while it is live and not stopped.
    [[nodiscard]] std::optional<std::string> issuing_session() const override;

    // --- diagnostics --------------------------------------------------------------------

    [[nodiscard]] MeterSnapshot snapshot() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
    // Runs the heartbeat worker; spawned into only under the `ops` lock. Its tasks hold
    // the core, never the meter, so that dropping the meter aborts them.
    rt::TaskSet workers_;
};

// The application's one meter over the account service: its MeterApi is the account,
// its tasks run on the account's executor and its waits on the account's clock.
[[nodiscard]] std::shared_ptr<Meter> meter_for_account(const account::Account& account);

}  // namespace qx::meter

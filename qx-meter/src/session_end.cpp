// Ending a metered session on the server: two attempts in the foreground, then a
// detached task that keeps trying until 100 s after the end began.

#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "meter_core.hpp"
#include "qx/log.hpp"
#include "qx/meter/meter_error.hpp"
#include "qx/rt/sleep.hpp"
#include "qx/rt/spawn_detached.hpp"

namespace qx::meter {

namespace asio = boost::asio;

namespace {

// How many end requests the foreground makes before handing over to the background.
constexpr std::uint32_t kForegroundEndAttempts = 2;

struct EndRequest {
    std::string path;
    nlohmann::json body;
    rt::Instant deadline;
    std::optional<Secret> token;  // the session's own credential
};

// Sends the end request once: none when the session is done with (ended, or refused
// for good, which is logged); the failure when it may pass.
asio::awaitable<std::optional<MeterError>> try_end(const MeterApi& api, const EndRequest& end) {
    std::string path = end.path;
    nlohmann::json body = end.body;
    std::expected<nlohmann::json, account::ApiError> reply;
    if (end.token) {
        reply = co_await api.post_as(*end.token, std::move(path), std::move(body));
    } else {
        reply = co_await api.post(std::move(path), std::move(body));
    }
    if (reply) co_return std::nullopt;
    MeterError error = classify_meter_error(reply.error());
    if (!std::holds_alternative<MeterError::Retry>(error.value)) {
        log::warn(kMeterTarget, "could not end the session", {{"error", log::Display{describe(error)}}});
        co_return std::nullopt;
    }
    co_return error;
}

// Keeps trying after the foreground gave up, with the heartbeat's back-off from the
// second failure on, until the next attempt would fall after the deadline. Holds only
// its own copies, never the meter's state.
asio::awaitable<void> end_session_in_background(EndRequest end, std::optional<std::chrono::nanoseconds> retry_after,
                                                std::shared_ptr<MeterApi> api, rt::RuntimeClock* clock) {
    for (std::uint32_t n = 2;; ++n) {
        const rt::Duration delay = backoff_delay(n, retry_after);
        if (clock->now() + delay > end.deadline) {
            log::warn(kMeterTarget, "could not end the session; the server will close it");
            break;
        }
        co_await rt::sleep(*clock, delay);
        const std::optional<MeterError> failed = co_await try_end(*api, end);
        if (!failed) break;
        retry_after = std::get<MeterError::Retry>(failed->value).retry_after;
    }
    api->refresh_soon();
}

}  // namespace

std::optional<EndingSession> take_session(Meter::Core& core, std::optional<std::string_view> meeting_ref) {
    std::optional<rt::TaskHandle> worker;
    std::optional<EndingSession> taken;
    std::optional<rt::MpscSender<AppError>> events;
    {
        std::lock_guard lock(core.mutex);
        MeterState& s = core.state;
        if (!s.session || (meeting_ref && s.session->meeting_ref != *meeting_ref)) return std::nullopt;
        worker = std::move(s.task);
        taken.emplace(EndingSession{std::move(*s.session), s.seq + 1});
        events = std::move(s.events);
        const std::uint64_t generation = s.generation + 1;
        s = MeterState{};
        s.generation = generation;
        core.live.send_if_changed(false);
    }
    // Dropping the sender ends the engine's notice queue.
    events.reset();
    // A heartbeat in flight is abandoned.
    if (worker) worker->abort();
    return taken;
}

asio::awaitable<void> end_session(std::shared_ptr<Meter::Core> core, EndingSession ending) {
    MeterSession& session = ending.session;
    const std::uint64_t end_seq = ending.end_seq;
    EndRequest end{session_path(session.id, "/end"), nlohmann::json{{"seq", end_seq}},
                   core->clock->now() + kEndDeadline, std::move(session.token)};
    for (std::uint32_t attempt = 1;; ++attempt) {
        const std::optional<MeterError> failed = co_await try_end(*core->api, end);
        if (!failed) break;
        const MeterError& error = *failed;
        const auto* retry = &std::get<MeterError::Retry>(error.value);
        if (attempt == kForegroundEndAttempts) {
            log::warn(kMeterTarget, "ending the session failed; retrying in the background",
                      {{"error", log::Display{describe(error)}}});
            qx::rt::spawn_detached(core->executor,
                                   end_session_in_background(std::move(end), retry->retry_after, core->api, core->clock));
            co_return;
        }
        log::warn(kMeterTarget, "ending the session failed; retrying",
                  {{"error", log::Display{describe(error)}}, {"attempt", attempt}});
        co_await rt::sleep(*core->clock, foreground_retry_delay(attempt, retry->retry_after));
    }
    core->api->refresh_soon();
}

}  // namespace qx::meter

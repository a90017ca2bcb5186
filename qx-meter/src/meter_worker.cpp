// The heartbeat worker: sends a heartbeat whenever one is due, reports the usage in
// effect with it, and backs off after failures; a final refusal stops the meter.

#include <algorithm>
#include <utility>

#include "meter_core.hpp"
#include "qx/log.hpp"
#include "qx/meter/meter_error.hpp"
#include "qx/meter/usage_text.hpp"
#include "qx/rt/select.hpp"
#include "qx/rt/sleep.hpp"

namespace qx::meter {

namespace asio = boost::asio;
using engine::UsageMode;

namespace {

// One heartbeat on its way.
struct Beat {
    std::uint64_t seq = 0;
    UsageMode usage = UsageMode::None;  // the usage it reports
    rt::Instant sent_at;
    std::string path;
};

// Hands out the heartbeat's number: the pending one again when its usage is still the
// one wanted (the server can tell a repeat), else the next. The caller holds the lock.
Beat begin_beat(MeterState& s, rt::Instant now) {
    if (!s.pending || s.pending->usage != s.desired) {
        ++s.seq;
        s.pending = PendingBeat{s.seq, s.desired};
    }
    s.last_sent = now;
    s.next_heartbeat.reset();
    return Beat{s.pending->seq, s.desired, now, session_path(s.session->id, "/heartbeat")};
}

// Whether the state still holds the worker's session.
bool still_open(const MeterState& s, std::uint64_t generation) { return s.generation == generation && s.session; }

// Applies a heartbeat's outcome; false when the worker ends.
bool settle_beat(Meter::Core& core, std::uint64_t generation, const Beat& beat,
                 const std::expected<nlohmann::json, account::ApiError>& reply) {
    if (reply) {
        std::lock_guard lock(core.mutex);
        MeterState& s = core.state;
        if (!still_open(s, generation)) return false;
        s.pending.reset();
        s.failures = 0;
        s.confirmed = beat.usage;
        // An unchanged usage keeps the rhythm; a change made meanwhile goes out soon.
        const rt::Instant now = core.clock->now();
        s.next_heartbeat = beat.usage == s.desired ? beat.sent_at + s.session->every
                                                   : std::max(now, *s.last_sent + kUsageChangeSpacing);
        core.update_live();
        core.beats.send_if_modified([](std::uint64_t& n) {
            ++n;
            return true;
        });
        return true;
    }

    const MeterError error = classify_meter_error(reply.error());
    if (const auto* refused = std::get_if<MeterError::Final>(&error.value)) {
        {
            std::lock_guard lock(core.mutex);
            if (!still_open(core.state, generation)) return false;
        }
        log::warn(kMeterTarget, "heartbeat refused; the metered session has ended",
                  {{"error", log::Display{describe(error)}}});
        if (refused->error.code == kSignedOutCode) core.api->refresh_soon();
        stop_meter(core, generation, refused->error);
        return false;
    }

    // A failure that may pass: the pending number stays, so the next heartbeat repeats it
    // unless the usage changes in between.
    std::uint32_t failures = 0;
    {
        std::lock_guard lock(core.mutex);
        MeterState& s = core.state;
        if (!still_open(s, generation)) return false;
        failures = ++s.failures;
        const auto* retry = std::get_if<MeterError::Retry>(&error.value);
        s.next_heartbeat = core.clock->now() + backoff_delay(failures, retry ? retry->retry_after : std::nullopt);
    }
    if (std::holds_alternative<MeterError::Retry>(error.value)) {
        log::warn(kMeterTarget, "heartbeat failed; retrying",
                  {{"error", log::Display{describe(error)}}, {"failures", failures}});
    }
    return true;
}

}  // namespace

asio::awaitable<void> meter_worker(std::shared_ptr<Meter::Core> core, std::uint64_t generation) {
    rt::WatchReceiver<std::uint64_t> wake = core->wake.subscribe();
    for (;;) {
        // What is due: a heartbeat now, or a wait until the next one (or a wake-up).
        std::optional<Beat> beat;
        rt::Instant deadline{};
        {
            std::lock_guard lock(core->mutex);
            MeterState& s = core->state;
            if (!still_open(s, generation) || s.stopped || !s.events) co_return;
            const rt::Instant now = core->clock->now();
            if (!s.next_heartbeat) {
                deadline = now + kDefaultHeartbeat;
            } else if (*s.next_heartbeat <= now) {
                beat = begin_beat(s, now);
            } else {
                deadline = *s.next_heartbeat;
            }
        }
        if (!beat) {
            auto woken = co_await rt::select(rt::biased, rt::on_changed(wake), rt::on_deadline(*core->clock, deadline));
            (void)woken;
            continue;
        }

        // The heartbeat itself, outside the lock.
        std::string path = beat->path;
        nlohmann::json body{{"seq", beat->seq}, {"usage", usage_text(beat->usage)}};
        auto reply = co_await core->api->post(std::move(path), std::move(body));
        if (!settle_beat(*core, generation, *beat, reply)) co_return;
    }
}

}  // namespace qx::meter

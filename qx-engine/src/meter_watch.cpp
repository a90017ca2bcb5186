#include "qx/engine/meter_watch.hpp"

#include <utility>

#include "qx/engine/engine.hpp"
#include "qx/engine/engine_meter.hpp"
#include "qx/log.hpp"
#include "qx/rt/select.hpp"

namespace qx::engine {

namespace {
constexpr std::string_view kTarget = "qx_engine::engine";
}  // namespace

bool ends_metered_session(std::string_view code) {
    return code == "app.update_required" || code == "account.signed_out";
}

std::string metering_end_reason(const AppError& error) {
    if (ends_metered_session(error.code)) return {};
    // The meter's refusals carry the server's own code as their message.
    if (error.message == "out_of_minutes") return "outOfMinutes";
    // The server no longer knows the session (a network drop, a suspend that outlasted it).
    if (error.message == "not_found") return "connectionLost";
    // Any other refusal (the session closed, a payment or permission refusal, a request
    // refused): the server ended it.
    return "endedByServer";
}

boost::asio::awaitable<void> stop_session_with_code(EngineHandles engine, AppError error) {
    log::info(kTarget, "session stopped by the account side", {{"code", error.code}});

    // The stop runs inside the watch task; its result does not matter here.
    (void)co_await engine.lifecycle.stop(StopCaller::MeterWatch);

    // The code stays visible after the stop's own reset.
    engine.state.update([&](SessionState& s) { s.last_error = error; });
    engine.alerts.raise(AlertKind::SessionStopped{error.code, metering_end_reason(error)}, AlertSeverity::Error);
    engine.state.publish();
}

boost::asio::awaitable<void> meter_watch_task(std::shared_ptr<EngineMeter> meter, rt::MpscReceiver<AppError> notices,
                                              rt::WatchReceiver<UsageMode> usage, EngineHandles engine) {
    bool usage_open = true;
    bool notices_open = true;
    while (usage_open || notices_open) {
        auto next = co_await rt::select(rt::fair, rt::only_if(usage_open, rt::on_changed(usage)),
                                        rt::only_if(notices_open, rt::on_recv(notices)));
        if (next.index() == 0) {
            if (!std::get<0>(next)) {
                usage_open = false;  // the session's sender is gone
                continue;
            }
            // The value current now: a change made while the meter was slow can be skipped.
            const UsageMode mode = usage.borrow_and_update();
            auto passed = co_await meter->set_desired(mode);
            if (passed) continue;
            log::warn(kTarget, "meter change failed", {{"code", passed.error().code}});
            if (ends_metered_session(passed.error().code)) {
                auto refused = std::move(passed.error());
                co_await stop_session_with_code(engine, std::move(refused));
                co_return;
            }
            continue;
        }
        auto& notice = std::get<1>(next);
        if (!notice) {
            notices_open = false;  // the meter let go of the queue
            continue;
        }
        // The meter sends a notice only when the metered session has ended for good:
        // the session cannot go on without it, whatever the reason.
        co_await stop_session_with_code(engine, std::move(*notice));
        co_return;
    }
}

}  // namespace qx::engine

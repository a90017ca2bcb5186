#pragma once

// The meter watch task of a metered session: it passes every change of the session's
// desired usage on to the meter, and stops the session when the account side says the
// session may not go on: "app.update_required" or "account.signed_out" as the meter's
// answer to a usage change, or any stop request on the notice queue (the meter sends one
// only when the metered session has ended for good: a sign-out, a required update, the
// server closing the session, no minutes left, a session the server no longer knows).
// Such a stop leaves its code visible: in the published state's lastError and as a
// sessionStopped alert, with the reason for the user when it is neither of the first two.
//
// The session start runs it for each metered session; ending the metering (any stop
// from outside, or a start that fails after the open) aborts it.
//
//     spawn(meter_watch_task(meter, std::move(notice_rx), std::move(usage_rx), EngineHandles::of(engine)));

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qx/app_error.hpp"
#include "qx/engine/engine_handles.hpp"
#include "qx/engine/usage_mode.hpp"
#include "qx/rt/mpsc.hpp"
#include "qx/rt/watch.hpp"

namespace qx::engine {

class EngineMeter;

// Whether an error of the meter ends the metered session: "app.update_required" or
// "account.signed_out", exactly.
[[nodiscard]] bool ends_metered_session(std::string_view code);

// The reason a sessionStopped alert gives for `error`: empty for a sign-out or a
// required update (the code says it); else, by the server's code that the meter's
// message carries, "outOfMinutes" ("out_of_minutes"), "connectionLost" ("not_found":
// the server no longer knows the session) or "endedByServer" (any other refusal).
[[nodiscard]] std::string metering_end_reason(const AppError& error);

// The coded stop: logs it, stops the session (from inside the watch task, which the stop
// therefore does not abort), then sets lastError to `error`, raises sessionStopped with
// its code (severity error) and publishes. These come after the stop, whose own reset
// would otherwise clear them.
boost::asio::awaitable<void> stop_session_with_code(EngineHandles engine, AppError error);

// The task; ends after a coded stop, or when both the usage watch and the notice queue
// have closed.
boost::asio::awaitable<void> meter_watch_task(std::shared_ptr<EngineMeter> meter, rt::MpscReceiver<AppError> notices,
                                              rt::WatchReceiver<UsageMode> usage, EngineHandles engine);

}  // namespace qx::engine

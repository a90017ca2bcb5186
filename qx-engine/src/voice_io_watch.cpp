/*
 * Waits once for the result of opening the voice I/O, then marks the meter ready or raises an
 * error alert. When the token is cancelled first, or the sender goes away without a result, it
 * ends and changes neither.
 */
#include "qx/engine/voice_io_watch.hpp"

#include <string>
#include <utility>
#include <variant>

#include "qx/engine/alert.hpp"
#include "qx/rt/select.hpp"

namespace qx::engine {

boost::asio::awaitable<void> voice_io_watch_task(rt::OneshotReceiver<VoiceIoResult> reply,
                                                 AlertsHandle alerts,
                                                 std::shared_ptr<StreamMeter> them_meter, rt::CancellationToken token) {
    auto outcome = co_await rt::select(rt::fair, rt::on_cancel(token), rt::on_reply(reply));
    if (outcome.index() == 0) co_return;
    auto& result = std::get<1>(outcome);
    if (!result) co_return;  // the opener ended without a result
    if (result->has_value()) {
        if (them_meter) them_meter->output_ready.store(true);
        co_return;
    }
    const audio::AudioError& error = result->error();
    // The device failure is the default for an error; a denied permission replaces it, because
    // that alert names the permission instead of the code.
    AlertKind kind = AlertKind::AudioDeviceFailed{std::string(error.code())};
    if (const auto* denied = std::get_if<audio::AudioError::PermissionDenied>(&error.value())) {
        kind = AlertKind::PermissionMissing{denied->kind};
    }
    alerts.raise(std::move(kind), AlertSeverity::Error);
}

}  // namespace qx::engine

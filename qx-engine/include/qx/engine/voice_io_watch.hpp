#pragma once

// Watches the voice I/O that the audio graph opens in the background (audio_graph.hpp)
// and turns its result into what the session shows.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "qx/engine/audio_graph.hpp"
#include "qx/engine/engine_handles.hpp"
#include "qx/engine/stream_meter.hpp"
#include "qx/rt/cancellation_token.hpp"
#include "qx/rt/oneshot.hpp"

namespace qx::engine {

// A session task: waits for the session's cancellation or the voice I/O's result. On
// success the "them" meter learns that listening has a playback path; a permission
// refusal raises permissionMissing, any other failure audioDeviceFailed with the
// error's code (both severity error); a sender gone without a result changes nothing.
boost::asio::awaitable<void> voice_io_watch_task(rt::OneshotReceiver<VoiceIoResult> reply,
                                                 AlertsHandle alerts,
                                                 std::shared_ptr<StreamMeter> them_meter, rt::CancellationToken token);

}  // namespace qx::engine

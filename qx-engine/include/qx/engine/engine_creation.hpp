#pragma once

// The creation of the application's one engine, as the shell's setup runs it at
// start-up: choose the audio backend, read the settings (the defaults when they cannot
// be read), hand the chosen playback device to the backend, build the engine idle, end
// the meetings an earlier run left live, and start the background task. Creation cannot
// fail: every failure inside it is logged or absorbed.
//
// The choice of the audio backend belongs to the application (it knows the platform);
// the engine only asks the factory it is given and falls back to the fake backend.
//
//     auto engine = create_engine(std::move(parts), choose_backend, runtime.get_executor());

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "qx/engine/engine.hpp"
#include "qx/rt/runtime_clock.hpp"

namespace qx::audio {
class AudioBackend;
}

namespace qx::engine {

// The application's choice of the platform audio layer.
using BackendFactory = std::function<std::shared_ptr<audio::AudioBackend>()>;

// Creates the engine; see the file comment. The backend is the one `choose_backend`
// answers (the fake backend when there is no factory or it answers none; any backend
// already in `parts` is replaced). The background task runs on `runtime`; the engine's
// timers and stamps use `clock`.
[[nodiscard]] std::shared_ptr<Engine> create_engine(EngineParts parts, const BackendFactory& choose_backend,
                                                    boost::asio::any_io_executor runtime,
                                                    rt::RuntimeClock& clock = rt::steady_runtime_clock());

}  // namespace qx::engine

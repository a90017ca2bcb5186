#include "qx/engine/engine_creation.hpp"

#include <utility>

#include "qx/audio/audio_backend.hpp"
#include "qx/audio/fake_backend.hpp"
#include "qx/engine/channel_controls.hpp"
#include "qx/log.hpp"
#include "qx/store/store.hpp"

namespace qx::engine {

namespace {

constexpr std::string_view kTarget = "qx_engine::engine";

// Ends the meetings an earlier run left live, in order. A meeting that cannot be ended
// is logged and stays live until the next start-up; the others are ended all the same.
void recover_interrupted_meetings(store::Store& store) {
    auto recovery = store.recover_interrupted_meetings();
    if (!recovery) {
        log::warn(kTarget, "failed to recover interrupted meetings",
                  {{"error", log::Display{recovery.error().message()}}});
        return;
    }
    for (const auto& [meeting, error] : recovery->failed) {
        log::warn(kTarget, "failed to recover interrupted meetings",
                  {{"meeting", meeting}, {"error", log::Display{error.message()}}});
    }
    if (recovery->ended > 0) log::info(kTarget, "ended meetings interrupted last time", {{"meetings", recovery->ended}});
}

}  // namespace

std::shared_ptr<Engine> create_engine(EngineParts parts, const BackendFactory& choose_backend,
                                      boost::asio::any_io_executor runtime, rt::RuntimeClock& clock) {
    // The audio backend.
    parts.backend = choose_backend ? choose_backend() : nullptr;
    if (!parts.backend) parts.backend = audio::FakeBackend::create();

    // The settings; any failure gives the defaults (the store logs what it could not read).
    Settings settings = Settings::defaults();
    if (parts.store) {
        if (auto loaded = parts.store->load_settings()) settings = std::move(*loaded);
    }
    settings.default_channels = bounded_channels(settings.default_channels);  // an earlier version saved up to 255

    // The playback device the user chose.
    parts.backend->set_preferred_output(settings.listen_output_device);

    // The engine, idle.
    auto engine = std::make_shared<Engine>(std::move(parts), std::move(settings), clock);

    // The meetings an earlier run left live.
    if (engine->store()) recover_interrupted_meetings(*engine->store());

    // The background task, for the engine's whole life.
    engine->start_background_task(std::move(runtime));
    return engine;
}

}  // namespace qx::engine

#pragma once

#include <memory>

#include "qx/engine/engine.hpp"
#include "qx/model/settings.hpp"
#include "qx/testing/manual_clock.hpp"
#include "qx/testing/recording_event_sink.hpp"

namespace qx::engine::test {

// An engine with only a recording sink and a hand-moved clock: enough for the published
// state, the alerts and the snapshot, which need no backend, store or providers.
struct EngineFixture {
    explicit EngineFixture(Settings settings = Settings::defaults())
        : sink(std::make_shared<qx::testing::RecordingEventSink>()),
          engine(std::make_shared<Engine>(EngineParts{.sink = sink}, std::move(settings), clock)) {}

    qx::testing::ManualClock clock{1'700'000'000'000};
    std::shared_ptr<qx::testing::RecordingEventSink> sink;
    std::shared_ptr<Engine> engine;
};

}  // namespace qx::engine::test

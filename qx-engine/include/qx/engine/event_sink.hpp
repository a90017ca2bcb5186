#pragma once

namespace qx::engine {

struct UiEvent;

// All output of the engine to the user interface. Called from any thread or task,
// sometimes while the engine's alerts lock is held: an implementation only hands the
// event on (to the windows, or a UiCommand to the main thread) and returns; it never
// calls back into the engine's alert operations. Delivery failures are the sink's
// affair and are never reported back.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(UiEvent event) = 0;
};

}  // namespace qx::engine

#pragma once

#include <cstdint>

namespace qx::engine {

// Who runs a session stop. The meter watch task stops sessions itself; ending the
// metering aborts that task only when the stop runs outside it. A restart (a change of
// languages, the alert action that restarts translation) stops the session to start it
// again at once: its meeting record is ended, but the main window is not sent to the
// ended page while translation goes on.
enum class StopCaller : std::uint8_t { Outside, MeterWatch, Restart };

}  // namespace qx::engine

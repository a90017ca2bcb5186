#pragma once

#include <cstdint>

namespace qx::engine {

// Who runs a session stop. The meter watch task stops sessions itself; ending the
// metering aborts that task only when the stop runs outside it.
enum class StopCaller : std::uint8_t { Outside, MeterWatch };

}  // namespace qx::engine

#pragma once

// A timing trace of a slow operation (opening a process tap, building the voice engine):
// one line per step on standard error, when the environment variable QXAK_TRACE is set
// (whatever its value, empty included). Whether tracing is on is decided once per process.
//
//     qxak::Trace trace("meeting tap");
//     create_tap();
//     trace.mark("tap created");   // [qxak] meeting tap tap created: 12 ms (total 12 ms)
//
// Times come from the host clock and are rounded to whole milliseconds. A trace is a plain
// value of the operation that traces; it is not shared between threads.

#include <cstdint>
#include <string>
#include <string_view>

namespace qxak {

// Whether QXAK_TRACE is in the environment now.
[[nodiscard]] bool tracing_requested();
// tracing_requested() as first asked in this process.
[[nodiscard]] bool tracing_enabled();

class Trace {
public:
    // Writes to `fd` (standard error by default) when `enabled`.
    explicit Trace(std::string name, bool enabled = tracing_enabled(), int fd = 2);

    // Writes "[qxak] <name> <label>: <step> ms (total <total> ms)" with the time since the
    // previous mark (or the start) and since the start; nothing when tracing is off.
    void mark(std::string_view label);

private:
    std::string name_;
    bool enabled_;
    int fd_;
    std::uint64_t start_ns_;  // host time, ns
    std::uint64_t last_ns_;   // host time, ns
};

}  // namespace qxak

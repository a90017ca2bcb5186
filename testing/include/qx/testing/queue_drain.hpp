#pragma once

// Reading a queue in tests: everything waiting now, or everything until a condition on
// what was read holds (pumping the test's io_context meanwhile).
//
//     auto events = qx::testing::drain_queue(session.events);
//     auto all = qx::testing::collect_until(pump, session.events,
//                                           [](const auto& seen) { return seen.back().is<Closed>(); });

#include <utility>
#include <vector>

#include "qx/rt/mpsc.hpp"
#include "qx/testing/io_pump.hpp"

namespace qx::testing {

// Every item waiting in the queue now, in order.
template <class T>
std::vector<T> drain_queue(rt::MpscReceiver<T>& rx) {
    std::vector<T> out;
    while (auto item = rx.try_recv()) out.push_back(std::move(*item));
    return out;
}

// Reads items until `done(items so far)` holds after some item; fails the test after
// the pump's real-time guard.
template <class T, class Done>
std::vector<T> collect_until(IoPump& pump, rt::MpscReceiver<T>& rx, Done done) {
    std::vector<T> out;
    pump.pump_until([&] {
        bool got = false;
        for (auto& item : drain_queue(rx)) {
            out.push_back(std::move(item));
            got = true;
        }
        return got && done(out);
    });
    return out;
}

}  // namespace qx::testing

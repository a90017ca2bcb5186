#pragma once

// Where audio's way through the client can be timed: the capture sinks, the stream
// ticks, the hand-over to the provider, the translated speech and the render sources
// tell a probe, when one is installed, what passed and when. A benchmark installs one
// to measure how late the ticks run and how long audio takes through the client; the
// application installs none, and each point then costs one relaxed load and a branch.
//
//     struct Timing : qx::FlowProbe { void tick(std::uint8_t, std::int64_t late, std::int64_t) noexcept override; };
//     Timing timing;
//     qx::install_flow_probe(&timing);   // before the session starts
//     ...
//     qx::install_flow_probe(nullptr);   // after its streams have ended
//
// The calls come from real-time threads (captures, renders) and from the runtime's
// threads at the same time: a probe does no more than note the figures (no lock, no
// allocation). Times are nanoseconds of std::chrono::steady_clock (flow_now_ns). A
// channel is the configuration's channel byte: 0 for "them", 1 for "me".

#include <cstddef>
#include <cstdint>

namespace qx {

class FlowProbe {
public:
    virtual ~FlowProbe() = default;

    // A capture sink wrote a block of `frames` into its rings; `sink` names it (the
    // address of its counters).
    virtual void captured(const void* sink, std::uint64_t frames, std::int64_t now_ns) noexcept {
        (void)sink, (void)frames, (void)now_ns;
    }
    // The capture block just handed to `sink` was due at `due_ns` on the device's grid
    // (its thread may have woken later); told by a backend that knows it (the fake one).
    virtual void device_block(const void* sink, std::int64_t due_ns) noexcept { (void)sink, (void)due_ns; }
    // The device dropped `blocks` blocks of the capture sink or render source named
    // `endpoint` (its thread woke a whole period late or more); told by the fake backend.
    virtual void device_missed(const void* endpoint, std::uint64_t blocks) noexcept { (void)endpoint, (void)blocks; }
    // A render source mixed `frames` queued frames of its input `input` into a block;
    // `source` names it (the address of its counters). Only inputs that gave frames.
    virtual void rendered(const void* source, std::size_t input, std::uint64_t frames, std::int64_t now_ns) noexcept {
        (void)source, (void)input, (void)frames, (void)now_ns;
    }
    // A stream's tick ran `late_ns` after its instant on the tick grid.
    virtual void tick(std::uint8_t channel, std::int64_t late_ns, std::int64_t now_ns) noexcept {
        (void)channel, (void)late_ns, (void)now_ns;
    }
    // A tick took `frames` from its capture ring; `handed`: its audio was put on the
    // provider's audio queue (at `now_ns`).
    virtual void uplink(std::uint8_t channel, std::uint64_t frames, bool handed, std::int64_t now_ns) noexcept {
        (void)channel, (void)frames, (void)handed, (void)now_ns;
    }
    // A provider put translated speech on its event queue.
    virtual void speech_sent(std::uint8_t channel, std::int64_t now_ns) noexcept { (void)channel, (void)now_ns; }
    // The stream handled translated speech: `frames` at 48000 Hz went into its output
    // ring (0 when it played none of it).
    virtual void downlink(std::uint8_t channel, std::uint64_t frames, std::int64_t now_ns) noexcept {
        (void)channel, (void)frames, (void)now_ns;
    }
};

// Installs `probe` (nullptr: none). The probe must outlive every stream that may call it.
void install_flow_probe(FlowProbe* probe) noexcept;
// The installed probe, or nullptr.
[[nodiscard]] FlowProbe* flow_probe() noexcept;
// Now on the probe's clock.
[[nodiscard]] std::int64_t flow_now_ns() noexcept;

}  // namespace qx

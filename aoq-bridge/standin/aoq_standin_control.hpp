#pragma once

// The control face of the stand-in real-time audio SDK that the bridge's tests load in
// place of the vendor's library. Tests reach it with dlsym("aoq_standin_control") on the
// loaded library: it scripts results, stalls and replies, emits delegate callbacks from
// the SDK's own threads, and records every call the bridge makes with its time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace aoq_standin {

// One call into the SDK. Arguments are flattened in the order the method takes them
// (see the stand-in's source for each method's layout).
struct Call {
    std::string method;                           // "connect", "pushAudioExternalStreamData", ...
    std::chrono::steady_clock::time_point at;     // when the call arrived (monotonic clock)
    std::vector<std::int64_t> ints;
    std::vector<std::string> texts;
    std::vector<std::uint8_t> bytes;
};

// A remote playback frame to deliver to the frame observer.
struct PlaybackFrame {
    std::vector<std::uint8_t> bytes;
    std::int32_t bytes_per_sample = 2;
    std::int32_t channels = 1;
    bool auto_gen_mute = false;
};

class Control {
public:
    // Stops the storm, joins every SDK thread, forgets the script and the call log.
    virtual void reset() = 0;

    // Every later call of `method` returns `code` (for "createEngine": nonzero makes it
    // return no engine).
    virtual void set_result(std::string_view method, std::int32_t code) = 0;
    // The next upstream push blocks this long before it returns.
    virtual void stall_next_push(std::chrono::milliseconds duration) = 0;
    // Each later data message sent is answered with `reply` on an SDK thread.
    virtual void reply_to_data(std::vector<std::uint8_t> reply) = 0;
    // Each later call is shown to `answer` (on the calling thread, after it was
    // recorded); the data messages it returns are delivered in order on an SDK thread of
    // their own. A test plays a remote service with it ("connect" -> a greeting, each
    // "sendDataMsg" -> the service's answer).
    using CallAnswer = std::function<std::vector<std::vector<std::uint8_t>>(const Call&)>;
    virtual void answer_calls(CallAnswer answer) = 0;

    // The calls so far, oldest first; with a name, only that method's.
    [[nodiscard]] virtual std::vector<Call> calls(std::string_view method = {}) const = 0;
    [[nodiscard]] virtual int engines_created() const = 0;
    [[nodiscard]] virtual int live_engines() const = 0;

    // Delegate callbacks, each run on an SDK thread of its own; they return once the
    // delegate has returned. Nothing happens without a live engine.
    virtual void emit_status(std::int64_t status) = 0;
    virtual void emit_error(std::int64_t code, std::optional<std::string> message) = 0;
    virtual void emit_warning(std::int64_t code, std::optional<std::string> message) = 0;
    virtual void emit_data(std::vector<std::uint8_t> bytes) = 0;
    // Delivers the frame to the frame observer; returns its buffer as the observer left it.
    virtual std::vector<std::uint8_t> emit_playback(PlaybackFrame frame) = 0;

    // `threads` SDK threads calling every delegate method without pause until
    // `stop_storm`; they keep calling a delegate they already hold after the engine is
    // destroyed, as SDK threads finishing their work do.
    virtual void start_storm(unsigned threads) = 0;
    virtual void stop_storm() = 0;
    // Delegate calls the storm made so far.
    [[nodiscard]] virtual std::uint64_t storm_calls() const = 0;

    // Waits for replies still being delivered.
    virtual void settle() = 0;

protected:
    ~Control() = default;
};

}  // namespace aoq_standin

extern "C" aoq_standin::Control* aoq_standin_control();

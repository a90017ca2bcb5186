#pragma once

#include <atomic>
#include <cstdint>

#include "aoq_client_sdk.h"
#include "qx/aoq/qxaq.h"

namespace qx::aoq::detail {

// The SDK delegate and frame observer of one session: forwards what the SDK reports on
// its own threads to the caller's callbacks while the session is alive.
//
// Lifetime: reference-counted. The session holds one reference and the SDK takes its
// own (retain/release), so the object outlives every SDK call into it. The caller's
// context is a different matter: it may be freed as soon as `qxaq_session_destroy`
// returns. So every forwarding call registers itself in `in_flight_` before it reads
// `alive_`, and `shut_down` clears `alive_` and then waits until no call is in flight;
// with both sides sequentially consistent, a call either sees `alive_` clear or is seen
// by the wait.
class Delegate {
public:
    // A delegate forwarding to a copy of `callbacks`, alive, with one reference held by
    // the caller.
    static Delegate* create(const QXAqCallbacks& callbacks) noexcept;

    // The C table handed to the SDK as delegate and frame observer.
    [[nodiscard]] const AoqEngineDelegate* table() const noexcept { return &table_; }

    // Stops forwarding and waits for forwarding calls still running on other threads
    // (a call on the calling thread itself, if any, is not waited for).
    void shut_down() noexcept;

    void retain() noexcept;
    void release() noexcept;

private:
    explicit Delegate(const QXAqCallbacks& callbacks) noexcept;

    // Enters a forwarding call; false (and nothing to leave) when no longer alive.
    bool enter() noexcept;
    void leave() noexcept;

    void forward_event(std::int32_t kind, std::int64_t code, const char* message) noexcept;

    static void on_retain(void* self) noexcept;
    static void on_release(void* self) noexcept;
    static void on_error(void* self, std::int64_t code, const char* message) noexcept;
    static void on_warning(void* self, std::int64_t code, const char* message) noexcept;
    static void on_connection_status_change(void* self, std::int64_t status) noexcept;
    static void on_data_msg(void* self, const AoqDataMsg* msg) noexcept;
    static void on_playback_audio_frame(void* self, AoqAudioFrameData* frame) noexcept;

    AoqEngineDelegate table_{};
    const QXAqCallbacks callbacks_;            // copied at connect, read-only after
    std::atomic<bool> alive_{true};            // forwarding allowed
    std::atomic<std::uint32_t> in_flight_{0};  // forwarding calls past their entry
    std::atomic<std::uint32_t> refs_{1};
};

}  // namespace qx::aoq::detail

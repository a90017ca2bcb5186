/*
 * Turns the SDK's calls through a C function table into the caller's callbacks. Each handler
 * recovers its object from the `self` pointer; those that forward drop unusable input, then run
 * the callback between enter() and leave(). Those two keep a count shared by all threads, which
 * shut_down() watches to learn when callbacks have finished, and a per-thread depth that tells it
 * how many of them it is itself inside.
 */
#include "delegate.hpp"

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

namespace qx::aoq::detail {

namespace {

// Forwarding calls the current thread is inside (a callback that destroys its own
// session must not wait for itself).
thread_local std::uint32_t t_forwarding_depth = 0;

// Empty handlers for reports the bridge does not pass on; with them no function slot in the table
// is left null.
void ignore_object(void*, const void*) noexcept {}
void ignore_route(void*, std::int64_t) noexcept {}

}  // namespace

// Gives null when memory runs out, so the result must be checked before use.
Delegate* Delegate::create(const QXAqCallbacks& callbacks) noexcept { return new (std::nothrow) Delegate(callbacks); }

Delegate::Delegate(const QXAqCallbacks& callbacks) noexcept : callbacks_(callbacks) {
    table_.self = this;
    table_.retain = &Delegate::on_retain;
    table_.release = &Delegate::on_release;
    table_.on_error = &Delegate::on_error;
    table_.on_warning = &Delegate::on_warning;
    table_.on_connection_status_change = &Delegate::on_connection_status_change;
    table_.on_stats = &ignore_object;
    table_.on_audio_device_state_changed = &ignore_object;
    table_.on_audio_device_route_changed = &ignore_route;
    table_.on_audio_file_state = &ignore_object;
    table_.on_local_audio_volume_indication = &ignore_object;
    table_.on_video_device_state_changed = &ignore_object;
    table_.on_data_msg = &Delegate::on_data_msg;
    table_.on_playback_audio_frame = &Delegate::on_playback_audio_frame;
}

void Delegate::retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }

// Acquire-release ordering makes the other threads' earlier work on the object visible to the
// thread that deletes it.
void Delegate::release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

bool Delegate::enter() noexcept {
    in_flight_.fetch_add(1, std::memory_order_seq_cst);
    if (!alive_.load(std::memory_order_seq_cst)) {
        // Takes the entry back, since a refused call never reaches leave() and shut_down() would
        // otherwise wait on it forever.
        in_flight_.fetch_sub(1, std::memory_order_release);
        return false;
    }
    ++t_forwarding_depth;
    return true;
}

void Delegate::leave() noexcept {
    --t_forwarding_depth;
    // Pairs with the acquire load in shut_down(), so what the callback did is visible once the
    // wait ends.
    in_flight_.fetch_sub(1, std::memory_order_release);
}

void Delegate::shut_down() noexcept {
    alive_.store(false, std::memory_order_seq_cst);
    // If a callback on this thread led here, its depth is 1: with 3 calls in flight the loop waits
    // until 1 is left, as waiting for 0 would never end.
    const std::uint32_t own = t_forwarding_depth;
    while (in_flight_.load(std::memory_order_acquire) > own) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

void Delegate::forward_event(std::int32_t kind, std::int64_t code, const char* message) noexcept {
    // enter() is tested last because its success must be matched by leave().
    if (callbacks_.on_event == nullptr || !enter()) return;
    // The SDK's 64-bit codes travel as their low 32 bits.
    const auto code32 = static_cast<std::int32_t>(static_cast<std::uint32_t>(code));
    callbacks_.on_event(callbacks_.ctx, kind, code32, message != nullptr ? message : "");
    leave();
}

void Delegate::on_retain(void* self) noexcept { static_cast<Delegate*>(self)->retain(); }
void Delegate::on_release(void* self) noexcept { static_cast<Delegate*>(self)->release(); }

void Delegate::on_error(void* self, std::int64_t code, const char* message) noexcept {
    static_cast<Delegate*>(self)->forward_event(2, code, message);
}

void Delegate::on_warning(void* self, std::int64_t code, const char* message) noexcept {
    static_cast<Delegate*>(self)->forward_event(3, code, message);
}

void Delegate::on_connection_status_change(void* self, std::int64_t status) noexcept {
    static_cast<Delegate*>(self)->forward_event(1, status, "");
}

void Delegate::on_data_msg(void* self, const AoqDataMsg* msg) noexcept {
    auto* d = static_cast<Delegate*>(self);
    if (msg == nullptr || msg->data == nullptr || msg->size == 0) return;
    if (d->callbacks_.on_data == nullptr || !d->enter()) return;
    d->callbacks_.on_data(d->callbacks_.ctx, msg->data, msg->size);
    d->leave();
}

// A muted frame, or one that is not 16-bit mono, is not forwarded but is still silenced, as is a
// frame arriving after shut_down(). A 640-byte frame reaches the caller as 320 samples.
void Delegate::on_playback_audio_frame(void* self, AoqAudioFrameData* frame) noexcept {
    auto* d = static_cast<Delegate*>(self);
    if (frame == nullptr || frame->data_ptr == nullptr || frame->data_size <= 0) return;
    const auto size = static_cast<std::uint32_t>(frame->data_size);
    if (!frame->auto_gen_mute && frame->bytes_per_sample == 2 && frame->num_of_channels == 1 &&
        d->callbacks_.on_audio != nullptr && d->enter()) {
        d->callbacks_.on_audio(d->callbacks_.ctx, static_cast<const std::int16_t*>(frame->data_ptr), size / 2);
        d->leave();
    }
    // The SDK plays what is left in the buffer; the remote speech is the caller's to
    // play, so the SDK always gets silence back.
    std::memset(frame->data_ptr, 0, size);
}

}  // namespace qx::aoq::detail

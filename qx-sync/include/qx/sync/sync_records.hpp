#pragma once

// What the sync worker, its per-meeting pass and the summary commands share: how a
// pass ends early (SyncStop), how a failed server request becomes one, and the one
// rule for telling the windows that a meeting's stored sync or summary state changed
// ("meeting:updated" with the meeting id, only after a real change).

#include <chrono>
#include <optional>
#include <string_view>
#include <variant>

#include "qx/account/api_error.hpp"
#include "qx/store/store_error.hpp"

namespace qx::account {
class WindowEvents;
}

namespace qx::sync {

// The log target of the sync worker, its passes and the summary commands.
inline constexpr std::string_view kSyncTarget = "qx_desktop_lib::sync";
// The event that tells the windows to reload one meeting.
inline constexpr std::string_view kMeetingUpdated = "meeting:updated";

// How a pass over one meeting ends early.
struct SyncStop {
    // Something failed that may pass: end this cycle and back off (at least for the
    // server's Retry-After, when it gave one).
    struct Retry {
        std::optional<std::chrono::nanoseconds> after;
        friend bool operator==(const Retry&, const Retry&) = default;
    };
    // The server does not accept the sign-in: end this cycle.
    struct SignedOut {
        friend bool operator==(const SignedOut&, const SignedOut&) = default;
    };
    // The server refuses this meeting for good (410): stop syncing it.
    struct Deleted {
        friend bool operator==(const Deleted&, const Deleted&) = default;
    };

    std::variant<Retry, SignedOut, Deleted> value;

    friend bool operator==(const SyncStop&, const SyncStop&) = default;
};

// The variant's name, as the log field "stop" writes it ("Deleted").
[[nodiscard]] std::string_view stop_name(const SyncStop& stop);

// SignedOut -> SignedOut; Network -> Retry without delay; Server 410 -> Deleted; any
// other Server -> Retry with its Retry-After. Each Retry is logged as the warning
// "sync: request failed, will retry" with the error.
[[nodiscard]] SyncStop classify_sync_failure(const account::ApiError& error);

// Logs a failed store update as "sync: cannot update the local queue"; success is silent.
void log_store_failure(const store::StoreResult<void>& result);

// Emits "meeting:updated" for `id` when `result` reports a change; logs a failure.
void announce_meeting_change(account::WindowEvents& windows, std::string_view id,
                             const store::StoreResult<bool>& result);

// Emits "meeting:updated" with the id as a JSON string; a refusal is the warning
// "emit meeting updated".
void emit_meeting_updated(account::WindowEvents& windows, std::string_view id);

}  // namespace qx::sync

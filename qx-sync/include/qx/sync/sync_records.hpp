#pragma once

// What the sync worker, its per-meeting pass and the summary commands share: how a
// pass ends early (SyncStop), how a failed server request becomes one, and the one
// rule for telling the windows that a meeting's stored sync or summary state changed
// ("meeting:updated" with the meeting id, only after a real change).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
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
    // Something failed that may pass (the server, the network, the local database):
    // this meeting is tried again after a back-off of its own (at least the server's
    // Retry-After, when it gave one) and the cycle goes on with the others. With
    // `server_wide` the failure speaks for every request of the worker (the server's
    // rate limit, an application the server no longer takes): the cycle ends, and the
    // Retry-After of a rate limit holds the whole worker.
    struct Retry {
        std::optional<std::chrono::nanoseconds> after;
        bool server_wide = false;
        friend bool operator==(const Retry&, const Retry&) = default;
    };
    // The server does not accept the sign-in: end this cycle (the account notices a
    // sign-in that is really gone by itself).
    struct SignedOut {
        friend bool operator==(const SignedOut&, const SignedOut&) = default;
    };
    // The server refuses this meeting for good (410): stop syncing it. `request` is
    // the one it refused ("PUT /api/v1/app/meetings/m1").
    struct Deleted {
        std::string request;
        friend bool operator==(const Deleted&, const Deleted&) = default;
    };
    // Something failed that concerns this meeting alone (a refusal of one of its
    // requests, a reply or a stored row of it that cannot be used): go on with the next
    // meeting and try this one again after a back-off of its own.
    struct Skip {
        std::string request;      // "POST /api/v1/app/meetings/m1/segments", or the store step
        std::uint16_t status = 0; // the failed reply's status; 0 when there is none (a success
                                  // reply that could not be used, a stored row)
        std::string error;        // what went wrong, as text
        friend bool operator==(const Skip&, const Skip&) = default;
    };

    std::variant<Retry, SignedOut, Deleted, Skip> value;

    friend bool operator==(const SyncStop&, const SyncStop&) = default;
};

// The variant's name, as the log field "stop" writes it ("Deleted").
[[nodiscard]] std::string_view stop_name(const SyncStop& stop);

// "METHOD path", how a stop names a request.
[[nodiscard]] std::string request_name(std::string_view method, std::string_view path);

// How the failure of `request` ends a pass:
//   SignedOut                                        -> SignedOut
//   Server 410                                       -> Deleted
//   Server 429, 426 or the code "update_required"
//   (the application must be updated)                -> Retry, server-wide
//   Network; Server with a Retry-After, 408, 5xx or
//   any status but 2xx and 4xx                       -> Retry (with the Retry-After)
//   Server 2xx (a reply that does not read), other 4xx -> Skip
// Each Retry is logged as the warning "sync: request failed, will retry" with the
// error; the worker logs a Skip itself.
[[nodiscard]] SyncStop classify_sync_failure(const account::ApiError& error, std::string_view request);

// How a pass ends when the store fails at `step` (what the pass read or recorded): a
// database that refuses to read or write (Sqlite, Io) ends the cycle as Retry; a row
// of this meeting that cannot be read or used skips the meeting. Logs nothing.
[[nodiscard]] SyncStop classify_store_failure(const store::StoreError& error, std::string_view step);

// Logs a failed store update as "sync: cannot update the local queue"; success is silent.
void log_store_failure(const store::StoreResult<void>& result);

// Emits "meeting:updated" for `id` when `result` reports a change; logs a failure.
void announce_meeting_change(account::WindowEvents& windows, std::string_view id,
                             const store::StoreResult<bool>& result);

// Emits "meeting:updated" with the id as a JSON string; a refusal is the warning
// "emit meeting updated".
void emit_meeting_updated(account::WindowEvents& windows, std::string_view id);

}  // namespace qx::sync

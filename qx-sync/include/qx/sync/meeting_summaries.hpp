#pragma once

// Server-written meeting summaries, as the two summary commands ask for them.
//
// A meeting's summary can be asked for once the meeting is on the signed-in user's
// account on the server. request_meeting_summary sends the request at once when the
// meeting is fully uploaded, and otherwise records it ("requested") for the sync worker
// to send after the upload; refresh_meeting_summary reads the server's progress. Both
// reply the meeting's SummaryStatus, announce each change they make with
// "meeting:updated" and wake the worker.
//
//     SummaryServices s{store, account, sync_service};
//     auto status = co_await request_meeting_summary(s, "m1");   // or an AppError
//
// Store operations run on the blocking pool; no lock is held across a request.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qx/account/account.hpp"
#include "qx/app_error.hpp"
#include "qx/store/summary_status.hpp"

namespace qx::store {
class Store;
}

namespace qx::sync {

class SyncService;

// How long after its end a meeting's pending summary is polled on every sync cycle.
inline constexpr std::chrono::milliseconds kRecentlyEnded{600000};

// "/api/v1/app/meetings/{id}/summary", the id inserted as stored.
[[nodiscard]] std::string summary_path(std::string_view meeting_id);

// Whether a meeting that ended at `end_unix_ms` ended less than ten minutes before
// `now_unix_ms` (an end in the future counts as now). No end: false; a wall clock
// before the Unix epoch: true.
[[nodiscard]] bool ended_recently(std::optional<std::int64_t> end_unix_ms, std::int64_t now_unix_ms);

// What the summary commands work with.
struct SummaryServices {
    std::shared_ptr<store::Store> store;
    account::Account account;
    std::shared_ptr<const SyncService> sync;
};

using SummaryResult = std::expected<store::SummaryStatus, AppError>;

// Asks for a summary of the meeting: refused with "summary.not_synced" (recorded
// signed out) or "summary.other_account"; recorded as requested while the meeting is
// not fully on the server (also after the server answered 404, which re-uploads the
// meeting, or "meeting_not_ended", which re-sends its header); otherwise POSTed and the
// server's reply stored (after any success reply the request counts as taken: a state
// from which the page offers it, none, failed, skipped or requested, becomes pending
// when the reply could not be taken). Other refusals: "account.signed_out",
// "summary.offline", "summary.rate_limited", "summary.no_transcript", "summary.unavailable" with the
// message "summary request refused: {error}". Store failures: AppError of the store.
[[nodiscard]] boost::asio::awaitable<SummaryResult> request_meeting_summary(const SummaryServices& services,
                                                                            std::string meeting_id);

// Reads the server's progress for a fully uploaded meeting of the signed-in user and
// stores it; a "running" reply shows as running. Fails only on store failures: without
// a user the status comes back offline, unreachable server likewise, and other server
// failures leave the status as read.
[[nodiscard]] boost::asio::awaitable<SummaryResult> refresh_meeting_summary(const SummaryServices& services,
                                                                            std::string meeting_id);

// Stores "requested" (announcing a change), wakes the worker and returns the status.
[[nodiscard]] boost::asio::awaitable<SummaryResult> mark_summary_requested(const SummaryServices& services,
                                                                           std::string meeting_id,
                                                                           std::optional<std::string> user_id);

}  // namespace qx::sync

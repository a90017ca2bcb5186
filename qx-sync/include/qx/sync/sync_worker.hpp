#pragma once

// The sync worker: the one background task that copies the signed-in user's meetings
// to the product's server. It waits (5 s idle, longer only after the server refused
// every request, see below and sync_schedule.hpp, or until woken through SyncService),
// then
// runs a cycle: it reads up to 20 meetings with work from the store and runs one pass
// over each (meeting_upload.hpp), one request at a time.
//
// Each meeting is on its own schedule. A meeting whose request fails (a refusal of it,
// a reply or row of it that cannot be used, a 5xx, a time-out, a dropped connection)
// ends only its own pass: it is tried again after a back-off of its own (or the
// server's Retry-After to its request), and the cycle goes on with the others. A cycle
// takes the meetings without failures of their own first (header or segment work
// before summary-only work, which takes turns when there is more than fits; oldest
// first), then the failed ones whose turn has come, the one that failed longest ago
// first; the row limit applies after this order, so failing meetings never crowd out
// the others. A cycle ends early only for what concerns every request: a sign-in the
// server refuses, its rate limit (whose Retry-After holds the worker), a refusal of the
// application itself (it must be updated), and a server that is down (once the
// meetings without failures have had their pass, three failures and no success). The
// worker's wait lengthens only when the rate limit or a refusal of the application
// reaches a meeting that had no failure of its own (and nothing in the cycle
// succeeded); every other failure is its meeting's own back-off. So the worker keeps
// its idle pace whatever failing meetings get, and a meeting without failures that
// has work (one that speaks again after a quiet stretch, or one that starts) is tried
// within one idle period; a server that is down costs each meeting one request per
// step of its back-off. A failure in a cycle in which nothing succeeded is not counted
// as its meeting's own (the server may be down): it spaces the meeting's attempts,
// but the first success of any meeting forgets it, so that after an outage every
// meeting is tried again at once. A pass that gets some of its work up and then fails
// starts its meeting's back-off afresh; a failed meeting found without work at its
// turn is forgotten. A meeting row that does not read is left out on a back-off of
// its own. A meeting the server refuses for good (410) is cleaned
// up locally and skipped for the rest of the run.
//
// Nothing that has to be uploaded lives in memory: every cycle reads it from the
// store, so an interrupted cycle simply continues at the next one. New meetings,
// segments and ended meetings are found by the store's counters; signing in or out is
// found through Account::user_id().
//
//     // once, at application start-up; register the service for the summary commands
//     std::shared_ptr<SyncService> sync = start_sync_worker(executor, account, store);

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "qx/account/account.hpp"
#include "qx/rt/mpsc.hpp"
#include "qx/sync/meeting_upload.hpp"
#include "qx/sync/sync_service.hpp"

namespace qx::store {
class Store;
}

namespace qx::sync {

// Meetings read per cycle.
inline constexpr std::uint32_t kCandidatesPerCycle = 20;

// The worker task: never returns. Timers run on the account service's clock.
[[nodiscard]] boost::asio::awaitable<void> sync_worker(SyncContext context, rt::MpscReceiver<SyncWake> wakeups);

// Creates the SyncService, spawns the worker on `executor` (detached; it ends with the
// process) and returns the service for the commands to wake it.
[[nodiscard]] std::shared_ptr<SyncService> start_sync_worker(const boost::asio::any_io_executor& executor,
                                                             account::Account account,
                                                             std::shared_ptr<store::Store> store);

// The local clean-up of a meeting the server refuses: every pending segment and the
// header read at the cycle's start are marked uploaded, and a pending or requested
// summary becomes none (announced). Returns how many segments it marked. `warned`:
// the meetings whose unreadable lines were already warned about in this run.
[[nodiscard]] boost::asio::awaitable<std::size_t> stop_syncing_meeting(const SyncContext& context,
                                                                       const store::SyncCandidate& meeting,
                                                                       LostSet& warned);

// Marks every pending segment of the meeting uploaded, 1000 at a time; returns how
// many it marked. Lines that do not read stop it, with a warning once per meeting in
// `warned`.
[[nodiscard]] boost::asio::awaitable<std::size_t> drain_pending_segments(const SyncContext& context,
                                                                         std::string meeting_id, LostSet& warned);

}  // namespace qx::sync

/*
 * Answers the commands that request or refresh one meeting's summary, combining the local store,
 * the account's HTTP calls and the sync worker. Both commands first read the stored status and
 * contact the server only when the meeting is synced, belongs to this account and is fully
 * uploaded. Otherwise a request is stored as "requested" and the worker is woken, while a refresh
 * returns the status it has. Server replies go through the store, and the status returned
 * afterwards is read back from there, so the caller sees what was really kept. Store writes come
 * before the wake, so that the worker finds the new state.
 */
#include "qx/sync/meeting_summaries.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "qx/account/window_events.hpp"
#include "qx/log.hpp"
#include "qx/store/store.hpp"
#include "qx/sync/summary_reply_json.hpp"
#include "qx/sync/sync_records.hpp"
#include "qx/sync/sync_service.hpp"
#include "store_call.hpp"

namespace qx::sync {

namespace {

using account::ApiError;
using boost::asio::awaitable;

// The view borrows from the given optional, so that optional must outlive every use of the result.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

awaitable<store::StoreResult<store::SummaryStatus>> read_status(const SummaryServices& s, const std::string& id,
                                                                const std::optional<std::string>& user) {
    // The job owns copies of the id and user, and the view passed to the store points into the
    // job's own copy.
    auto job = [store = s.store, id, user] { return store->summary_status(id, view_of(user)); };
    co_return co_await detail::store_call(std::move(job));
}

// The status result of a read, with a store failure as the command's error.
SummaryResult as_result(store::StoreResult<store::SummaryStatus> status) {
    if (!status) return std::unexpected(store::to_app_error(status.error()));
    return std::move(*status);
}

// The command error for a summary request the server refused.
AppError refusal(const ApiError& error) {
    // This default stands for server errors that no branch below recognises.
    std::string code = "summary.unavailable";
    if (std::holds_alternative<ApiError::SignedOut>(error.value)) {
        code = "account.signed_out";
    } else if (std::holds_alternative<ApiError::Network>(error.value)) {
        // The order matters here: std::get throws unless the error holds a Server value, so the
        // alternatives without one must be ruled out before it. Status 429 is also tested before
        // the code, so a 429 carrying "no_transcript" gives "summary.rate_limited".
        code = "summary.offline";
    } else if (const auto& server = std::get<ApiError::Server>(error.value); server.status == 429) {
        code = "summary.rate_limited";
    } else if (server.code == "no_transcript") {
        code = "summary.no_transcript";
    }
    return AppError{std::move(code), fmt::format("summary request refused: {}", account::describe(error))};
}

const ApiError::Server* server_error(const ApiError& error) { return std::get_if<ApiError::Server>(&error.value); }

// The stored state a request starts from, as its status shows it: a state from which
// the page offers the request ("requested" shows as pending); none for the others.
std::optional<std::string_view> requestable_state(store::SummaryState shown) {
    switch (shown) {
        case store::SummaryState::None: return "none";
        case store::SummaryState::Failed: return "failed";
        case store::SummaryState::Skipped: return "skipped";
        case store::SummaryState::Pending: return "requested";
        default: return std::nullopt;
    }
}

// After a success of the summary request the request counts as taken: a state the
// reply did not replace (a reply the store cannot take) becomes pending, guarded on
// the state read before the request, so that neither the page nor the worker sends it
// again.
awaitable<std::expected<void, AppError>> settle_request(const SummaryServices& s, const std::string& id,
                                                        store::SummaryState shown) {
    const std::optional<std::string_view> from = requestable_state(shown);
    // For a state such as Running there is no request to settle, so this succeeds without touching
    // the store.
    if (!from) co_return std::expected<void, AppError>{};
    auto job = [store = s.store, id, from = std::string(*from)] { return store->replace_summary_state(id, from, "pending"); };
    auto moved = co_await detail::store_call(std::move(job));
    if (!moved) co_return std::unexpected(store::to_app_error(moved.error()));
    // False means that the guard did not match and nothing moved, which is no error; windows are
    // told only of a real change.
    if (*moved) emit_meeting_updated(s.account.windows(), id);
    co_return std::expected<void, AppError>{};
}

// Stores a reply of the server (it may replace a stored request) and announces a change.
awaitable<std::expected<void, AppError>> apply_reply(const SummaryServices& s, const std::string& id,
                                                     store::SummaryReply reply) {
    auto job = [store = s.store, id, reply = std::move(reply)] { return store->apply_summary(id, reply, false); };
    auto changed = co_await detail::store_call(std::move(job));
    if (!changed) co_return std::unexpected(store::to_app_error(changed.error()));
    if (*changed) emit_meeting_updated(s.account.windows(), id);
    co_return std::expected<void, AppError>{};
}

}  // namespace

std::string summary_path(std::string_view meeting_id) {
    return fmt::format("/api/v1/app/meetings/{}/summary", meeting_id);
}

// Without an end the meeting does not count as recently ended, and a negative clock reading counts
// as recent. An end later than now gives an elapsed time of 0 rather than a negative one: end 2000
// and now 1500 give 0, end 1000 and now 1500 give 500. The limit itself is already too old, as the
// comparison is strict.
bool ended_recently(std::optional<std::int64_t> end_unix_ms, std::int64_t now_unix_ms) {
    if (!end_unix_ms) return false;
    if (now_unix_ms < 0) return true;
    const std::int64_t elapsed = now_unix_ms > *end_unix_ms ? now_unix_ms - *end_unix_ms : 0;
    return elapsed < kRecentlyEnded.count();
}

// Leaves the request to the worker: stores "requested", announces a change, wakes the worker and
// returns the status read afresh. The wake happens even when the state did not change, so asking
// again still prompts the worker. The services are held by reference across every suspension and
// must outlive the coroutine.
awaitable<SummaryResult> mark_summary_requested(const SummaryServices& s, std::string id,
                                                std::optional<std::string> user) {
    auto job = [store = s.store, id] { return store->set_summary_state(id, "requested"); };
    auto changed = co_await detail::store_call(std::move(job));
    if (!changed) co_return std::unexpected(store::to_app_error(changed.error()));
    if (*changed) emit_meeting_updated(s.account.windows(), id);
    s.sync->wake();
    auto fresh = co_await read_status(s, id, user);
    co_return as_result(std::move(fresh));
}

// Sends the request directly when the server should already have the whole meeting, and otherwise
// hands it to the worker through mark_summary_requested. The user is read once at the start, so
// every status read in one call is for the same account.
awaitable<SummaryResult> request_meeting_summary(const SummaryServices& s, std::string id) {
    const std::optional<std::string> user = s.account.user_id();
    auto status = co_await read_status(s, id, user);
    if (!status) co_return std::unexpected(store::to_app_error(status.error()));
    if (!status->synced) {
        co_return std::unexpected(AppError{"summary.not_synced", "recorded signed out; not on the server"});
    }
    if (status->other_account) {
        co_return std::unexpected(AppError{"summary.other_account", "recorded with another account"});
    }
    // Not (fully) on the server yet: the worker sends the request after the upload.
    if (status->uploading) co_return co_await mark_summary_requested(s, id, user);
    // The status flag alone does not settle it: the store is also asked whether the upload is
    // complete before anything is sent.
    auto uploaded_job = [store = s.store, id] { return store->is_meeting_uploaded(id); };
    auto uploaded = co_await detail::store_call(std::move(uploaded_job));
    if (!uploaded) co_return std::unexpected(store::to_app_error(uploaded.error()));
    if (!*uploaded) co_return co_await mark_summary_requested(s, id, user);

    std::string path = summary_path(id);
    nlohmann::json empty = nlohmann::json::object();
    auto reply = co_await s.account.post_json<SummaryReplyJson>(std::move(path), std::move(empty));
    if (reply) {
        store::SummaryReply got = std::move(reply->reply);
        // Judged before the reply is moved into apply_reply, since it cannot be inspected
        // afterwards.
        const bool usable = usable_summary_reply(got);
        auto applied = co_await apply_reply(s, id, std::move(got));
        if (!applied) co_return std::unexpected(std::move(applied.error()));
        if (!usable) {
            // The guard uses the state read before the request, so a state that changed in the
            // meantime is not overwritten.
            auto settled = co_await settle_request(s, id, status->state);
            if (!settled) co_return std::unexpected(std::move(settled.error()));
        }
        s.sync->wake();
        auto fresh = co_await read_status(s, id, user);
        co_return as_result(std::move(fresh));
    }
    const ApiError& error = reply.error();
    const auto* server = server_error(error);
    // A success status can arrive as an error, for example a 200 whose body does not parse. The
    // request is settled so that it is not repeated, yet the caller still gets an error because
    // there is no summary to show.
    if (server != nullptr && server->status >= 200 && server->status <= 299) {
        // The server took the request, but its reply does not read.
        auto settled = co_await settle_request(s, id, status->state);
        if (!settled) co_return std::unexpected(std::move(settled.error()));
        co_return std::unexpected(refusal(error));
    }
    if (server != nullptr && server->status == 404) {
        // The server does not know the meeting: upload all of it again, then ask.
        log::warn(kSyncTarget, "summary request: the meeting is not on the server; uploading it again",
                  {{"meeting", std::string_view(id)}});
        auto reset_job = [store = s.store, id] { return store->reset_sync(id); };
        auto reset = co_await detail::store_call(std::move(reset_job));
        if (!reset) co_return std::unexpected(store::to_app_error(reset.error()));
        // Runs only after the reset succeeded, so the worker is not woken for a request whose
        // upload state is still the old one.
        co_return co_await mark_summary_requested(s, id, user);
    }
    if (server != nullptr && server->code == "meeting_not_ended") {
        // The server has not seen the end: send the header (with its end) again, then ask.
        auto bumped_job = [store = s.store, id] { return store->bump_header_ver(id); };
        auto bumped = co_await detail::store_call(std::move(bumped_job));
        if (!bumped) co_return std::unexpected(store::to_app_error(bumped.error()));
        co_return co_await mark_summary_requested(s, id, user);
    }
    co_return std::unexpected(refusal(error));
}

// Asks the server for the summary's current state and stores the answer. A failed server call is
// not a command error: the status read at the start is returned, while store failures are passed
// on as errors.
awaitable<SummaryResult> refresh_meeting_summary(const SummaryServices& s, std::string id) {
    const std::optional<std::string> user = s.account.user_id();
    auto read = co_await read_status(s, id, user);
    if (!read) co_return std::unexpected(store::to_app_error(read.error()));
    store::SummaryStatus status = std::move(*read);
    if (!status.synced || status.other_account) co_return status;
    // Signed out, no server call is possible, so the stored status is returned marked offline.
    if (!user) {
        status.offline = true;
        co_return status;
    }
    if (status.uploading) {
        s.sync->wake();
        co_return status;
    }
    auto uploaded_job = [store = s.store, id] { return store->is_meeting_uploaded(id); };
    auto uploaded = co_await detail::store_call(std::move(uploaded_job));
    if (!uploaded) co_return std::unexpected(store::to_app_error(uploaded.error()));
    if (!*uploaded) {
        s.sync->wake();
        co_return status;
    }
    auto requested_job = [store = s.store, id] { return store->is_summary_requested(id); };
    auto requested = co_await detail::store_call(std::move(requested_job));
    if (!requested) co_return std::unexpected(store::to_app_error(requested.error()));
    // A request still waiting to be sent is left to the worker. Fetching now could lose it,
    // because apply_reply lets a server reply replace a stored request.
    if (*requested) {
        s.sync->wake();
        co_return status;
    }

    std::string path = summary_path(id);
    auto reply = co_await s.account.get_json<SummaryReplyJson>(std::move(path));
    if (reply) {
        // Read before the reply is moved from on the next line.
        const bool running = reply->reply.state == "running";
        store::SummaryReply got = std::move(reply->reply);
        auto applied = co_await apply_reply(s, id, std::move(got));
        if (!applied) co_return std::unexpected(std::move(applied.error()));
        auto fresh = co_await read_status(s, id, user);
        if (!fresh) co_return std::unexpected(store::to_app_error(fresh.error()));
        // Running is put only into the returned value, not the store. If the reply says "running"
        // and the store shows Pending, the caller sees Running; any other stored state is returned
        // as it is.
        if (running && fresh->state == store::SummaryState::Pending) fresh->state = store::SummaryState::Running;
        co_return std::move(*fresh);
    }
    const ApiError& error = reply.error();
    if (const auto* network = std::get_if<ApiError::Network>(&error.value)) {
        log::info(kSyncTarget, "summary refresh: offline", {{"error", std::string_view(network->message)}});
        // Only a network failure marks the status offline; a 404 or other error is logged and
        // leaves the status unchanged.
        status.offline = true;
    } else if (const auto* server = server_error(error); server != nullptr && server->status == 404) {
        log::warn(kSyncTarget, "summary refresh: the meeting is not on the server", {{"meeting", std::string_view(id)}});
    } else {
        log::warn(kSyncTarget, "summary refresh failed", {{"error", log::Display{account::describe(error)}}});
    }
    co_return status;
}

}  // namespace qx::sync

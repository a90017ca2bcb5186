#include "qx/sync/sync_records.hpp"

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qx/account/window_events.hpp"
#include "qx/json.hpp"
#include "qx/log.hpp"

namespace qx::sync {

namespace {

void warn_retry(const account::ApiError& error) {
    log::warn(kSyncTarget, "sync: request failed, will retry", {{"error", log::Display{account::describe(error)}}});
}

void warn_store(const store::StoreError& error) {
    log::warn(kSyncTarget, "sync: cannot update the local queue", {{"error", log::Display{error.message()}}});
}

// A refusal that speaks for every request of this application, not for one meeting:
// the server requires a newer version.
bool refuses_the_application(const account::ApiError::Server& server) {
    return server.code == "update_required" || server.status == 426;
}

}  // namespace

std::string_view stop_name(const SyncStop& stop) {
    constexpr std::string_view kNames[] = {"Retry", "SignedOut", "Deleted", "Skip"};
    return kNames[stop.value.index()];
}

std::string request_name(std::string_view method, std::string_view path) { return fmt::format("{} {}", method, path); }

SyncStop classify_sync_failure(const account::ApiError& error, std::string_view request) {
    using account::ApiError;
    if (std::holds_alternative<ApiError::SignedOut>(error.value)) return {SyncStop::SignedOut{}};
    if (const auto* server = std::get_if<ApiError::Server>(&error.value)) {
        const std::uint16_t status = server->status;
        if (status == 410) return {SyncStop::Deleted{std::string(request)}};
        // The rate limit and a refusal of the application speak for every request.
        const bool server_wide = status == 429 || refuses_the_application(*server);
        // A reply of this meeting's request that does not read, or a refusal of it: the
        // server itself works. A Retry-After and a time-out say it may pass.
        const bool success = status >= 200 && status <= 299;
        const bool refusal = status >= 400 && status <= 499 && status != 408 && !server_wide;
        if ((success || refusal) && !server->retry_after) {
            return {SyncStop::Skip{std::string(request), status, account::describe(error)}};
        }
        warn_retry(error);
        return {SyncStop::Retry{server->retry_after, server_wide}};
    }
    warn_retry(error);
    return {SyncStop::Retry{}};
}

SyncStop classify_store_failure(const store::StoreError& error, std::string_view step) {
    using Kind = store::StoreError::Kind;
    if (error.kind() == Kind::Sqlite || error.kind() == Kind::Io) return {SyncStop::Retry{}};
    return {SyncStop::Skip{std::string(step), 0, error.message()}};
}

void log_store_failure(const store::StoreResult<void>& result) {
    if (!result) warn_store(result.error());
}

void announce_meeting_change(account::WindowEvents& windows, std::string_view id,
                             const store::StoreResult<bool>& result) {
    if (!result) {
        warn_store(result.error());
    } else if (*result) {
        emit_meeting_updated(windows, id);
    }
}

void emit_meeting_updated(account::WindowEvents& windows, std::string_view id) {
    auto sent = windows.emit(kMeetingUpdated, json::dump(nlohmann::json(std::string(id))));
    if (!sent) log::warn(kSyncTarget, "emit meeting updated", {{"error", log::Display{sent.error()}}});
}

}  // namespace qx::sync

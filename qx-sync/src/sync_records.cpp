#include "qx/sync/sync_records.hpp"

#include <string>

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

}  // namespace

std::string_view stop_name(const SyncStop& stop) {
    constexpr std::string_view kNames[] = {"Retry", "SignedOut", "Deleted"};
    return kNames[stop.value.index()];
}

SyncStop classify_sync_failure(const account::ApiError& error) {
    using account::ApiError;
    if (std::holds_alternative<ApiError::SignedOut>(error.value)) return {SyncStop::SignedOut{}};
    if (const auto* server = std::get_if<ApiError::Server>(&error.value)) {
        if (server->status == 410) return {SyncStop::Deleted{}};
        warn_retry(error);
        return {SyncStop::Retry{server->retry_after}};
    }
    warn_retry(error);
    return {SyncStop::Retry{}};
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

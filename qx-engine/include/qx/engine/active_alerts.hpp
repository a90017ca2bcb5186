#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "qx/engine/alert.hpp"

namespace qx::engine {

class EventSink;

// The engine's set of active alerts: at most one per alert key, ids never reused.
// Every access happens under the engine's alerts lock; the functions below are
// called with that lock held and emit their events from inside, so the events of
// one set leave in the order of the changes.
//
//   engine.with_alerts([&](ActiveAlerts& a) {
//       auto id = raise_alert(a, AlertKind::DriverNotInstalled{}, AlertSeverity::Warning, sink, now_ms);
//   });
struct ActiveAlerts {
    // Alert key -> alert, in byte-wise key order (the order of clearing all).
    std::map<std::string, Alert, std::less<>> entries;
    // Ids handed out so far; the next id is "alert-" and this plus one.
    std::uint64_t next_id = 0;
    // The ids of the alerts whose action is running (an action runs once per alert,
    // whichever window asked for it), each with whether a press was answered without
    // acting meanwhile (that window took the alert off its list).
    std::map<std::string, bool, std::less<>> acting;

    // Whether `id` is one of the ids handed out so far ("alert-1" to "alert-" next_id),
    // active or cleared since.
    [[nodiscard]] bool handed_out(std::string_view id) const;

    // The ids of the entries that satisfy `pred`, in key order.
    template <class Pred>
    [[nodiscard]] std::vector<std::string> ids_where(Pred pred) const {
        std::vector<std::string> ids;
        for (const auto& [key, alert] : entries) {
            if (pred(alert)) ids.push_back(alert.id);
        }
        return ids;
    }

    // The alerts in the byte order of their ids (as the user interface lists them).
    [[nodiscard]] std::vector<Alert> list() const;
};

// Raises an alert: derives its key, keeps the id of an active alert with that key
// (else hands out the next id), builds the actions, stamps `now_unix_ms` (clamped to
// 0 when negative), emits UiEvent::Alert with a copy, stores it (replacing the earlier
// one) and returns the id. Always emits, even when an equal alert is already active.
std::string raise_alert(ActiveAlerts& alerts, AlertKind kind, AlertSeverity severity, EventSink& sink,
                        std::int64_t now_unix_ms);

// Removes the alert with this id; emits UiEvent::AlertCleared only when one was removed.
void clear_alert(ActiveAlerts& alerts, std::string_view id, EventSink& sink);

// Clears every alert, one clear per entry in key order.
void clear_all_alerts(ActiveAlerts& alerts, EventSink& sink);

}  // namespace qx::engine

/*
 * Keeps one active alert per kind key and reports each raise and removal to the event sink.
 * Raising an alert whose key is already held reuses its id, while a new key takes the next value
 * of the next_id counter. Clearing works from the id instead, so it searches the entries' values.
 */
#include "qx/engine/active_alerts.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "qx/engine/event_sink.hpp"
#include "qx/engine/ui_event.hpp"

namespace qx::engine {

std::vector<Alert> ActiveAlerts::list() const {
    std::vector<Alert> out;
    out.reserve(entries.size());
    for (const auto& [key, alert] : entries) out.push_back(alert);
    std::sort(out.begin(), out.end(), [](const Alert& a, const Alert& b) { return a.id < b.id; });
    return out;
}

bool ActiveAlerts::handed_out(std::string_view id) const {
    constexpr std::string_view kPrefix = "alert-";
    if (!id.starts_with(kPrefix)) return false;
    const std::string_view digits = id.substr(kPrefix.size());
    // The decimal form the ids are written in: digits only, no leading zero.
    if (digits.empty() || digits.front() == '0') return false;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Parsing must reach the end: 12x stops at x and fails, as does a number too large for 64
    // bits. With next_id at 3, alert-3 passes and alert-4 does not.
    return ec == std::errc() && end == digits.data() + digits.size() && n <= next_id;
}

std::string raise_alert(ActiveAlerts& alerts, AlertKind kind, AlertSeverity severity, EventSink& sink,
                        std::int64_t now_unix_ms) {
    std::string key = kind.key();
    std::string id;
    if (auto it = alerts.entries.find(key); it != alerts.entries.end()) {
        id = it->second.id;
    } else {
        alerts.next_id += 1;
        id = fmt::format("alert-{}", alerts.next_id);
    }
    Alert alert;
    alert.id = id;
    alert.actions = kind.actions();
    // The kind is moved away here, so key() and actions() have to be read before this line.
    alert.kind = std::move(kind);
    alert.severity = severity;
    alert.raised_at_unix_ms = now_unix_ms > 0 ? static_cast<std::uint64_t>(now_unix_ms) : 0;

    sink.emit(UiEvent::AlertRaised{alert});
    // A repeated raise replaces the held alert. The move must follow the emit, which copies the
    // alert into its event.
    alerts.entries.insert_or_assign(std::move(key), std::move(alert));
    return id;
}

void clear_alert(ActiveAlerts& alerts, std::string_view id, EventSink& sink) {
    const auto before = alerts.entries.size();
    std::erase_if(alerts.entries, [&](const auto& entry) { return entry.second.id == id; });
    if (alerts.entries.size() != before) sink.emit(UiEvent::AlertCleared{std::string(id)});
}

void clear_all_alerts(ActiveAlerts& alerts, EventSink& sink) {
    for (const auto& id : alerts.ids_where([](const Alert&) { return true; })) clear_alert(alerts, id, sink);
}

}  // namespace qx::engine

#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "qx/audio/accessibility_prefs.hpp"
#include "qx/audio/meeting_app.hpp"
#include "qx/engine/alert.hpp"
#include "qx/engine/session_metrics.hpp"
#include "qx/engine/session_state.hpp"
#include "qx/engine/ui_command.hpp"
#include "qx/model/segment.hpp"
#include "qx/model/settings.hpp"
#include "qx/tagged_variant.hpp"

namespace qx::engine {

// The kinds of UiEvent, one struct each.
struct UiEventKinds {
    // "session:state": the whole published state.
    struct State {
        SessionState state;
        friend bool operator==(const State&, const State&) = default;
    };
    // "session:segment", payload {"segment": ...}.
    struct SegmentUpdate {
        Segment segment;
        friend bool operator==(const SegmentUpdate&, const SegmentUpdate&) = default;
    };
    // "session:levels".
    struct Levels {
        SessionLevels levels;
        friend bool operator==(const Levels&, const Levels&) = default;
    };
    // "session:metrics".
    struct Metrics {
        SessionMetrics metrics;
        friend bool operator==(const Metrics&, const Metrics&) = default;
    };
    // "app:alert".
    struct AlertRaised {
        Alert alert;
        friend bool operator==(const AlertRaised&, const AlertRaised&) = default;
    };
    // "app:alert-cleared", payload the alert id.
    struct AlertCleared {
        std::string id;
        friend bool operator==(const AlertCleared&, const AlertCleared&) = default;
    };
    // "meeting:detected".
    struct MeetingDetected {
        audio::MeetingApp app;
        friend bool operator==(const MeetingDetected&, const MeetingDetected&) = default;
    };
    // "settings:changed".
    struct SettingsChanged {
        Settings settings;
        friend bool operator==(const SettingsChanged&, const SettingsChanged&) = default;
    };
    // "app:accessibility".
    struct Accessibility {
        audio::AccessibilityPrefs prefs;
        friend bool operator==(const Accessibility&, const Accessibility&) = default;
    };
    // No window event: a window operation for the shell's main thread.
    struct Ui {
        UiCommand command;
        friend bool operator==(const Ui&, const Ui&) = default;
    };
};

// Everything the engine tells the user interface, through EventSink::emit. The shell
// sends each variant as the window event in its comment, or runs a UiCommand on the
// main thread.
struct UiEvent
    : UiEventKinds,
      TaggedVariant<UiEventKinds::State, UiEventKinds::SegmentUpdate, UiEventKinds::Levels, UiEventKinds::Metrics,
                    UiEventKinds::AlertRaised, UiEventKinds::AlertCleared, UiEventKinds::MeetingDetected,
                    UiEventKinds::SettingsChanged, UiEventKinds::Accessibility, UiEventKinds::Ui> {
    using TaggedVariant::TaggedVariant;

    // The variant V; the event must hold it.
    template <class V>
    [[nodiscard]] const V& as() const {
        return std::get<V>(value);
    }

    // The window event's name ("session:state", ...); empty for Ui.
    [[nodiscard]] std::string_view name() const noexcept;

    // The window event's payload; null for Ui.
    [[nodiscard]] nlohmann::ordered_json payload() const;
};

}  // namespace qx::engine

/*
 * Gives a UI event its name and its JSON body through two visits over the same variant. Both
 * visits list their alternatives one by one with no catch-all, so an alternative added to the
 * variant does not compile until both handle it. The Ui alternative carries nothing outward: its
 * name is empty and its body is null.
 */
#include "qx/engine/ui_event.hpp"

#include <nlohmann/json.hpp>

namespace qx::engine {
namespace {

// Merges the lambdas into one callable for std::visit. The using-declaration brings their call
// operators into one overload set; without it the inherited operators would be ambiguous.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

}  // namespace

std::string_view UiEvent::name() const noexcept {
    return std::visit(Overloaded{
                          [](const State&) -> std::string_view { return "session:state"; },
                          [](const SegmentUpdate&) -> std::string_view { return "session:segment"; },
                          [](const Levels&) -> std::string_view { return "session:levels"; },
                          [](const Metrics&) -> std::string_view { return "session:metrics"; },
                          [](const AlertRaised&) -> std::string_view { return "app:alert"; },
                          [](const AlertCleared&) -> std::string_view { return "app:alert-cleared"; },
                          [](const MeetingDetected&) -> std::string_view { return "meeting:detected"; },
                          [](const SettingsChanged&) -> std::string_view { return "settings:changed"; },
                          [](const Accessibility&) -> std::string_view { return "app:accessibility"; },
                          [](const Ui&) -> std::string_view { return ""; },
                      },
                      value);
}

nlohmann::ordered_json UiEvent::payload() const {
    using J = nlohmann::ordered_json;
    // std::visit needs one return type from all the lambdas, hence the explicit J around each
    // value.
    return std::visit(Overloaded{
                          [](const State& e) { return J(e.state); },
                          [](const SegmentUpdate& e) {
                              // The segment goes inside an object under its own key, while the
                              // other bodies are the converted value itself, a bare id for a
                              // cleared alert.
                              J j = J::object();
                              j["segment"] = e.segment;
                              return j;
                          },
                          [](const Levels& e) { return J(e.levels); },
                          [](const Metrics& e) { return J(e.metrics); },
                          [](const AlertRaised& e) { return J(e.alert); },
                          [](const AlertCleared& e) { return J(e.id); },
                          [](const MeetingDetected& e) { return J(e.app); },
                          [](const SettingsChanged& e) { return J(e.settings); },
                          [](const Accessibility& e) { return J(e.prefs); },
                          [](const Ui&) { return J(nullptr); },
                      },
                      value);
}

}  // namespace qx::engine

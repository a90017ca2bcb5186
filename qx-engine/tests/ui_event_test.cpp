/*
 * Pins down the exact texts that events and account pages turn into: each listed event's name, the
 * JSON of selected payloads, and the word for each listed page in both directions. The tests build
 * values and compare them with literals, sharing no state.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qx/engine/ui_command.hpp"
#include "qx/engine/ui_event.hpp"

namespace qx::engine {
namespace {

TEST(UiEventTest, NamesAndPayloads) {
    Segment segment;
    segment.id = "them-1";
    // Position ties this list to `names` and to the indexes used below, so a new event must go at
    // the same place in both arrays: `events[5]` is AlertCleared and pairs with
    // "app:alert-cleared".
    const UiEvent events[] = {
        UiEvent::State{SessionState::idle(Settings::defaults())},
        UiEvent::SegmentUpdate{segment},
        UiEvent::Levels{},
        UiEvent::Metrics{},
        UiEvent::AlertRaised{Alert{"alert-1", AlertKind::EchoDetected{}, AlertSeverity::Info, {}, 5}},
        UiEvent::AlertCleared{"alert-1"},
        UiEvent::MeetingDetected{audio::MeetingApp{"b", "n", std::nullopt, false, std::nullopt, false, false}},
        UiEvent::SettingsChanged{Settings::defaults()},
        UiEvent::Accessibility{audio::AccessibilityPrefs{false, true, false}},
        UiEvent::Ui{UiCommand::SetOverlayVisible{true}},
    };
    const char* names[] = {"session:state",    "session:segment",   "session:levels",   "session:metrics",
                           "app:alert",        "app:alert-cleared", "meeting:detected", "settings:changed",
                           "app:accessibility", ""};
    for (std::size_t i = 0; i < std::size(events); ++i) EXPECT_EQ(events[i].name(), names[i]) << i;

    EXPECT_EQ(events[1].payload()["segment"]["id"], "them-1");
    EXPECT_EQ(events[4].payload()["kind"].dump(), R"({"kind":"echoDetected"})");
    EXPECT_EQ(events[5].payload().dump(), R"("alert-1")");
    // Compared as text, so key order counts too; it is not the alphabetical order that nlohmann's
    // default object type would give.
    EXPECT_EQ(events[8].payload().dump(), R"({"reduceTransparency":false,"increaseContrast":true,"reduceMotion":false})");
    EXPECT_TRUE(events[9].payload().is_null());
}

TEST(UiCommandTest, AccountPageWords) {
    const std::pair<AccountPage, const char*> pages[] = {
        {AccountPage::Overview, "overview"}, {AccountPage::Usage, "usage"}, {AccountPage::Devices, "devices"},
        {AccountPage::Meetings, "meetings"}, {AccountPage::Terms, "terms"}, {AccountPage::Privacy, "privacy"},
    };
    for (const auto& [page, word] : pages) {
        EXPECT_EQ(account_page_word(page), word);
        EXPECT_EQ(parse_account_page(word), page);
    }
    // Matching is case-sensitive, and an unknown word gives none rather than a default page.
    EXPECT_EQ(parse_account_page("Overview"), std::nullopt);
}

}  // namespace
}  // namespace qx::engine

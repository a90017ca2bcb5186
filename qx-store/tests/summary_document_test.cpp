/*
 * Checks how a summary's JSON is read into typed values and a recap, using literal JSON and no
 * database. The early tests take the small pieces, line references, texts and speaker names, and
 * the later ones the readers that combine them into decisions, questions, action items, chapters
 * and the recap. Line maps and speaker names are built by hand and passed in, so the tests also
 * fix what happens when a line or key is not in them. Malformed elements are expected to drop out
 * without failing the rest.
 */
#include "qx/store/summary_document.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace qx::store {
namespace {

using nlohmann::json;

// A reference is a capital L, at most one plus sign, then digits up to the end. The two large
// cases sit on the 32-bit edge: 4294967295 still fits, and one more gives no value instead of
// wrapping to 0.
TEST(SummaryDocument, LineReferences) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> expected;
    };
    const Case cases[] = {
        {"L12", 12}, {"L+3", 3}, {"L007", 7}, {"L4294967295", 4294967295U},
        {"L", {}},   {"L+", {}}, {"L-1", {}}, {"12", {}}, {"L1x", {}}, {"L 5", {}}, {"l5", {}},
        {"L4294967296", {}}, {" L5", {}}, {"L++1", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_line_ref(c.text), c.expected) << c.text;
    // Order and duplicates are kept. The number 5 and " L4" with its leading space are dropped, so
    // lines, unlike start_line, are not trimmed.
    EXPECT_EQ(line_refs(json::parse(R"({"lines":["L3","x",5,"L3"," L4","L1"]})")),
              (std::vector<std::uint32_t>{3, 3, 1}));
    EXPECT_TRUE(line_refs(json::parse(R"({"lines":"L3"})")).empty());
    EXPECT_EQ(start_line_ref(json::parse(R"({"start_line":"  L9 "})")), 9U);  // start_line is trimmed
    const LineMap lines{{3, 3000}};
    // L7 is not in the map, so the search goes on to L3 and returns it with its mapped value,
    // 3000.
    EXPECT_EQ(first_known_line(json::parse(R"({"lines":["L7","L3"]})"), lines), (LineRef{3, 3000}));
    EXPECT_FALSE(first_known_line(json::parse(R"({"lines":["L7"]})"), lines).has_value());
}

TEST(SummaryDocument, TextsAndActionFields) {
    // Strings and the "text" of objects are both taken and trimmed. The blank string, the number
    // and the object without "text" leave no gap in the result.
    EXPECT_EQ(summary_texts(json::parse(R"(["  ","A",{"text":" B "},3,{"x":"C"}])")),
              (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(summary_texts(json::parse(R"({"text":"A"})")).empty());
    // A blank task counts as missing, so "text" is used; when both are filled, the task wins.
    EXPECT_EQ(action_text(json::parse(R"({"task":" ","text":"Call back"})")), "Call back");
    EXPECT_EQ(action_text(json::parse(R"({"task":"Do","text":"Other"})")), "Do");
    EXPECT_FALSE(action_text(json::parse(R"({"task":"","text":""})")).has_value());
    // The blank due_text is passed over and due_date is taken before due.
    EXPECT_EQ(action_due(json::parse(R"({"due_text":" ","due_date":"2025-01-31","due":"x"})")), "2025-01-31");
    // Only the object with "kept" survives: a plain string is no action item, although
    // summary_texts would accept it.
    EXPECT_EQ(summary_action_items(json::parse(R"({"action_items":["plain",{"task":""},{"text":"kept"},5]})")).size(),
              1U);
    EXPECT_TRUE(summary_action_items(json::parse(R"([1])")).empty());
}

TEST(SummaryDocument, SpeakerNamesPreferLabelsOverHints) {
    // The key "unknown" is stored as "them", long keys are cut to 16 characters, and the blank
    // label of v2 counts as no label.
    const std::vector<SpeakerEntry> speakers = {
        {"me", "Myself", true},
        {"unknown", " Remote side ", false},
        {"v1", std::nullopt, false},
        {"abcdefghijklmnopXYZ", "Long One", false},
        {"v2", "  ", false},
    };
    // Hints only fill gaps: v1 and v2 take theirs, while "them" keeps its label over "Hinted". The
    // key " v3 " is trimmed; the blank name and the numeric key are dropped.
    const auto doc = json::parse(R"({"speaker_hints":[
        {"key":"v1","name":" Bob "},{"key":"them","name":"Hinted"},{"key":"v2","name":"Vee"},
        {"key":" v3 ","name":"Trimmed"},{"key":"v4","name":" "},{"key":5,"name":"x"}]})");
    const auto names = speaker_names(speakers, doc);
    EXPECT_EQ(names, (SpeakerNames{{"me", "Myself"},
                                   {"them", "Remote side"},
                                   {"v1", "Bob"},
                                   {"abcdefghijklmnop", "Long One"},
                                   {"v2", "Vee"},
                                   {"v3", "Trimmed"}}));
    // The user is marked by the flag and gets no name, even though the map holds "Myself".
    EXPECT_EQ(resolve_speaker(names, "me"), (SpeakerRef{"me", true, std::nullopt}));
    EXPECT_EQ(resolve_speaker(names, "unknown"), (SpeakerRef{"unknown", false, "Remote side"}));
    // The lookup uses the first 16 characters, so a different tail still finds the name, while the
    // result keeps the full key as given.
    EXPECT_EQ(resolve_speaker(names, "abcdefghijklmnopQQQ"), (SpeakerRef{"abcdefghijklmnopQQQ", false, "Long One"}));
    EXPECT_EQ(resolve_speaker(names, "v9"), (SpeakerRef{"v9", false, std::nullopt}));
}

TEST(SummaryDocument, ReadsDecisionsQuestionsActionItemsAndChapters) {
    const auto doc = json::parse(R"({
        "decisions":[{"text":" Ship ","status":"open","lines":["L7","L3"]},{"text":"B","status":"Open"},
                     {"text":"C","status":"disagreed"},"plain",{"text":" "}],
        "questions":[{"text":"Why?","asked_by":"me","lines":["L3"]},{"text":"When?","asked_by":"v1"},{"asked_by":"x"}],
        "action_items":[{"task":"Send notes","owner":"v1","due_text":" ","due_date":"Fri","lines":["L9"]},
                        {"task":"","text":""},{"text":"Book room"},{"task":"Third"}],
        "chapters":[{"title":"Intro","start_line":"L9","points":["a",{"text":"b"}]},{"title":"Body","start_line":" L3 "},
                    {"points":["x"]}]})");
    const LineMap lines{{3, 1500}};
    const SpeakerNames names{{"v1", "Bob"}};

    const auto decisions = read_decisions(doc["decisions"], lines);
    ASSERT_EQ(decisions.size(), 3U);
    EXPECT_EQ(decisions[0], (SummaryDecision{"Ship", DecisionStatus::Open, LineRef{3, 1500}}));
    // The status is matched by exact case: "Open" is not "open" and falls back to Agreed.
    EXPECT_EQ(decisions[1].status, DecisionStatus::Agreed);
    EXPECT_EQ(decisions[2].status, DecisionStatus::Disagreed);

    const auto questions = read_questions(doc["questions"], names, lines);
    ASSERT_EQ(questions.size(), 2U);
    EXPECT_EQ(questions[0], (SummaryQuestion{"Why?", SpeakerRef{"me", true, std::nullopt}, LineRef{3, 1500}}));
    EXPECT_EQ(questions[1].asked_by, (SpeakerRef{"v1", false, "Bob"}));

    // The recap's items link by position among the kept elements and by exact text.
    const MeetingRecap recap{{}, {{std::nullopt, "Send notes", std::nullopt, true},
                                  {std::nullopt, "Book room", std::nullopt, false},
                                  {std::nullopt, "Third!", std::nullopt, true}}};
    // The item with blank texts takes no position, so "Book room" is at index 1 on both sides.
    const auto items = read_action_items(doc, recap, names, lines);
    ASSERT_EQ(items.size(), 3U);
    EXPECT_EQ(items[0], (SummaryActionItem{"Send notes", SpeakerRef{"v1", false, "Bob"}, "Fri", std::nullopt, 0U, true}));
    EXPECT_EQ(items[1].recap_index, 1U);
    EXPECT_FALSE(items[1].done);
    // "Third" and "Third!" share position 2 but differ in text, so the item gets neither the index
    // nor the tick.
    EXPECT_FALSE(items[2].recap_index.has_value());
    EXPECT_FALSE(items[2].done);
    EXPECT_FALSE(read_action_items(doc, MeetingRecap{}, names, lines)[0].recap_index.has_value());

    const auto chapters = read_chapters(doc["chapters"], lines);
    ASSERT_EQ(chapters.size(), 2U);
    // An unknown start line leaves the chapter without a line but does not drop it; a missing
    // title does.
    EXPECT_EQ(chapters[0], (SummaryChapter{"Intro", std::nullopt, {"a", "b"}}));
    EXPECT_EQ(chapters[1].line, (LineRef{3, 1500}));
    EXPECT_TRUE(chapters[1].points.empty());
}

TEST(RecapFromSummary, BuildsBulletsOwnersAndKeepsTicks) {
    const auto doc = json::parse(R"({
        "tldr":["  ","A",{"text":"B"},3],
        "decisions":["C",{"text":" D "}],
        "action_items":[{"task":"","text":"Send notes","owner":"me"},{"task":"Same","owner":"v7"},
                        {"task":"Same","owner":"unknown","due":"soon"},"dropped"]})");
    const SpeakerNames names{{"them", "Them side"}};
    // Two old items share the text "Same" and only the first is ticked. The tick must reach the
    // first new "Same" and not both.
    const MeetingRecap old{{"old bullet"}, {{std::nullopt, "Same", std::nullopt, true},
                                             {std::nullopt, "Same", std::nullopt, false},
                                             {std::nullopt, "Gone", std::nullopt, true}}};
    const auto recap = recap_from_summary(doc, "我", names, old);
    EXPECT_EQ(recap.bullets, (std::vector<std::string>{"A", "B", "C", "D"}));
    // The key v7 has no name, so its item stays without an owner, while "unknown" is looked up as
    // "them".
    EXPECT_EQ(recap.action_items,
              (std::vector<ActionItem>{{"我", "Send notes", std::nullopt, false},
                                       {std::nullopt, "Same", std::nullopt, true},
                                       {"Them side", "Same", "soon", false}}));
    EXPECT_EQ(recap_from_summary(doc, "Me", names, std::nullopt).action_items[0].owner, "Me");
    // A document that is not an object gives an empty recap; the old bullets and items are not
    // carried over.
    const auto empty = recap_from_summary(json::parse(R"(["tldr"])"), "Me", names, old);
    EXPECT_TRUE(empty.bullets.empty());
    EXPECT_TRUE(empty.action_items.empty());
}

}  // namespace
}  // namespace qx::store

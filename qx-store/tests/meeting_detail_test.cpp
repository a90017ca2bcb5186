/*
 * Compares what meeting_detail reports for one meeting with values worked out by hand. The fixture
 * inserts meeting m1 before the test body runs; tests then add segments and glossary terms through
 * the store, and use raw SQL for states the helpers do not produce, such as a negative start or a
 * malformed document. The expected results join several sources: the meeting row, its segments,
 * the glossary terms, and the recap and summary JSON. Two tests also compare serialized text, so
 * field order matters there.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qx/json.hpp"
#include "store_test_support.hpp"

namespace qx::store::testing {
namespace {

class MeetingDetailTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_TRUE(store().insert_meeting(NewMeeting{"m1", "Stored title", "Zoom", 5000, {}, std::nullopt}).has_value());
    }
    // A failed ASSERT in here returns from this helper alone; the test body goes on.
    void add(std::string id, Channel stream, std::optional<Speaker> speaker, std::uint64_t start,
             Stability stability = Stability::Final, std::vector<GlossaryHit> hits = {}) {
        Segment s;
        s.id = std::move(id);
        s.stream = stream;
        s.speaker = std::move(speaker);
        s.start_ms = start;
        s.stability = stability;
        s.glossary_hits = std::move(hits);
        ASSERT_TRUE(store().upsert_segment("m1", s).has_value());
    }
    GlossaryTerm term(std::string source, std::optional<std::string> target) {
        // target is tested after it has been moved from. This works because braced initializers
        // run left to right and a moved-from std::optional still holds a value, so a given target
        // yields Translate and a missing one KeepOriginal.
        GlossaryTermInput in{std::nullopt, std::move(source), std::move(target),
                             target ? GlossaryMode::Translate : GlossaryMode::KeepOriginal, GlossaryScope::Personal,
                             Language::En, Language::Zh};
        return store().upsert_glossary_term(in).value();
    }
    MeetingDetail detail() {
        auto d = store().meeting_detail("m1");
        // The streamed text is evaluated on failure alone, so error() is not called on a good
        // result. After a failure the test carries on with an empty detail.
        EXPECT_TRUE(d.has_value()) << d.error().message();
        return d.value_or(MeetingDetail{});
    }
};

TEST_F(MeetingDetailTest, MissingMeetingIsNotFoundEvenWithSegments) {
    // Segments refer to meetings, so foreign keys go off on this connection to let in a segment
    // whose meeting does not exist. The lookup has to fail on the missing meeting row instead of
    // building a detail from the segment.
    raw().exec("PRAGMA foreign_keys = OFF; INSERT INTO segments(meeting_id, seq, data) VALUES ('ghost', 0, '{}')");
    auto d = store().meeting_detail("ghost");
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(to_app_error(d.error()), (AppError{"not_found", "not found: meeting ghost"}));
}

TEST_F(MeetingDetailTest, MeetingWithoutSegments) {
    const auto d = detail();
    EXPECT_EQ(d.summary.id, "m1");
    EXPECT_EQ(d.summary.title, "Stored title");
    EXPECT_EQ(d.segment_count, 0U);
    EXPECT_TRUE(d.speakers.empty());
    EXPECT_TRUE(d.glossary_hits.empty());
    EXPECT_FALSE(d.recap.has_value());
    EXPECT_FALSE(d.ai_summary.has_value());
    nlohmann::ordered_json j = d;
    // ordered_json keeps insertion order, so comparing the text from recap to the end pins both
    // the order of these fields and the rule that missing values are written as null, not left
    // out.
    EXPECT_EQ(json::dump(j).substr(json::dump(j).find(",\"recap\"")),
              R"(,"recap":null,"glossaryHits":[],"speakers":[],"segmentCount":0,"aiSummary":null})");
}

TEST_F(MeetingDetailTest, SpeakersSegmentCountAndGlossaryHits) {
    auto a = term("alpha", "甲");
    // Without a target, the count expected below shows the source, beta, in the target's place.
    auto b = term("beta", std::nullopt);
    auto c = term("gamma", "丙");
    auto gone = term("gone", "无");
    add("me-1", Channel::Me, std::nullopt, 100, Stability::Final, {{a.id, 0, 1}, {b.id, 2, 3}});
    // This segment also hits a term that is deleted before the detail is read; that hit must leave
    // no entry.
    add("them-2", Channel::Them, Speaker{"v1", std::nullopt}, 200, Stability::Final, {{b.id, 0, 1}, {gone.id, 0, 1}});
    add("them-3", Channel::Them, Speaker{"v1", "Anna"}, 300, Stability::Final, {{a.id, 0, 1}});
    // The empty key is reported as unknown, with the label x. them-6 also starts at 250 but has no
    // speaker, and adds no entry of its own.
    add("them-4", Channel::Them, Speaker{"", "x"}, 250);
    // Earliest start, yet partial: it adds neither v2 to the speakers nor one to the segment count
    // (six added, five counted).
    add("them-5", Channel::Them, Speaker{"v2", "Partial"}, 50, Stability::Partial, {{a.id, 0, 1}, {c.id, 0, 1}});
    add("them-6", Channel::Them, std::nullopt, 250, Stability::Final, {{b.id, 0, 1}});
    ASSERT_TRUE(store().delete_glossary_term(gone.id).has_value());

    const auto d = detail();
    EXPECT_EQ(d.segment_count, 5U);
    // Speakers come in the order of their first start: me at 100, v1 at 200, unknown at 250.
    EXPECT_EQ(d.speakers, (std::vector<SpeakerEntry>{{"me", std::nullopt, true},
                                                     {"v1", std::nullopt, false},  // earliest segment has no label
                                                     {"unknown", "x", false}}));
    // a and b are hit three times each (the partial segment counts): listing order
    // between them (hits in the glossary table, then source); c once.
    EXPECT_EQ(d.glossary_hits, (std::vector<GlossaryHitCount>{{a.id, "alpha", "甲", 3},
                                                              {b.id, "beta", "beta", 3},
                                                              {c.id, "gamma", "丙", 1}}));
}

TEST_F(MeetingDetailTest, SummaryViewWithLinesSpeakersAndRecapLinks) {
    add("them-1", Channel::Them, Speaker{"v1", " Anna "}, 1000);  // seq 0
    add("me-2", Channel::Me, std::nullopt, 2000);                  // seq 1
    add("them-3", Channel::Them, Speaker{"v2", std::nullopt}, 3000);  // seq 2
    // add takes an unsigned start, so a negative one has to be written with raw SQL. The line
    // reference to this segment is expected to read 0.
    raw().exec(R"(UPDATE segments SET data = json_set(data, '$.startMs', -5) WHERE seq = 2)");
    // Several shapes meet in one summary: tldr holds a plain string and an object, the first
    // action item has empty text and is dropped, and some titles, bullets and line labels carry
    // spaces that must be trimmed.
    raw().exec(R"(UPDATE meetings SET summary_state = 'ready', recap = '{"bullets":[" Headline "],"actionItems":[)"
               R"({"owner":null,"text":"Send notes","due":null,"done":true},{"owner":null,"text":"Other","due":null,"done":true}]}',)"
               R"( summary = '{"title":"  Planning  ","tldr":["One",{"text":"Two"}],)"
               R"("decisions":[{"text":"Ship","lines":["L7","L1"]},{"text":"Wait","status":"disagreed","lines":["L9"]}],)"
               R"("action_items":[{"text":"","task":""},{"task":"Send notes","owner":"v1","lines":["L2"]},{"task":"Others","owner":"unknown"}],)"
               R"("questions":[{"text":"Budget?","asked_by":"v2"}],)"
               R"("chapters":[{"title":"Intro","start_line":" L0 ","points":["p"]}],)"
               R"("speaker_hints":[{"key":"v1","name":"Hint"},{"key":"v2","name":"Bert"},{"key":"them","name":"Room"}]}')");
    const auto d = detail();
    // The summary's title takes the place of the stored one, and the first recap bullet becomes
    // the headline.
    EXPECT_EQ(d.summary.title, "Planning");
    EXPECT_EQ(d.summary.headline, "Headline");
    EXPECT_EQ(d.summary.summary_state, SummaryState::Ready);
    ASSERT_TRUE(d.recap.has_value());
    ASSERT_TRUE(d.ai_summary.has_value());
    const SummaryView& v = *d.ai_summary;
    EXPECT_EQ(v.title, "Planning");
    EXPECT_EQ(v.overview, (std::vector<std::string>{"One", "Two"}));
    // L7 names no stored line, so the reference falls to the next label, L1, which is seq 1 at
    // 2000. L9 has no such fallback and gives no reference. A decision without a status counts as
    // agreed.
    EXPECT_EQ(v.decisions, (std::vector<SummaryDecision>{{"Ship", DecisionStatus::Agreed, LineRef{1, 2000}},
                                                         {"Wait", DecisionStatus::Disagreed, std::nullopt}}));
    ASSERT_EQ(v.action_items.size(), 2U);
    // Owner v1 takes the label from its segment ahead of the hint. The task equals the text of
    // recap item 0, so the entry carries that index and its done flag.
    EXPECT_EQ(v.action_items[0],
              (SummaryActionItem{"Send notes", SpeakerRef{"v1", false, "Anna"}, std::nullopt, LineRef{2, 0}, 0U, true}));
    // Others is not equal to the recap's Other, so it gets no index and stays not done. The hint
    // under the key them names the unknown speaker.
    EXPECT_EQ(v.action_items[1],
              (SummaryActionItem{"Others", SpeakerRef{"unknown", false, "Room"}, std::nullopt, std::nullopt,
                                 std::nullopt, false}));
    // The segment of v2 has no label, so the hint supplies the name.
    EXPECT_EQ(v.questions, (std::vector<SummaryQuestion>{{"Budget?", SpeakerRef{"v2", false, "Bert"}, std::nullopt}}));
    EXPECT_EQ(v.chapters, (std::vector<SummaryChapter>{{"Intro", LineRef{0, 1000}, {"p"}}}));
    nlohmann::ordered_json j = v;
    EXPECT_EQ(json::dump(j["actionItems"][0]),
              R"({"task":"Send notes","owner":{"key":"v1","me":false,"name":"Anna"},"due":null,)"
              R"("line":{"seq":2,"startMs":0},"recapIndex":0,"done":true})");
}

TEST_F(MeetingDetailTest, SummaryThatIsNotAnObjectGivesAnEmptyView) {
    raw().exec(R"(UPDATE meetings SET summary = '[1,2]')");
    const auto d = detail();
    ASSERT_TRUE(d.ai_summary.has_value());
    // Valid JSON of the wrong shape still gives a view, with its fields at their defaults; a
    // meeting without a summary gives no view at all.
    EXPECT_EQ(*d.ai_summary, SummaryView{});
}

TEST_F(MeetingDetailTest, UnreadableDocumentsFailTheDetail) {
    // Malformed JSON already fails the row's SQL (the displayed title reads inside it).
    raw().exec("UPDATE meetings SET summary = '{'");
    EXPECT_EQ(store().meeting_detail("m1").error().kind(), StoreError::Kind::Sqlite);
    // JSON that SQLite reads but the strict reader refuses (a repeated key).
    for (const char* sql : {R"(UPDATE meetings SET summary = '{"a":1,"a":2}')", "UPDATE meetings SET summary = NULL, recap = '{}'",
                            "UPDATE meetings SET recap = NULL, languages = '{\"mine\":\"xx\",\"theirs\":\"en\"}'"}) {
        // The second and third statements clear the document broken before them, so each failure
        // has one cause: a repeated key in summary, then an empty recap object, then languages
        // with the code xx.
        raw().exec(sql);
        auto d = store().meeting_detail("m1");
        ASSERT_FALSE(d.has_value()) << sql;
        EXPECT_EQ(d.error().kind(), StoreError::Kind::Serialization) << sql;
    }
}

}  // namespace
}  // namespace qx::store::testing

// One pass over one meeting against a fake product server: the request bodies, the
// order in which a meeting reaches the server (early header, bounded segment batches,
// complete header, summary), the server's refusals and how each success is recorded
// in the store's counters.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/sync/header_fields.hpp"
#include "qx/sync/summary_reply_json.hpp"
#include "sync_fixture.hpp"

namespace qx::sync::testing {
namespace {

using namespace std::chrono_literals;

// Builds a line spoken by the other side, with nothing set but the fields the speaker list depends
// on.
Segment remote(std::optional<Speaker> speaker, std::string text = "x") {
    Segment s;
    s.stream = Channel::Them;
    s.speaker = std::move(speaker);
    s.source_text = std::move(text);
    return s;
}

TEST(SegmentUploadJson, WritesTheSegmentAsTheServerReadsIt) {
    struct Case {
        const char* what;
        Segment segment;
        std::string json;
    };
    // The speaker key has 19 letters and the expected JSON holds the first 16 of them, so every
    // case built from this segment also checks that cut.
    Segment full;
    full.stream = Channel::Them;
    full.speaker = Speaker{"abcdefghijklmnopqrs", "Alice"};
    full.source_lang = Language::En;
    full.target_lang = Language::Zh;
    full.source_text = "hi";
    full.target_text = "你好";
    full.start_ms = 1500;
    full.end_ms = 2500;
    // An end before the start, or no end at all, is written as the start: start 1500 with end 1000
    // gives endMs 1500. A missing source language becomes an empty string, not null.
    Segment backwards = full;
    backwards.end_ms = 1000;
    Segment open = full;
    open.end_ms.reset();
    open.source_lang.reset();
    // A polished translation takes the place of the first one; the server gets a single text and
    // is not told which it was.
    Segment polished = full;
    polished.polished_target = "您好";
    // Texts are cut to 4000 characters, not bytes: 3999 letters plus the first of the two Chinese
    // characters remain, although that character alone takes three bytes. Being on the user's own
    // channel, the line is sent with the key "me" in place of its speaker's key.
    Segment long_text = full;
    long_text.stream = Channel::Me;
    long_text.source_text = std::string(5000, 'a');
    long_text.target_text = std::string(3999, 'b') + "说说";

    // The objects are compared as text, so the keys have to stand in alphabetical order here. This
    // is the part shared by the cases that keep the remote speaker.
    const std::string tail = R"(,"speaker":"abcdefghijklmnop","startMs":1500,"targetLang":"zh",)";
    const std::vector<Case> cases = {
        {"full", full,
         R"({"endMs":2500,"original":"hi","seq":7,"sourceLang":"en")" + tail + R"("translation":"你好","ver":3})"},
        {"end before start", backwards,
         R"({"endMs":1500,"original":"hi","seq":7,"sourceLang":"en")" + tail + R"("translation":"你好","ver":3})"},
        {"no end, no source language", open,
         R"({"endMs":1500,"original":"hi","seq":7,"sourceLang":"")" + tail + R"("translation":"你好","ver":3})"},
        {"polished", polished,
         R"({"endMs":2500,"original":"hi","seq":7,"sourceLang":"en")" + tail + R"("translation":"您好","ver":3})"},
        {"long texts", long_text,
         R"({"endMs":2500,"original":")" + std::string(4000, 'a') +
             R"(","seq":7,"sourceLang":"en","speaker":"me","startMs":1500,"targetLang":"zh","translation":")" +
             std::string(3999, 'b') + R"(说","ver":3})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(json::dump(segment_upload_json(store::PendingSegment{7, 3, c.segment})), c.json);
    }
}

TEST(CollectSpeakers, OneEntryPerKeyInOrderOfFirstAppearance) {
    // On the user's own channel the speaker's key is replaced by "me". The name is kept all the
    // same, as the first expected entry shows.
    Segment mine;
    mine.stream = Channel::Me;
    mine.speaker = Speaker{"s9", "ignored for me"};
    const std::vector<Segment> segments = {
        mine,
        remote(Speaker{"s1", "Alice"}),
        remote(Speaker{"s1", "Alicia"}),
        remote(Speaker{"s2", std::nullopt}),
        remote(std::nullopt),
        remote(Speaker{"", "Nobody"}),
    };
    // The first name given for a key stays, so s1 is Alice and not Alicia. A line without a
    // speaker falls under "them", which has no name, and the line with an empty key adds neither
    // an entry nor its name.
    const std::vector<UploadSpeaker> expected = {
        {"me", "ignored for me", true},
        {"s1", "Alice", false},
        {"s2", std::nullopt, false},
        {"them", std::nullopt, false},
    };
    EXPECT_EQ(collect_speakers(segments), expected);
}

TEST(HeaderJson, WritesTheHeaderWithItsEndOnlyWhenAskedAndEnded) {
    // The values are chosen to meet each conversion: the title of 301 characters is cut to 300,
    // the name of 130 to 120, and the app's name loses its space and capitals. The first language
    // is the user's and the second the meeting's.
    store::SyncCandidate m;
    m.id = "m1";
    m.title = std::string(299, 't') + "题目";
    m.app_name = "Microsoft Teams";
    m.started_at = 1700000000123;
    m.duration_ms = 90000;
    m.languages = {Language::Zh, Language::En};
    const std::vector<UploadSpeaker> speakers = {{"me", std::nullopt, true},
                                                 {"s1", std::string(130, 'n'), false}};
    const std::string head = R"({"app":"microsoftteams",)";
    const std::string rest = R"("meetingLanguage":"en","myLanguage":"zh","speakers":[{"key":"me","name":"","role":"me"},)"
                             R"({"key":"s1","name":")" +
                             std::string(120, 'n') + R"(","role":"them"}],"startedAt":"2023-11-14T22:13:20.123Z",)";
    const std::string title = R"("title":")" + std::string(299, 't') + R"(题"})";

    // The end is asked for, but the meeting has none yet. The duration is then held back as well,
    // so 90000 in the row is sent as 0.
    EXPECT_EQ(json::dump(header_json(m, speakers, true, std::nullopt)),
              head + R"("durationMs":0,"endedAt":null,)" + rest + R"("timeZone":null,)" + title);
    m.ended_at = 1700000090123;
    // The meeting has ended, but the caller asked for the header without its end; apart from the
    // time zone this must give the same text as for a live meeting.
    EXPECT_EQ(json::dump(header_json(m, speakers, false, "Europe/Berlin")),
              head + R"("durationMs":0,"endedAt":null,)" + rest + R"("timeZone":"Europe/Berlin",)" + title);
    EXPECT_EQ(json::dump(header_json(m, speakers, true, "UTC")),
              head + R"("durationMs":90000,"endedAt":"2023-11-14T22:14:50.123Z",)" + rest + R"("timeZone":"UTC",)" +
                  title);
}

TEST(SummaryReplies, ReadTheServersSummaryAndHeaderReplies) {
    struct Case {
        std::string text;
        bool reads;
        std::string state;
        bool has_error;
        bool has_summary;
    };
    // A reply reads only if it is an object whose state is a string. A null error or summary
    // counts as absent and unknown keys are ignored, but an error of another type makes the whole
    // reply unreadable.
    const std::vector<Case> summary_cases = {
        {R"({"state":"ready","summary":{"title":"T"},"extra":1})", true, "ready", false, true},
        {R"({"state":"failed","error":"too_short","summary":null})", true, "failed", true, false},
        {R"({"state":"pending","error":null})", true, "pending", false, false},
        {R"({"summary":{}})", false, "", false, false},
        {R"({"state":5})", false, "", false, false},
        {R"({"state":"failed","error":7})", false, "", false, false},
        {R"(["ready"])", false, "", false, false},
    };
    for (const auto& c : summary_cases) {
        SCOPED_TRACE(c.text);
        auto read = SummaryReplyJson::from_json(*json::parse(c.text));
        ASSERT_EQ(read.has_value(), c.reads);
        // A reply that does not read has no fields to compare, and reading them through the empty
        // result would not be valid.
        if (!read) continue;
        EXPECT_EQ(read->reply.state, c.state);
        EXPECT_EQ(read->reply.error.has_value(), c.has_error);
        EXPECT_EQ(read->reply.summary.has_value(), c.has_summary);
    }
    // A header reply may leave the summary out or send null, and then it reads without one. A
    // summary that is present has to be readable itself: an empty object or a plain string makes
    // the whole header reply unreadable.
    EXPECT_FALSE(HeaderReply::from_json(*json::parse("{}"))->summary);
    EXPECT_FALSE(HeaderReply::from_json(*json::parse(R"({"summary":null,"id":"m1"})"))->summary);
    EXPECT_EQ(HeaderReply::from_json(*json::parse(R"({"summary":{"state":"running"}})"))->summary->state, "running");
    EXPECT_FALSE(HeaderReply::from_json(*json::parse(R"({"summary":{}})")).has_value());
    EXPECT_FALSE(HeaderReply::from_json(*json::parse(R"({"summary":"ready"})")).has_value());
}

// Adds the usual routes and two views of the requests made so far, which show how a pass split and
// ordered its calls.
class MeetingUploadTest : public SyncTest {
protected:
    // Accepts the header and every segment batch of one meeting. The summary routes are left to
    // the tests that need them, and the default header reply carries no summary state.
    void route_ok(const std::string& id, std::string header_reply = "{}") {
        server.route("PUT", header_of(id), HttpReply::json(200, std::move(header_reply)));
        server.route("POST", segments_of(id), HttpReply::json(200, "{}"));
    }
    // The number of segments in each batch POSTed so far, in order.
    std::vector<std::size_t> batch_sizes() const {
        std::vector<std::size_t> out;
        const auto reqs = server.requests();
        // Walks by index because body(i) counts all requests, headers included, and not only the
        // batches.
        for (std::size_t i = 0; i < reqs.size(); ++i) {
            if (reqs[i].method == "POST" && reqs[i].path.ends_with("/segments")) out.push_back(body(i)["segments"].size());
        }
        return out;
    }
    // Compares the whole text, method and path, as in "PUT /api/v1/app/meetings/m1".
    std::size_t count_of(const std::string& call) const {
        const auto all = calls();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), call));
    }
};

TEST_F(MeetingUploadTest, ALiveMeetingIsAnnouncedEarlyAndItsEndFollowsOnceItEnds) {
    add_meeting("m1");
    add_segments("m1", 3);
    // The same reply answers the early and the complete header. Its summary state must be ignored
    // the first time, where the row stays "none", and be taken over the second time.
    route_ok("m1", R"({"summary":{"state":"pending"}})");

    EXPECT_EQ(pass("m1"), std::nullopt);
    EXPECT_EQ(calls(), (std::vector<std::string>{"PUT /api/v1/app/meetings/m1", "POST /api/v1/app/meetings/m1/segments"}));
    const Json early = body(0);
    EXPECT_EQ(early["endedAt"], nullptr);
    EXPECT_EQ(early["durationMs"], 0);
    EXPECT_EQ(early["app"], "microsoftteams");
    EXPECT_EQ(early["speakers"], Json::parse(R"([{"key":"them","name":"","role":"them"}])"));
    // The zone belongs to the machine that runs the test and may be unknown, so the expected value
    // is asked for in the same way instead of being written down.
    EXPECT_EQ(early["timeZone"], local_time_zone_name() ? Json(*local_time_zone_name()) : Json(nullptr));
    EXPECT_EQ(body(1)["segments"].size(), 3U);
    EXPECT_EQ(body(1)["segments"][2]["seq"], 2);
    EXPECT_EQ(*server.requests()[0].header("authorization"), "Bearer tok");
    EXPECT_EQ(column("m1", "header_synced_ver"), "1");
    EXPECT_EQ(pending_count("m1"), 0);
    EXPECT_EQ(column("m1", "summary_state"), "none");
    EXPECT_TRUE(updates().empty());

    // Ending the meeting raises the header version: the complete header goes up, and
    // the summary state in its reply is copied into the row.
    end_meeting("m1");
    EXPECT_EQ(pass("m1"), std::nullopt);
    // One more call and no batch: all segments were delivered by the first pass, and only the
    // header's new version was due.
    ASSERT_EQ(calls().size(), 3U);
    EXPECT_EQ(calls()[2], "PUT /api/v1/app/meetings/m1");
    EXPECT_EQ(body(2)["durationMs"], 60000);
    EXPECT_EQ(body(2)["endedAt"], utc_timestamp_text(clock.unix_ms()));
    EXPECT_EQ(column("m1", "header_synced_ver"), "2");
    EXPECT_EQ(column("m1", "summary_state"), "pending");
    EXPECT_EQ(updates(), (std::vector<std::string>{R"("m1")"}));
}

// Even a meeting that has already ended is first announced without its end. The end follows only
// once no segment is pending, so the server never sees a meeting as complete while lines are still
// missing.
TEST_F(MeetingUploadTest, AnEndedMeetingGoesUpInOnePassWithTwoHeaders) {
    add_meeting("m1");
    add_segments("m1", 450);
    end_meeting("m1");
    route_ok("m1");

    CycleState cycle;
    EXPECT_EQ(pass("m1", cycle), std::nullopt);
    EXPECT_EQ(calls().front(), "PUT /api/v1/app/meetings/m1");
    EXPECT_EQ(calls().back(), "PUT /api/v1/app/meetings/m1");
    EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{200, 200, 50}));
    EXPECT_EQ(body(0)["endedAt"], nullptr);
    // The calls are one header, three batches and the second header, which makes the complete
    // header the request with index 4.
    EXPECT_EQ(body(4)["durationMs"], 60000);
    EXPECT_EQ(cycle.batch_budget, kCycleBatches - 3);
    EXPECT_EQ(column("m1", "header_synced_ver"), column("m1", "header_ver"));
    EXPECT_EQ(pending_count("m1"), 0);
}

// A pass sends at most ten batches of 200 segments, so 2000 of the 2500 go up and 500 wait. The
// complete header has to wait with them, since it may only follow the last segment.
TEST_F(MeetingUploadTest, ALargeMeetingGoesUpTenBatchesAPassWithinTheCycleBudget) {
    add_meeting("m1");
    add_segments("m1", 2500);
    end_meeting("m1");
    add_meeting("m2", "u1", 1'700'000'100'000);
    add_segments("m2", 5);
    route_ok("m1");
    route_ok("m2");

    // One cycle is used for all the passes, because the budget of batches belongs to the cycle and
    // not to the meeting. It falls from 30 to 20 with the first ten batches and to 17 with the
    // three of the second pass.
    CycleState cycle;
    EXPECT_EQ(pass("m1", cycle), std::nullopt);
    EXPECT_EQ(batch_sizes().size(), 10U);
    EXPECT_EQ(pending_count("m1"), 500);
    EXPECT_EQ(calls().back(), "POST /api/v1/app/meetings/m1/segments");  // no complete header yet
    EXPECT_EQ(cycle.batch_budget, 20U);

    // The next pass sends the rest and the complete header.
    EXPECT_EQ(pass("m1", cycle), std::nullopt);
    EXPECT_EQ(pending_count("m1"), 0);
    EXPECT_EQ(batch_sizes().size(), 13U);
    // The 500 segments left over go up as 200, 200 and 100.
    EXPECT_EQ(batch_sizes().back(), 100U);
    EXPECT_EQ(cycle.batch_budget, 17U);
    EXPECT_EQ(calls().back(), "PUT /api/v1/app/meetings/m1");
    EXPECT_EQ(column("m1", "header_synced_ver"), column("m1", "header_ver"));

    // With the budget spent a meeting only gets its early header.
    cycle.batch_budget = 0;
    const std::size_t before = calls().size();
    EXPECT_EQ(pass("m2", cycle), std::nullopt);
    EXPECT_EQ(calls().size(), before + 1);
    EXPECT_EQ(calls().back(), "PUT /api/v1/app/meetings/m2");
    EXPECT_EQ(pending_count("m2"), 5);
}

TEST_F(MeetingUploadTest, ABatchTheServerDoesNotKnowTheMeetingForIsSentAgainAfterTheHeader) {
    add_meeting("m1");
    add_segments("m1", 2);
    // With the header marked as up to date the pass begins directly with the segments, which is
    // what lets the server's 404 arrive on a batch.
    ASSERT_TRUE(store->mark_header_synced("m1", 1).has_value());  // the server had it once
    server.route("PUT", header_of("m1"), HttpReply::json(200, "{}"));
    // The first batch is refused and the one sent after the new header is accepted; replies given
    // as a list are used in turn.
    server.route("POST", segments_of("m1"), {HttpReply::json(404, R"({"error":{"code":"not_found"}})"),
                                            HttpReply::json(200, "{}")});
    EXPECT_EQ(pass("m1"), std::nullopt);
    EXPECT_EQ(calls(), (std::vector<std::string>{"POST /api/v1/app/meetings/m1/segments", "PUT /api/v1/app/meetings/m1",
                                                 "POST /api/v1/app/meetings/m1/segments"}));
    EXPECT_EQ(body(1)["endedAt"], nullptr);
    // The batch is repeated unchanged, and the header sent in between carries no end, as for any
    // announcement.
    EXPECT_EQ(body(0), body(2));
    EXPECT_EQ(pending_count("m1"), 0);

    // A second failure of the resent batch is handled like any other: a refusal of this
    // meeting's request.
    add_segments("m1", 1);
    // From here on every batch gets a 404, so sending the header again does not help. The pass
    // gives up on the second refusal instead of going round in a loop, and the segment stays
    // pending for a later pass.
    server.route("POST", segments_of("m1"), HttpReply::json(404, "{}"));
    EXPECT_EQ(pass("m1"), (SyncStop{SyncStop::Skip{"POST " + segments_of("m1"), 404,
                                                   R"(Server { status: 404, code: "", retry_after: None })"}}));
    EXPECT_EQ(pending_count("m1"), 1);
}

// A 413 or a 400 would come back for the same lines every time. Those lines are therefore taken
// out of the queue although the server does not have them, or they would hold up everything behind
// them.
TEST_F(MeetingUploadTest, RejectedBatchesAreGivenUpAndTheNextOnesGoOn) {
    for (const std::uint16_t status : {413, 400}) {
        SCOPED_TRACE(status);
        const std::string id = "m" + std::to_string(status);
        add_meeting(id);
        add_segments(id, 250);
        ASSERT_TRUE(store->mark_header_synced(id, 1).has_value());
        // Of the 250 segments the first 200 are refused and the other 50 accepted, and nothing is
        // pending in the end. The pass itself ends without a stop.
        server.route("POST", segments_of(id), {HttpReply::json(status, R"({"error":{"code":"too_large"}})"),
                                               HttpReply::json(200, "{}")});
        EXPECT_EQ(pass(id), std::nullopt);
        EXPECT_EQ(pending_count(id), 0);
    }
    const auto warnings = logs.find("sync: segments rejected");
    ASSERT_EQ(warnings.size(), 2U);
    // The count is of lines, not of batches: one refused batch is 200 lines.
    EXPECT_EQ(*warnings[0].field("count"), "200");
    EXPECT_EQ(*warnings[0].field("error"), R"(Server { status: 413, code: "too_large", retry_after: None })");
    EXPECT_EQ(*warnings[0].field("meeting"), "m413");
    EXPECT_EQ(*warnings[0].field("status"), "413");
    EXPECT_EQ(*warnings[1].field("meeting"), "m400");
}

// Every batch of a pass refused: one warning for the meeting with all its lines.
TEST_F(MeetingUploadTest, TheLinesTheServerRefusedAreLoggedOncePerMeeting) {
    add_meeting("m1");
    add_segments("m1", 450);
    ASSERT_TRUE(store->mark_header_synced("m1", 1).has_value());
    // A route with a single reply gives it to every request, so all three batches are refused.
    server.route("POST", segments_of("m1"), HttpReply::json(413, R"({"error":{"code":"too_large"}})"));
    EXPECT_EQ(pass("m1"), std::nullopt);
    EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{200, 200, 50}));
    EXPECT_EQ(pending_count("m1"), 0);
    const auto warnings = logs.find("sync: segments rejected");
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].level, log::Level::warn);
    EXPECT_EQ(*warnings[0].field("meeting"), "m1");
    EXPECT_EQ(*warnings[0].field("status"), "413");
    // The sum over the three batches, 200 + 200 + 50.
    EXPECT_EQ(*warnings[0].field("count"), "450");
}

TEST_F(MeetingUploadTest, FailuresEndThePassWithTheirStopAndMarkNothing) {
    struct Case {
        HttpReply reply;
        SyncStop stop;
    };
    // Each failure asks something different of the caller: wait for as long as the server said,
    // forget a meeting deleted there, stop because nobody is signed in, try again without a given
    // delay, or pass over this one meeting.
    const std::vector<Case> cases = {
        {HttpReply::json(503, "{}").header("Retry-After", "120"), {SyncStop::Retry{120s}}},
        {HttpReply::json(410, "{}"), {SyncStop::Deleted{"POST " + segments_of("f1")}}},
        {HttpReply::json(401, "{}"), {SyncStop::SignedOut{}}},
        {HttpReply::dropped(), {SyncStop::Retry{}}},
        {HttpReply::json(409, R"({"error":{"code":"conflict"}})"),
         {SyncStop::Skip{"POST " + segments_of("f4"), 409, R"(Server { status: 409, code: "conflict", retry_after: None })"}}},
    };
    // The ids are f0 to f4 in the order of the cases. The expected stops name f1 and f4 in their
    // paths, so a case that is moved or inserted needs those changed as well.
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "f" + std::to_string(n++);
        SCOPED_TRACE(id);
        add_meeting(id);
        add_segments(id, 3);
        // The header is accepted, so the failure falls on the first batch and the three segments
        // must still be pending afterwards.
        server.route("PUT", header_of(id), HttpReply::json(200, "{}"));
        server.route("POST", segments_of(id), c.reply);
        std::optional<SyncStop> got = pass(id);
        EXPECT_EQ(got, c.stop);
        EXPECT_EQ(pending_count(id), 3);
    }
}

// The reply to a segment batch is not used: any success delivers it, with or without
// a body, JSON or not, and the ended meeting's end follows.
TEST_F(MeetingUploadTest, ASegmentBatchAnsweredWithAnySuccessIsDelivered) {
    // No content, plain text and broken JSON under a JSON type: the status alone decides.
    const std::vector<HttpReply> replies = {HttpReply::text(204, ""), HttpReply::text(200, "OK"),
                                            HttpReply::json(201, "not json")};
    int n = 0;
    for (const auto& reply : replies) {
        const std::string id = "d" + std::to_string(n++);
        SCOPED_TRACE(id);
        add_meeting(id);
        add_segments(id, 3);
        end_meeting(id);
        server.route("PUT", header_of(id), HttpReply::json(200, "{}"));
        server.route("POST", segments_of(id), reply);
        EXPECT_EQ(pass(id), std::nullopt);
        EXPECT_EQ(pending_count(id), 0);
        EXPECT_EQ(column(id, "header_synced_ver"), column(id, "header_ver"));
        EXPECT_EQ(calls().back(), "PUT " + header_of(id));
        // Just one batch was sent: an unreadable reply must not be taken for a failure and lead to
        // a second delivery.
        EXPECT_EQ(count_of("POST " + segments_of(id)), 1U);
    }
}

// The reply to the header that announces a live meeting is not looked at either: any
// success delivers it, and the segments follow.
TEST_F(MeetingUploadTest, AnEarlyHeaderAnsweredWithAnySuccessIsDelivered) {
    const std::vector<HttpReply> replies = {HttpReply::text(204, ""), HttpReply::text(200, "OK")};
    int n = 0;
    for (const auto& reply : replies) {
        const std::string id = "e" + std::to_string(n++);
        SCOPED_TRACE(id);
        add_meeting(id);
        add_segments(id, 3);
        server.route("PUT", header_of(id), reply);
        server.route("POST", segments_of(id), HttpReply::json(200, "{}"));
        EXPECT_EQ(pass(id), std::nullopt);
        // Had the reply been taken for a failure, the header would stay due and the segments would
        // not be sent in this pass.
        EXPECT_EQ(column(id, "header_synced_ver"), column(id, "header_ver"));
        EXPECT_EQ(pending_count(id), 0);
    }
}

// The header that carries the meeting's end is delivered by any success as well: a
// reply that does not read only carries no summary, and the user's summary request
// follows in the next pass.
TEST_F(MeetingUploadTest, TheEndingHeaderAnsweredWithAnySuccessIsDelivered) {
    // The third reply is valid JSON with a summary of the wrong type, the fourth is not JSON at
    // all. Both end up the same as an empty body.
    const std::vector<HttpReply> replies = {HttpReply::text(204, ""), HttpReply::text(200, "OK"),
                                            HttpReply::json(200, R"({"summary":5})"),
                                            HttpReply::json(201, "not json")};
    int n = 0;
    for (const auto& reply : replies) {
        const std::string id = "h" + std::to_string(n++);
        SCOPED_TRACE(id);
        add_meeting(id);
        add_segments(id, 2);
        // Marks both segments and the first header as delivered, so that after the meeting's end
        // the header with the end is the only upload left.
        ASSERT_TRUE(store->mark_segments_synced(id, {{0, 1}, {1, 1}}).has_value());
        ASSERT_TRUE(store->mark_header_synced(id, 1).has_value());
        end_meeting(id);
        raw_sql("UPDATE meetings SET summary_state = 'requested' WHERE id = '" + id + "'");
        server.route("PUT", header_of(id), reply);
        server.route("POST", summary_of(id), HttpReply::json(200, R"({"state":"running"})"));
        EXPECT_EQ(pass(id), std::nullopt);
        // The pass ends with the header, even though the request is waiting and the upload is now
        // complete; the request is sent by the pass after it.
        EXPECT_EQ(calls().back(), "PUT " + header_of(id));
        EXPECT_EQ(column(id, "header_synced_ver"), column(id, "header_ver"));
        EXPECT_EQ(column(id, "summary_state"), "requested");
        EXPECT_EQ(pass(id), std::nullopt);
        EXPECT_EQ(calls().back(), "POST " + summary_of(id));
        EXPECT_EQ(column(id, "summary_state"), "pending");
        // The header went up once over both passes. Treating the odd reply as a failure would show
        // up here as a second PUT.
        EXPECT_EQ(count_of("PUT " + header_of(id)), 1U);
    }
}

using SummaryPassTest = MeetingUploadTest;

TEST_F(SummaryPassTest, ARequestWaitsForTheUploadAndIsThenSent) {
    add_meeting("m1");
    add_segments("m1", 3);
    end_meeting("m1");
    // Sets the request before anything has been uploaded, as when the user asks while the upload
    // is still behind.
    raw_sql("UPDATE meetings SET summary_state = 'requested'");
    route_ok("m1");
    server.route("POST", summary_of("m1"), HttpReply::json(200, R"({"state":"running"})"));

    EXPECT_EQ(pass("m1"), std::nullopt);  // segments and complete header; no request yet
    for (const auto& call : calls()) EXPECT_NE(call, "POST " + summary_of("m1"));
    EXPECT_EQ(column("m1", "summary_state"), "requested");

    // Nothing is left to upload now, so this pass sends the request. The server's "running" is
    // stored as "pending", and that change is the only one announced.
    EXPECT_EQ(pass("m1"), std::nullopt);
    EXPECT_EQ(calls().back(), "POST " + summary_of("m1"));
    EXPECT_EQ(server.requests().back().body, "{}");
    EXPECT_EQ(column("m1", "summary_state"), "pending");
    EXPECT_EQ(updates(), (std::vector<std::string>{R"("m1")"}));
}

// The first 404 is taken as a loss and answered with a new upload. That it happened is remembered
// between the passes, so the same refusal after the upload is final; without that memory the
// meeting would be uploaded again and again.
TEST_F(SummaryPassTest, ALostMeetingIsUploadedAgainOnceThenTheRequestFails) {
    uploaded_meeting("m1", "requested");
    route_ok("m1");
    server.route("POST", summary_of("m1"), HttpReply::json(404, R"({"error":{"code":"no_meeting"}})"));

    EXPECT_EQ(pass("m1"), std::nullopt);
    EXPECT_EQ(logs.find("sync: the server lost the meeting; uploading it again").size(), 1U);
    // Both segments are pending again and the synced header version is 0, so the next pass starts
    // from the beginning. The request itself stays in the row.
    EXPECT_EQ(pending_count("m1"), 2);
    EXPECT_EQ(column("m1", "header_synced_ver"), "0");
    EXPECT_EQ(column("m1", "summary_state"), "requested");

    EXPECT_EQ(pass("m1"), std::nullopt);  // everything up again
    EXPECT_EQ(pass("m1"), std::nullopt);  // the request again: refused for good now
    EXPECT_EQ(column("m1", "summary_state"), "failed");
    EXPECT_EQ(column("m1", "summary_error"), "no_meeting");
    const auto refused = logs.find("sync: summary request refused");
    ASSERT_EQ(refused.size(), 1U);
    EXPECT_EQ(*refused[0].field("code"), "no_meeting");
    // Queuing the meeting again leaves the summary state as it was and is not announced; only the
    // final failure is.
    EXPECT_EQ(updates(), (std::vector<std::string>{R"("m1")"}));
}

TEST_F(SummaryPassTest, AMeetingTheServerThinksRunningGetsItsHeaderAgain) {
    uploaded_meeting("m1", "requested");
    route_ok("m1");
    // The first request meets a server that has not seen the end, the second one is accepted.
    // Between them lies a pass that sends just the header.
    server.route("POST", summary_of("m1"),
                 {HttpReply::json(409, R"({"error":{"code":"meeting_not_ended"}})"), HttpReply::json(200, R"({"state":"pending"})")});
    EXPECT_EQ(pass("m1"), std::nullopt);
    // Raised from 2 to 3, which makes the header due again. The segments are not queued, and the
    // pass does not log the meeting as lost.
    EXPECT_EQ(column("m1", "header_ver"), "3");
    EXPECT_EQ(column("m1", "summary_state"), "requested");
    EXPECT_TRUE(logs.find("sync: the server lost the meeting; uploading it again").empty());

    EXPECT_EQ(pass("m1"), std::nullopt);  // the header with its end
    EXPECT_EQ(calls().back(), "PUT /api/v1/app/meetings/m1");
    EXPECT_EQ(pass("m1"), std::nullopt);  // the request again, accepted
    EXPECT_EQ(column("m1", "summary_state"), "pending");
    // The memory holds no loss for this meeting, so a 404 later on would still get its one new
    // upload.
    EXPECT_FALSE(memory.lost.contains("m1"));
}

// These refusals say nothing against the meeting itself, so the row keeps "requested" and a later
// pass can send it again. All three stop the pass with a retry without a delay; the second value
// of the stop is true for the 429 alone.
TEST_F(SummaryPassTest, RefusalsThatMayPassKeepTheRequest) {
    for (const std::uint16_t status : {429, 408, 500}) {
        SCOPED_TRACE(status);
        const std::string id = "m" + std::to_string(status);
        uploaded_meeting(id, "requested");
        server.route("POST", summary_of(id), HttpReply::json(status, "{}"));
        EXPECT_EQ(pass(id), (SyncStop{SyncStop::Retry{std::nullopt, status == 429}}));
        EXPECT_EQ(column(id, "summary_state"), "requested");
    }
}

// The last argument sets how long ago the meeting ended. After five minutes it is polled whether
// or not polling is due; after two hours only a cycle with poll_due set asks for it.
TEST_F(SummaryPassTest, APendingSummaryIsPolledEveryPassForTenMinutesThenOnItsTurn) {
    uploaded_meeting("recent", "pending", 5min);
    uploaded_meeting("old", "pending", 2h);
    server.route("GET", summary_of("recent"),
                 HttpReply::json(200, R"({"state":"ready","summary":{"title":"Notes","overview":["one"]}})"));
    server.route("GET", summary_of("old"), HttpReply::json(200, R"({"state":"running"})"));

    CycleState not_due{.poll_due = false};
    EXPECT_EQ(pass("recent", not_due), std::nullopt);
    EXPECT_EQ(pass("old", not_due), std::nullopt);
    // The pass over the old meeting made no call at all.
    EXPECT_EQ(calls(), (std::vector<std::string>{"GET " + summary_of("recent")}));
    // Polling a meeting that ended recently does not count as the cycle's poll, so an older
    // meeting does not lose its turn to it.
    EXPECT_FALSE(not_due.did_poll);
    EXPECT_EQ(column("recent", "summary_state"), "ready");
    // An empty column is read back as the text "NULL", so this checks that the notes were stored.
    EXPECT_NE(column("recent", "summary"), "NULL");
    EXPECT_EQ(logs.find("sync: summary ready").size(), 1U);
    EXPECT_EQ(updates(), (std::vector<std::string>{R"("recent")"}));

    CycleState due{.poll_due = true};
    EXPECT_EQ(pass("old", due), std::nullopt);
    EXPECT_EQ(calls().back(), "GET " + summary_of("old"));
    EXPECT_TRUE(due.did_poll);
    // "running" from the server is no change for the row, which stays "pending" and will be polled
    // again.
    EXPECT_EQ(column("old", "summary_state"), "pending");
}

TEST_F(SummaryPassTest, WhatTheServerSaysIsCappedBeforeItIsLoggedOrStored) {
    // Codes far longer than any real one, one of them in two-byte characters.
    const std::string long_code(5000, 'x');
    std::string wide_code;
    // The two bytes are one é in UTF-8, so the text has 100 characters in 200 bytes.
    for (int i = 0; i < 100; ++i) wide_code += "\xC3\xA9";
    struct Case {
        std::string id;
        HttpReply reply;
        std::string stored;
    };
    // The limit is 64 characters, not bytes: 64 letters are 64 bytes, while 64 of the two-byte
    // characters are 128. A cut after 64 bytes would keep only half as many of them. The code
    // arrives once in a refusal and once in a success that reports a failed summary.
    const std::vector<Case> cases = {
        {"refused", HttpReply::json(400, R"({"error":{"code":")" + long_code + R"("}})"), std::string(64, 'x')},
        {"failed", HttpReply::json(200, R"({"state":"failed","error":")" + wide_code + R"("})"), wide_code.substr(0, 128)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        logs.clear();
        uploaded_meeting(c.id, "requested");
        server.route("POST", summary_of(c.id), c.reply);
        EXPECT_EQ(pass(c.id), std::nullopt);
        EXPECT_EQ(column(c.id, "summary_state"), "failed");
        EXPECT_EQ(column(c.id, "summary_error"), c.stored);
        // Checks the lines that are there without asking for any, so a case that logs no refusal
        // passes as well.
        for (const auto& line : logs.find("sync: summary request refused")) EXPECT_EQ(*line.field("code"), c.stored);
    }
    // A retry warning quotes the capped code too.
    uploaded_meeting("busy", "requested");
    server.route("POST", summary_of("busy"), HttpReply::json(503, R"({"error":{"code":")" + long_code + R"("}})"));
    logs.clear();
    EXPECT_EQ(pass("busy"), (SyncStop{SyncStop::Retry{}}));
    const auto lines = logs.lines();
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
        // Looks for 65 of the letters in a row in every field of every line, which finds any place
        // that quotes more than the 64 allowed.
        for (const auto& [name, value] : line.fields) EXPECT_EQ(value.find(std::string(65, 'x')), std::string::npos) << name;
    }
}

TEST_F(SummaryPassTest, ASummaryLargerThanOtherRepliesIsStillRead) {
    // Well over the server client's limit for other replies.
    uploaded_meeting("m1", "pending", 1min);
    // 3 shifted left by 20 is 3,145,728, so the overview alone is 3 MiB.
    const std::string overview(3u << 20, 'n');
    server.route("GET", summary_of("m1"),
                 HttpReply::json(200, R"({"state":"ready","summary":{"title":"Notes","overview":[")" + overview + R"("]}})"));
    EXPECT_EQ(pass("m1"), std::nullopt);
    EXPECT_EQ(column("m1", "summary_state"), "ready");
}

TEST_F(SummaryPassTest, APollNeverOverwritesARequestMadeMeanwhile) {
    uploaded_meeting("m1", "pending", 1min);
    // Keeps a copy of the row as it was while the summary was pending. The update after it stands
    // for a request the user makes while the poll is on its way.
    const store::SyncCandidate read = candidate("m1");
    raw_sql("UPDATE meetings SET summary_state = 'requested'");
    server.route("GET", summary_of("m1"), HttpReply::json(200, R"({"state":"failed","error":"x"})"));
    CycleState cycle;
    // Hands the old copy to the pass directly, because looking the meeting up again would find the
    // new state and send no poll. The "failed" in the reply must then be dropped, since the row no
    // longer says "pending".
    EXPECT_EQ(run(sync_meeting(context(), memory, read, cycle)), std::nullopt);
    EXPECT_EQ(column("m1", "summary_state"), "requested");
    EXPECT_TRUE(updates().empty());
}

TEST_F(SummaryPassTest, TheHeaderRepliesSummaryGivesWayToARequestUnlessTheServerIsWritingIt) {
    struct Case {
        const char* stored;
        const char* reply_state;
        const char* expected;
        bool announced;
    };
    // A waiting request wins over notes that are already finished, because the user asked for new
    // ones. If the server is writing a summary at that moment, the request counts as taken and
    // becomes "pending". Without a request the server's state is simply copied.
    const Case cases[] = {
        {"requested", "ready", "requested", false},
        {"none", "ready", "ready", true},
        {"requested", "running", "pending", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "h" + std::to_string(n++);
        SCOPED_TRACE(id);
        windows->clear();
        add_meeting(id);
        end_meeting(id);
        raw_sql("UPDATE meetings SET summary_state = '" + std::string(c.stored) + "' WHERE id = '" + id + "'");
        server.route("PUT", header_of(id),
                     HttpReply::json(200, R"({"summary":{"state":")" + std::string(c.reply_state) + R"("}})"));
        EXPECT_EQ(pass(id), std::nullopt);
        EXPECT_EQ(column(id, "summary_state"), c.expected);
        EXPECT_EQ(updates().size(), c.announced ? 1U : 0U);
    }
}

// A header reply that brings the finished notes stores them with their recap, as a
// poll would; a request the user made meanwhile still waits to be sent.
TEST_F(SummaryPassTest, NotesThatComeWithTheHeaderReplyAreStored) {
    // The outer summary is the state report and the inner one the notes themselves.
    const std::string reply = R"({"summary":{"state":"ready","summary":{"tldr":["Agreed"],"title":"Plan"}}})";
    for (const char* stored : {"none", "requested"}) {
        SCOPED_TRACE(stored);
        const std::string id = std::string("h-") + stored;
        windows->clear();
        add_meeting(id);
        end_meeting(id);
        raw_sql("UPDATE meetings SET summary_state = '" + std::string(stored) + "' WHERE id = '" + id + "'");
        server.route("PUT", header_of(id), HttpReply::json(200, reply));
        EXPECT_EQ(pass(id), std::nullopt);
        if (std::string(stored) == "none") {
            EXPECT_EQ(column(id, "summary_state"), "ready");
            // The stored notes have their keys in alphabetical order, title before tldr, although
            // the reply had them the other way round.
            EXPECT_EQ(column(id, "summary"), R"({"title":"Plan","tldr":["Agreed"]})");
            // The recap is made from the notes: the tldr lines become its bullets, and the action
            // items are an empty list because the reply has none.
            EXPECT_EQ(column(id, "recap"), R"({"bullets":["Agreed"],"actionItems":[]})");
            EXPECT_EQ(updates(), (std::vector<std::string>{"\"" + id + "\""}));
        } else {
            // With a request waiting, neither the state nor the notes are taken over, so the page
            // does not get the older notes in place of the ones asked for.
            EXPECT_EQ(column(id, "summary_state"), "requested");
            EXPECT_EQ(column(id, "summary"), "NULL");
            EXPECT_TRUE(updates().empty());
        }
    }
}

}  // namespace
}  // namespace qx::sync::testing

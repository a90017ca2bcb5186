/*
 * Runs the meeting history commands by name with JSON arguments and compares their replies, often
 * as exact text, so the order of the keys counts too. Each test fills the store first: a meeting
 * must exist before its recap or segments are written, and the commands then read or change those
 * rows. The export tests send the command's output to a home folder inside a temporary directory
 * and read the written file back. The last two tests call the file name and downloads folder
 * helpers directly, without a store or a command.
 */
#include "qx/desktop/commands/history_commands.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/desktop/commands/meeting_export.hpp"
#include "qx/model/meeting_recap.hpp"
#include "store_commands_fixture.hpp"

namespace qx::desktop::test {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

class HistoryCommandsTest : public StoreCommandsTest {
protected:
    // Ended meetings get a fixed length of 125000 ms and two speakers, which is where the
    // durationMs, speakerCount and "2 分钟" in the expected replies and exports come from. With
    // ended set to false the row stays open, like a meeting still being recorded. A failed
    // assertion leaves only this helper; the calling test goes on.
    void add_meeting(const std::string& id, const std::string& title, std::int64_t started_at,
                     std::optional<std::string> account_id = std::nullopt, bool ended = true) {
        ASSERT_TRUE(store->insert_meeting(store::NewMeeting{.id = id,
                                                            .title = title,
                                                            .app_name = "Zoom",
                                                            .started_at = started_at,
                                                            .languages = {Language::Zh, Language::En},
                                                            .account_id = std::move(account_id)}));
        if (ended) {
            ASSERT_TRUE(store->end_meeting(id, 125000, 2, started_at + 125000));
        }
    }
    // Writes the recap JSON straight into the row. An UPDATE that matches no row is not an error
    // in SQL, so the meeting must have been added first or the recap is silently lost.
    void set_recap(const std::string& id, const MeetingRecap& recap) {
        raw_sql("UPDATE meetings SET recap = ?1 WHERE id = ?2", {recap.to_json(), id});
    }
    void add_segment(const std::string& meeting, Segment s) { ASSERT_TRUE(store->upsert_segment(meeting, s)); }

    // Builds a segment that is final unless the test says otherwise. The target language is
    // English on both channels, whatever the text, so tests should not read meaning into it.
    static Segment line(std::string id, Channel stream, std::uint64_t start_ms, std::string source, std::string target,
                        Stability stability = Stability::Final) {
        return Segment{.id = std::move(id), .stream = stream, .target_lang = Language::En,
                       .source_text = std::move(source), .target_text = std::move(target),
                       .stability = stability, .start_ms = start_ms};
    }

    // Keeps the order of the page, so comparing the result checks the sorting as well as which
    // rows came back.
    static std::vector<std::string> ids(const OJson& page) {
        std::vector<std::string> out;
        for (const auto& item : page.at("items")) out.push_back(item.at("id").get<std::string>());
        return out;
    }
};

TEST_F(HistoryCommandsTest, ListsEndedMeetingsNewestFirstWithClampsAndSearch) {
    add_meeting("m1", "Weekly sync", 1000);
    add_meeting("m2", "Budget", 2000);
    add_meeting("m3", "a_b plan", 3000);
    // This one has the latest start and would head the list if meetings that have not ended were
    // included.
    add_meeting("live", "Still recording", 4000, std::nullopt, false);
    set_recap("m2", MeetingRecap{.bullets = {"  first point  ", "second"}, .action_items = {}});

    const auto all = ok("list_meetings", {{"request", {{"limit", 20}, {"offset", 0}}}});
    EXPECT_EQ(ids(all), (std::vector<std::string>{"m3", "m2", "m1"}));
    EXPECT_EQ(all.at("total"), 3);
    // The headline is the first recap bullet with its outer spaces removed: "  first point  "
    // becomes "first point". The text comparison also pins the order of the keys.
    EXPECT_EQ(all.at("items").at(1).dump(),
              R"({"id":"m2","title":"Budget","appName":"Zoom","startedAtUnixMs":2000,"durationMs":125000,)"
              R"("languages":{"mine":"zh","theirs":"en"},"speakerCount":2,"headline":"first point","summaryState":"none"})");
    // The first item is m3, which has no recap, so its headline is null and not an empty string.
    EXPECT_TRUE(all.at("items").at(0).at("headline").is_null());

    struct Case {
        const char* name;
        Json request;
        std::vector<std::string> ids;
        int total;
    };
    // The total counts the meetings that match the search, not those on the page: offset 10 gives
    // no items but still a total of 3. Search text is trimmed, so three spaces mean no filter and
    // " WEEKLY " finds "Weekly sync". The array form gives limit, offset and search by position:
    // [1, 1, null] skips m3 and returns m2.
    const Case cases[] = {
        {"limit 0 is one", {{"limit", 0}, {"offset", 0}}, {"m3"}, 3},
        {"offset past the end", {{"limit", 5}, {"offset", 10}}, {}, 3},
        {"blank search is no filter", {{"limit", 5}, {"offset", 0}, {"search", "   "}}, {"m3", "m2", "m1"}, 3},
        {"search ignores ASCII case", {{"limit", 5}, {"offset", 0}, {"search", " WEEKLY "}}, {"m1"}, 1},
        {"underscore is itself", {{"limit", 5}, {"offset", 0}, {"search", "a_b"}}, {"m3"}, 1},
        {"recap headline is searched", {{"limit", 5}, {"offset", 0}, {"search", "first point"}}, {"m2"}, 1},
        {"array form", Json::array({1, 1, nullptr}), {"m2"}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto page = ok("list_meetings", {{"request", c.request}});
        EXPECT_EQ(ids(page), c.ids);
        EXPECT_EQ(page.at("total"), c.total);
    }
}

TEST_F(HistoryCommandsTest, AtMostTwoHundredMeetingsPerPage) {
    // One meeting more than the cap, so the page size of 200 and the total of 201 can be told
    // apart. The requested limit of 300 is lowered without an error.
    for (int i = 0; i < 201; ++i) add_meeting(fmt::format("m{:03}", i), "t", i);
    const auto page = ok("list_meetings", {{"request", {{"limit", 300}, {"offset", 0}}}});
    EXPECT_EQ(page.at("items").size(), 200U);
    EXPECT_EQ(page.at("total"), 201);
}

TEST_F(HistoryCommandsTest, ArgumentErrorsAreRefusedBeforeTheStore) {
    // A braced list becomes a JSON object only when each element is a pair starting with a string;
    // otherwise it becomes an array. So {20, 0} is the array form with one element too few, while
    // the limit and offset pairs make an object. The meetings named here are not stored, yet the
    // expected errors speak of the arguments, which shows that parsing comes first.
    const RequestErrorCase cases[] = {
        {"two elements", "list_meetings", {20, 0}, "invalid length 2, expected struct MeetingListQuery with 3 elements"},
        {"negative limit", "list_meetings", {{"limit", -1}, {"offset", 0}},
         "invalid value: integer `-1`, expected u32"},
        {"segment query without offset", "list_meeting_segments", {{"meetingId", "m"}, {"limit", 1}},
         "missing field `offset`"},
        {"unknown export format", "export_meeting", {{"id", "m"}, {"format", "pdf"}},
         "unknown variant `pdf`, expected `markdown` or `docx`"},
        {"action item with four elements", "set_action_item_done", {"m", 0, true, 1},
         "invalid length 4, expected fewer elements in array"},
    };
    expect_request_errors(cases);
}

TEST_F(HistoryCommandsTest, DetailCarriesTheSummaryStatus) {
    add_meeting("mine", "Local", 1000);
    // The account id is what sets this meeting apart from the local one, and it alone moves the
    // summary status from "none" to "pending" and synced to true.
    add_meeting("synced", "Cloud", 2000, "user-1");
    const auto detail = ok("get_meeting", {{"id", "mine"}});
    std::vector<std::string> keys;
    for (const auto& [k, v] : detail.items()) keys.push_back(k);
    // The keys are compared as a list, so a new, missing or moved key in the reply fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"summary", "recap", "glossaryHits", "speakers", "segmentCount",
                                              "aiSummary", "summaryStatus"}));
    EXPECT_TRUE(detail.at("recap").is_null());
    EXPECT_TRUE(detail.at("aiSummary").is_null());
    EXPECT_EQ(detail.at("summary").at("summaryState"), "none");
    EXPECT_EQ(detail.at("summaryStatus").dump(),
              R"({"state":"none","error":null,"synced":false,"offline":false,"otherAccount":false,"uploading":false})");

    // An account's meeting whose header is not uploaded waits for its summary; signed
    // out, it is neither another account's nor uploading.
    const auto cloud = ok("get_meeting", {{"id", "synced"}});
    EXPECT_EQ(cloud.at("summaryStatus").dump(),
              R"({"state":"pending","error":null,"synced":true,"offline":false,"otherAccount":false,"uploading":false})");

    const Reply missing = call("get_meeting", {{"id", "nope"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.json.dump(), R"({"code":"not_found","message":"not found: meeting nope"})");
}

TEST_F(HistoryCommandsTest, SegmentPagesHoldFinalLinesFilteredBySpeaker) {
    add_meeting("m", "t", 1000);
    // Stored first but starting last, so the expected page order shows that segments are sorted by
    // start time and not by insertion.
    add_segment("m", line("me-1", Channel::Me, 3000, "我说", "I say"));
    add_segment("m", line("them-1", Channel::Them, 1000, "hello", "你好"));
    add_segment("m", line("them-2", Channel::Them, 2000, "draft", "草稿", Stability::Partial));

    const auto page = ok("list_meeting_segments", {{"request", {{"meetingId", "m"}, {"limit", 10}, {"offset", 0}}}});
    EXPECT_EQ(ids(page), (std::vector<std::string>{"them-1", "me-1"}));
    EXPECT_EQ(page.at("total"), 2);
    // A listed segment must have exactly the JSON that the model writes for it, with no fields
    // added or reordered by the command.
    EXPECT_EQ(page.at("items").at(0).dump(), line("them-1", Channel::Them, 1000, "hello", "你好").to_json());

    // In the array form the fifth element filters by speaker. "me" selects the user's own channel,
    // and "unknown" selects lines from the other side that carry no speaker, such as them-1.
    const auto me = ok("list_meeting_segments", {{"request", {"m", 10, 0, nullptr, "me"}}});
    EXPECT_EQ(ids(me), (std::vector<std::string>{"me-1"}));
    const auto unknown = ok("list_meeting_segments", {{"request", {"m", 10, 0, nullptr, "unknown"}}});
    EXPECT_EQ(ids(unknown), (std::vector<std::string>{"them-1"}));
    // Counts final lines from both channels: the partial them-2 is left out here just as it is
    // from the pages.
    EXPECT_EQ(ok("get_meeting", {{"id", "m"}}).at("segmentCount"), 2);

    // An unknown meeting gives an empty page here, whereas get_meeting answers not_found for one.
    EXPECT_EQ(ok("list_meeting_segments", {{"request", {"nope", 10, 0, nullptr, nullptr}}}).dump(),
              R"({"items":[],"total":0})");

    // A later page after a shown line, uncounted, and a page found by time with the
    // number of lines before it.
    const auto later = ok("list_meeting_segments",
                          {{"request", {{"meetingId", "m"}, {"limit", 10}, {"offset", 0}, {"after", "them-1"}, {"count", false}}}});
    EXPECT_EQ(ids(later), (std::vector<std::string>{"me-1"}));
    EXPECT_TRUE(later.at("total").is_null());
    const auto at = ok("list_meeting_segments", {{"request", {{"meetingId", "m"}, {"limit", 10}, {"offset", 0}, {"at", 2500}}}});
    // Time 2500 falls between them-1 at 1000 and me-1 at 3000, so the page starts at me-1. The
    // replied offset is 1 for the one line before it, although the request said 0, and the total
    // still covers both lines.
    EXPECT_EQ(ids(at), (std::vector<std::string>{"me-1"}));
    EXPECT_EQ(at.at("offset"), 1);
    EXPECT_EQ(at.at("total"), 2);
}

TEST_F(HistoryCommandsTest, DeleteTwiceIsNotFoundTheSecondTime) {
    add_meeting("m", "t", 1000);
    add_segment("m", line("them-1", Channel::Them, 1000, "a", "b"));
    // A command without a result replies with JSON null, so success here means a null reply and
    // not an empty object.
    EXPECT_TRUE(ok("delete_meeting", {{"id", "m"}}).is_null());
    const Reply again = call("delete_meeting", {{"id", "m"}});
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.json.dump(), R"({"code":"not_found","message":"not found: meeting m"})");
    EXPECT_EQ(ok("list_meetings", {{"request", {20, 0, nullptr}}}).at("total"), 0);
}

TEST_F(HistoryCommandsTest, TheMeetingBeingRecordedCannotBeDeleted) {
    add_meeting("m", "t", 1000);
    add_segment("m", line("them-1", Channel::Them, 1000, "a", "b"));
    // Marks the stored meeting as the one the engine is recording. The deletion depends on this id
    // and not on the row, which was already ended by add_meeting.
    engine->recording = "m";
    const Reply refused = call("delete_meeting", {{"id", "m"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json.at("code"), "session.recording") << refused.json.dump();
    // The refusal must leave everything in place, so both the meeting and its segment are still
    // there.
    EXPECT_EQ(ok("get_meeting", {{"id", "m"}}).at("segmentCount"), 1);

    // Once the session has stored its last line the meeting is the user's to delete.
    engine->recording.reset();
    EXPECT_TRUE(ok("delete_meeting", {{"id", "m"}}).is_null());
}

TEST_F(HistoryCommandsTest, OpenActionItemsAreListedAndTicked) {
    // Placed first in the recap of "new" to show that an index is the position in the whole recap
    // list, not among the open items: n1 is reported as 1 although it is the first open one.
    const ActionItem done{.text = "done", .done = true};
    add_meeting("old", "Old", 1000);
    add_meeting("new", "New", 2000);
    add_meeting("live", "Live", 3000, std::nullopt, false);
    set_recap("old", MeetingRecap{.bullets = {}, .action_items = {ActionItem{.text = "o1"}}});
    set_recap("new", MeetingRecap{.bullets = {}, .action_items = {done, ActionItem{.owner = "Ann", .text = "n1"},
                                                                   ActionItem{.text = "n2", .due = "Fri"}}});
    // An open item in a meeting that has not ended. It stays out of the list although that meeting
    // is the newest.
    set_recap("live", MeetingRecap{.bullets = {}, .action_items = {ActionItem{.text = "l1"}}});

    // Shortens each item to meeting, index and text, so "new#1 n1" is the item at index 1 of
    // meeting "new". Items come newest meeting first and in recap order within a meeting.
    auto texts = [&](int limit) {
        std::vector<std::string> out;
        for (const auto& i : ok("list_open_action_items", {{"limit", limit}})) {
            out.push_back(fmt::format("{}#{} {}", i.at("meetingId").get<std::string>(), i.at("index").get<int>(),
                                      i.at("item").at("text").get<std::string>()));
        }
        return out;
    };
    EXPECT_EQ(texts(10), (std::vector<std::string>{"new#1 n1", "new#2 n2", "old#0 o1"}));
    // As with the meeting list, a limit of 0 is raised to 1.
    EXPECT_EQ(texts(0), (std::vector<std::string>{"new#1 n1"}));
    EXPECT_EQ(ok("list_open_action_items", {{"limit", 1}}).dump(),
              R"([{"meetingId":"new","meetingTitle":"New","meetingStartedAtUnixMs":2000,"index":1,)"
              R"("item":{"owner":"Ann","text":"n1","due":null,"done":false}}])");

    // Ticking an item that is already done succeeds again, so a repeated request does no harm. The
    // command sets the given state and does not toggle it.
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(ok("set_action_item_done", {{"request", {{"meetingId", "new"}, {"index", 1}, {"done", true}}}}).is_null());
    }
    EXPECT_EQ(texts(10), (std::vector<std::string>{"new#2 n2", "old#0 o1"}));
    // Clearing the mark brings the item back with its old index, since ticking leaves it in the
    // recap.
    EXPECT_TRUE(ok("set_action_item_done", {{"request", {"new", 1, false}}}).is_null());
    EXPECT_EQ(texts(10), (std::vector<std::string>{"new#1 n1", "new#2 n2", "old#0 o1"}));

    // The recap of "new" has three items with indexes 0 to 2, so 3 is the first one out of range.
    const Reply range = call("set_action_item_done", {{"request", {"new", 3, true}}});
    EXPECT_EQ(range.json.dump(), R"({"code":"invalid_argument","message":"invalid input: action item 3 out of range"})");
    add_meeting("bare", "Bare", 500);
    // A stored meeting without a recap and a meeting that does not exist get the same reply. The
    // doubled braces in the format text stand for single ones.
    for (const char* id : {"bare", "nope"}) {
        const Reply r = call("set_action_item_done", {{"request", {id, 0, true}}});
        EXPECT_EQ(r.json.dump(), fmt::format(R"({{"code":"not_found","message":"not found: recap of meeting {}"}})", id));
    }
}

// --- export ---------------------------------------------------------------------------

class ExportTest : public HistoryCommandsTest {
protected:
    // The export finds its folder through the process environment, so HOME is pointed into the
    // temporary directory. The two XDG variables are removed because they could lead the export to
    // another folder. The home folder itself is not created here; the export has to make the
    // folders it needs.
    ExportTest() {
        if (const char* h = std::getenv("HOME")) saved_home = h;
        home = dir.path() / "home";
        setenv("HOME", home.c_str(), 1);
        unsetenv("XDG_DOWNLOAD_DIR");
        unsetenv("XDG_CONFIG_HOME");
    }

    // Reads the raw bytes, so line ends are compared as written. A file that cannot be opened
    // reads as an empty string and shows up as a failed comparison.
    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // Puts HOME back for the tests that run later in the same process, also after a test that has
    // unset it.
    ~ExportTest() override {
        if (saved_home) setenv("HOME", saved_home->c_str(), 1);
    }

    std::filesystem::path home;
    // Empty when HOME was not set at the start, in which case there is nothing to restore.
    std::optional<std::string> saved_home;
};

TEST_F(ExportTest, WritesTheMeetingAsMarkdown) {
    add_meeting("m", "Q3 review: budget/plan?", 1000);
    set_recap("m", MeetingRecap{.bullets = {"预算通过", "下季度再议"},
                                .action_items = {ActionItem{.owner = "Ann", .text = "send deck", .due = "Friday", .done = true},
                                                 ActionItem{.text = "book room"}}});
    // 4505 seconds are written as 75:05, so minutes run past 59 instead of turning into hours.
    // This line starts last but comes first in the expected file, so the export does not sort by
    // start time as the segment pages do.
    add_segment("m", line("me-1", Channel::Me, 4'505'000, "你好", "Hello"));
    // A partial line, which must not appear in the expected record.
    add_segment("m", line("them-1", Channel::Them, 2000, "draft", "草稿", Stability::Partial));
    // 999 ms is shown as 00:00, because the time is cut to whole seconds and not rounded. The
    // polished text, when there is one, takes the place of the plain translation: 好的 is written
    // and 好 is not.
    Segment polished = line("them-2", Channel::Them, 999, "ok", "好");
    polished.polished_target = "好的";
    add_segment("m", polished);
    // The name shown for a line falls back in steps: the speaker's label if there is one, as with
    // Bob, else the speaker's id, as with spk-1 here, else 对方 for a line without a speaker.
    Segment unlabelled = line("them-3", Channel::Them, 61'000, "hi", "嗨");
    unlabelled.speaker = Speaker{.id = "spk-1", .label = std::nullopt};
    add_segment("m", unlabelled);
    Segment labelled = line("them-4", Channel::Them, 62'000, "yes", "是");
    labelled.speaker = Speaker{.id = "spk-2", .label = "Bob"};
    add_segment("m", labelled);

    EXPECT_TRUE(ok("export_meeting", {{"request", {{"id", "m"}, {"format", "markdown"}}}}).is_null());
    // Only the file name is cleaned; the heading keeps the title as stored. The length of 125000
    // ms is cut to 2 full minutes. Two spaces before a line end are a Markdown line break, so they
    // must stay in the record lines.
    EXPECT_EQ(read(home / "Downloads" / "Q3 review budget plan.md"),
              "# Q3 review: budget/plan?\n\n"
              "- Zoom · 2 分钟 · zh ⇄ en\n\n"
              "## 摘要\n\n"
              "- 预算通过\n"
              "- 下季度再议\n"
              "\n## 待办\n\n"
              "- [x] **Ann**：send deck（Friday）\n"
              "- [ ] book room\n"
              "\n"
              "## 完整记录\n\n"
              "**75:05 我**  \n你好  \nHello\n\n"
              "**00:00 对方**  \nok  \n好的\n\n"
              "**01:01 spk-1**  \nhi  \n嗨\n\n"
              "**01:02 Bob**  \nyes  \n是\n\n");
}

// A section is written only when it has entries. Without a recap both headings are left out, and a
// recap with bullets alone gives 摘要 without 待办. The heading of the full record stays even when
// there are no lines.
TEST_F(ExportTest, RecapSectionsFollowTheRecap) {
    add_meeting("none", "none", 1000);
    add_meeting("bullets", "bullets", 1000);
    set_recap("bullets", MeetingRecap{.bullets = {"b"}, .action_items = {}});
    for (const char* id : {"none", "bullets"}) ASSERT_TRUE(ok("export_meeting", {{"request", {id, "markdown"}}}).is_null());
    EXPECT_EQ(read(home / "Downloads" / "none.md"), "# none\n\n- Zoom · 2 分钟 · zh ⇄ en\n\n## 完整记录\n\n");
    EXPECT_EQ(read(home / "Downloads" / "bullets.md"),
              "# bullets\n\n- Zoom · 2 分钟 · zh ⇄ en\n\n## 摘要\n\n- b\n\n## 完整记录\n\n");
}

TEST_F(ExportTest, TakenNamesAreNumberedUpTo999) {
    add_meeting("m", "Plan", 1000);
    const auto folder = home / "Downloads";
    std::filesystem::create_directories(folder);
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before the export runs.
    std::ofstream(folder / "Plan.md") << "mine";
    std::ofstream(folder / "Plan (2).md") << "mine";
    ASSERT_TRUE(ok("export_meeting", {{"request", {"m", "markdown"}}}).is_null());
    // A taken name is left untouched and the export moves on to the next number. Numbering starts
    // at 2, so with "Plan" and "Plan (2)" in use the file becomes "Plan (3)".
    EXPECT_EQ(read(folder / "Plan.md"), "mine");
    EXPECT_TRUE(read(folder / "Plan (3).md").starts_with("# Plan\n"));

    // Together with the export just written as number 3, this fills each name up to 999, so the
    // next export has none left and must fail without writing number 1000.
    for (int n = 4; n <= 999; ++n) std::ofstream(folder / fmt::format("Plan ({}).md", n)) << "x";
    const Reply full = call("export_meeting", {{"request", {"m", "markdown"}}});
    EXPECT_EQ(full.json.dump(), R"({"code":"store.io","message":"too many exports with this name"})");
    EXPECT_FALSE(std::filesystem::exists(folder / "Plan (1000).md"));
}

TEST_F(ExportTest, RefusalsAndFailures) {
    add_meeting("m", "t", 1000);
    // "docx" passes the argument parser, unlike "pdf", and is refused by the command itself. The
    // meeting does not exist either, so this reply also shows that the format is checked before
    // the meeting is looked up.
    EXPECT_EQ(call("export_meeting", {{"request", {"nope", "docx"}}}).json.dump(),
              R"({"code":"invalid_argument","message":"only Markdown export is available"})");
    EXPECT_EQ(call("export_meeting", {{"request", {"nope", "markdown"}}}).json.dump(),
              R"({"code":"not_found","message":"not found: meeting nope"})");
    // A file where the folder should be.
    std::filesystem::create_directories(home);
    std::ofstream(home / "Downloads") << "x";
    // The folder cannot be created where a file of that name stands, so the export fails as a
    // store error.
    const Reply blocked = call("export_meeting", {{"request", {"m", "markdown"}}});
    EXPECT_FALSE(blocked.ok);
    EXPECT_EQ(blocked.json.at("code"), "store.io");
    // With HOME gone and the XDG variables already removed by the fixture, no source for a folder
    // is left.
    unsetenv("HOME");
    EXPECT_EQ(call("export_meeting", {{"request", {"m", "markdown"}}}).json.dump(),
              R"({"code":"store.io","message":"home folder unknown"})");
}

TEST(ExportFileStem, CleansTheTitle) {
    // 200 characters of three bytes each in UTF-8, 600 bytes in all, so the byte limit is reached
    // before the character limit.
    const std::string cjk200 = [] {
        std::string s;
        for (int i = 0; i < 200; ++i) s += "会";
        return s;
    }();
    // 200 characters with the full stop as number 120, so the cut leaves it at the very end, where
    // it has to be trimmed off as well.
    const std::string latin200 = std::string(119, 'a') + ". " + std::string(79, 'b');
    struct Case {
        std::string title;
        std::string stem;
    };
    // A run of replaced characters becomes one space: the six between x and y give "x y". Control
    // characters and the wide space U+3000 count as spaces too. A title with nothing left falls
    // back to "meeting". The literal is split after \x01 because a hex escape would otherwise take
    // in the following d.
    const Case cases[] = {
        {"Q3 review: budget/plan?", "Q3 review budget plan"},
        {"", "meeting"},
        {"   ", "meeting"},
        {"...", "meeting"},
        {" . .hidden. . ", "hidden"},
        {"a\tb\u3000c\x01" "d\u0085e", "a b c d e"},
        {R"(x"*<>\|y)", "x y"},
        // 120 characters, then the trailing full stop and space go.
        {latin200, std::string(119, 'a')},
        // 120 CJK characters would be 360 bytes: cut to 246 bytes (82 characters).
        {cjk200, cjk200.substr(0, 246)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(export_file_stem(c.title), c.stem);
    }
}

TEST(DownloadsFolder, PrefersTheXdgDownloadDirectory) {
    qx::testing::TempDir dir;
    const auto config = dir.path() / "config";
    std::filesystem::create_directories(config);
    // The comment and the desktop entry come before the wanted one, so the reader has to pass over
    // lines that do not apply. The value uses $HOME, which must be replaced by the home folder:
    // with /h it becomes /h/Fetched.
    std::ofstream(config / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                                "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        // No value means that the lookup is expected to fail.
        std::optional<std::string> folder;
    };
    // The order of preference is the environment variable, then the user-dirs file in the config
    // folder, then Downloads under HOME. The fallback case names a config folder that does not
    // exist, so a missing file is not an error. An empty HOME counts as not set.
    const Case cases[] = {
        {"environment", {{"XDG_DOWNLOAD_DIR", "/data/dl"}, {"HOME", "/h"}}, "/data/dl"},
        {"user-dirs file", {{"XDG_CONFIG_HOME", config.string()}, {"HOME", "/h"}}, "/h/Fetched"},
        {"home fallback", {{"HOME", "/h"}, {"XDG_CONFIG_HOME", (dir.path() / "none").string()}}, "/h/Downloads"},
        {"empty home", {{"HOME", ""}}, std::nullopt},
        {"nothing known", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Variables are looked up in the case's own map and not in the process environment, so the
        // result does not depend on the machine running the test.
        auto got = downloads_folder([&](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            return it == c.env.end() ? std::nullopt : std::optional(it->second);
        });
        if (c.folder) {
            ASSERT_TRUE(got);
            EXPECT_EQ(got->string(), *c.folder);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), (AppError{"store.io", "home folder unknown"}));
        }
    }
}

}  // namespace
}  // namespace qx::desktop::test

/*
 * Checks the logging path from an event to its text, its file and its test capture. format_line
 * turns an event and a time in microseconds into one record, FileSink filters and hands records to
 * a DailyFileWriter, and the writer picks the file by the UTC day of the clock it was given.
 * Manual clocks and temporary folders make file names and contents exact. Several tests change
 * process-wide state, namely the environment and the umask, and put it back before they end, so
 * they must not run beside other tests in the same process.
 */
#include "qx/log.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "qx/clock.hpp"
#include "qx/log_file.hpp"
#include "qx/private_folder.hpp"
#include "qx/log_setup.hpp"
#include "qx/secret.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/manual_clock.hpp"
#include "qx/testing/temp_dir.hpp"

namespace {

using qx::log::Event;
using qx::log::Field;
using qx::log::Level;

// 2026-12-17T10:30:14.123456Z
constexpr std::int64_t kUs = 1'797'503'414'123'456;

// Binary mode keeps the bytes unchanged for exact comparison. A file that cannot be opened gives
// an empty string, so a missing log shows up as a content mismatch.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(LogFormatTest, LineLayout) {
    // The value's type decides its form: text is quoted, Display text is written bare, numbers and
    // booleans are plain, and a Secret gives only its placeholder.
    const Field fields[] = {{"stream", "mic"}, {"rate", 24000}, {"error", qx::log::Display{"socket closed"}},
                            {"ok", false}, {"gain", 0.5}, {"key", qx::Secret("sk-live-123")}};
    const Event e{Level::info, "qx_engine::stream", "stream opened", fields};
    EXPECT_EQ(qx::log::format_line(e, kUs),
              "2026-12-17T10:30:14.123456Z  INFO qx_engine::stream: stream opened stream=\"mic\" rate=24000 "
              "error=socket closed ok=false gain=0.5 key=<redacted>\n");
}

TEST(LogFormatTest, LevelsAreRightAlignedToFive) {
    const struct {
        Level level;
        const char* text;
    } cases[] = {{Level::trace, "TRACE"}, {Level::debug, "DEBUG"}, {Level::info, " INFO"},
                 {Level::warn, " WARN"}, {Level::error, "ERROR"}};
    for (const auto& c : cases) {
        // With no fields the line ends right after the message, without a trailing space.
        const Event e{c.level, "t", "m", {}};
        EXPECT_EQ(qx::log::format_line(e, kUs), fmt::format("2026-12-17T10:30:14.123456Z {} t: m\n", c.text));
    }
}

TEST(LogFormatTest, TextFieldsAreEscapedAndNoColourCodesAreWritten) {
    // The expected line is the same with NO_COLOR unset and set, which shows that the variable has
    // no effect on the format.
    for (const bool no_color : {false, true}) {
        if (no_color) {
            ::setenv("NO_COLOR", "1", 1);
        } else {
            ::unsetenv("NO_COLOR");
        }
        const Field fields[] = {{"name", "say \"hi\"\\\n\t\x1b[31mred\x01"},
                                {"error", qx::log::Display{"\x1b[0mreset"}}};
        const Event e{Level::warn, "qx_desktop_lib", "colour \x1b[1mbold\xc2\x9b", fields};
        const std::string line = qx::log::format_line(e, kUs);
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        // Quotes, backslashes, newlines and tabs get short escapes inside the quoted field.
        // Control characters are escaped in the message and the Display field as well, including
        // \xc2\x9b, the UTF-8 form of U+009B, which some terminals treat like an escape sequence
        // opener.
        EXPECT_EQ(line,
                  "2026-12-17T10:30:14.123456Z  WARN qx_desktop_lib: colour \\u{1b}[1mbold\\u{9b} "
                  "name=\"say \\\"hi\\\"\\\\\\n\\t\\u{1b}[31mred\\u{1}\" error=\\u{1b}[0mreset\n");
    }
    ::unsetenv("NO_COLOR");
}

TEST(LogFormatTest, UnprintableTimeAndMultiLineMessage) {
    const Event e{Level::error, "qx_desktop_lib", "panic: panicked at a.cpp:1:2:\nboom", {}};
    // The largest 64-bit microsecond count falls around the year 294,000, so the formatter gives a
    // placeholder instead of a date. The line break in the message is kept, unlike one in a text
    // field.
    EXPECT_EQ(qx::log::format_line(e, std::numeric_limits<std::int64_t>::max()),
              "<unknown time> ERROR qx_desktop_lib: panic: panicked at a.cpp:1:2:\nboom\n");
    EXPECT_EQ(qx::log::format_line(e, 0).substr(0, 27), "1970-01-01T00:00:00.000000Z");
    // Times before 1970 must round down: -1 is the last microsecond of 1969. Division that
    // truncates toward zero would put it in the wrong second. The timestamp is 27 characters long.
    EXPECT_EQ(qx::log::format_line(e, -1).substr(0, 27), "1969-12-31T23:59:59.999999Z");
}

TEST(LogFileTest, DailyFileNames) {
    EXPECT_EQ(qx::log::daily_file_name("qx.log", 0), "qx.log.1970-01-01");
    EXPECT_EQ(qx::log::daily_file_name("qx.log", 951'782'400'000), "qx.log.2000-02-29");
    // This function takes milliseconds, while format_line takes microseconds. 1'797'552'000'000 is
    // exactly 20805 days of 86'400'000 ms, so one millisecond less still belongs to the day
    // before.
    EXPECT_EQ(qx::log::daily_file_name("qx.log", 1'797'551'999'999), "qx.log.2026-12-17");
    EXPECT_EQ(qx::log::daily_file_name("qx.log", 1'797'552'000'000), "qx.log.2026-12-18");
}

TEST(LogFileTest, RollsOverAtUtcMidnightOnTheInjectedClock) {
    qx::testing::TempDir dir;
    qx::testing::ManualClock clock;
    clock.set_unix_us(1'797'551'999'500'000);  // 2026-12-17T23:59:59.5Z
    auto writer = qx::log::DailyFileWriter::open(dir.path(), "qx.log", clock);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    // The writer moves into the sink here, so the local result must not be used afterwards.
    qx::log::FileSink sink(*qx::log::Filter::parse("info"), std::move(*writer));

    const Event before{Level::info, "qx_engine", "before midnight", {}};
    const Event dropped{Level::debug, "qx_engine", "dropped", {}};
    const Event after{Level::warn, "qx_engine", "after midnight", {}};
    sink.write(before);
    // Only the filter's answer is checked for this event; it is never passed to write.
    EXPECT_FALSE(sink.enabled(dropped.level, dropped.target));
    clock.advance(std::chrono::milliseconds(499));  // 23:59:59.999: same day
    sink.write(before);
    clock.advance(std::chrono::milliseconds(1));  // exactly midnight
    sink.write(after);

    // The sink is still open while the files are read, so this holds only if a line has reached
    // the file by the time write returns.
    EXPECT_EQ(read_file(dir.path() / "qx.log.2026-12-17"),
              "2026-12-17T23:59:59.500000Z  INFO qx_engine: before midnight\n"
              "2026-12-17T23:59:59.999000Z  INFO qx_engine: before midnight\n");
    EXPECT_EQ(read_file(dir.path() / "qx.log.2026-12-18"),
              "2026-12-18T00:00:00.000000Z  WARN qx_engine: after midnight\n");
}

TEST(LogFileTest, ReopeningTheSameDayAppends) {
    qx::testing::TempDir dir;
    qx::testing::ManualClock clock(1'797'503'414'000);
    for (int i = 0; i < 2; ++i) {
        auto writer = qx::log::DailyFileWriter::open(dir.path(), "qx.log", clock);
        ASSERT_TRUE(writer.has_value());
        (*writer)->write(fmt::format("line {}\n", i));
    }
    EXPECT_EQ(read_file(dir.path() / "qx.log.2026-12-17"), "line 0\nline 1\n");
}

TEST(LogFileTest, TheFileIsTheUsersAlone) {
    // Made new, and one an earlier version made readable by everyone.
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier);
        qx::testing::TempDir dir;
        qx::testing::ManualClock clock(1'797'503'414'000);
        const auto file = dir.path() / "qx.log.2026-12-17";
        if (earlier) {
            std::ofstream(file) << "an earlier line\n";
            ::chmod(file.c_str(), 0644);
        }
        // Under this umask a file created with the usual 0666 would come out as 0644, so 0600
        // shows that the writer asks for it. For the existing file a creation mode has no effect
        // and the permissions must be changed explicitly. The old umask is restored before any
        // assertion can leave the test.
        const mode_t before = ::umask(022);
        auto writer = qx::log::DailyFileWriter::open(dir.path(), "qx.log", clock);
        ::umask(before);
        ASSERT_TRUE(writer.has_value());
        struct stat st{};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // st_mode also holds the file type, so only the permission bits are compared.
        EXPECT_EQ(st.st_mode & 0777, 0600);
    }
}

TEST(LogFolderTest, PrivateFoldersAreCreatedForTheUserAloneAndOthersAreLeftAsTheyAre) {
    qx::testing::TempDir dir;
    const auto shared = dir.path() / "state";
    std::filesystem::create_directory(shared);
    ::chmod(shared.c_str(), 0755);
    const mode_t before = ::umask(022);
    // Two levels are missing here, and both must come out as 0700, not just the last. The parent
    // that already exists keeps its 0755.
    const auto made = qx::create_private_directories(shared / "io.orvandelle.desktop" / "logs");
    ::umask(before);
    // The result is an error code that converts to true on failure, so false means the folders are
    // in place.
    ASSERT_FALSE(made) << made.message();
    for (const auto& [path, mode] : {std::pair{shared, 0755u}, std::pair{shared / "io.orvandelle.desktop", 0700u},
                                     std::pair{shared / "io.orvandelle.desktop" / "logs", 0700u}}) {
        struct stat st{};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0777, mode) << path;
    }
    // Existing folders are fine, the one asked for made the user's alone (an earlier
    // version made it readable by everyone); a file in the way is an error.
    ::chmod((shared / "io.orvandelle.desktop" / "logs").c_str(), 0755);
    EXPECT_FALSE(qx::create_private_directories(shared / "io.orvandelle.desktop" / "logs"));
    struct stat again{};
    ASSERT_EQ(::stat((shared / "io.orvandelle.desktop" / "logs").c_str(), &again), 0);
    EXPECT_EQ(again.st_mode & 0777, 0700u);
    // Tightening applies to the requested folder only; the shared parent is still open to others
    // after the second call.
    ASSERT_EQ(::stat(shared.c_str(), &again), 0);
    EXPECT_EQ(again.st_mode & 0777, 0755u);
    std::ofstream(shared / "file") << "x";
    // A file in the way fails both as the last part of the path and in the middle of it.
    EXPECT_TRUE(qx::create_private_directories(shared / "file"));
    EXPECT_TRUE(qx::create_private_directories(shared / "file" / "logs"));
}

TEST(ClockTest, TheSystemClockGivesMicroseconds) {
    const qx::Clock& clock = qx::system_clock();
    bool fraction = false;
    for (int i = 0; i < 20 && !fraction; ++i) {
        const std::int64_t us = clock.unix_us();
        // The two values come from separate readings, so they may differ a little; the margin of
        // 1000 is one second in milliseconds.
        EXPECT_LE(std::abs(us / 1000 - clock.unix_ms()), 1000);
        // A clock that only multiplies milliseconds by 1000 would give zero here each time. A real
        // microsecond reading can land on a whole millisecond by chance, hence up to 20 tries with
        // a short, uneven pause.
        fraction = us % 1000 != 0;
        std::this_thread::sleep_for(std::chrono::microseconds(37));
    }
    EXPECT_TRUE(fraction) << "every reading was a whole millisecond";
}

TEST(LogFileTest, MissingFolderIsAnError) {
    qx::testing::TempDir dir;
    qx::testing::ManualClock clock;
    auto writer = qx::log::DailyFileWriter::open(dir.path() / "absent", "qx.log", clock);
    // The writer does not create its folder, so that has to exist before open is called.
    ASSERT_FALSE(writer.has_value());
    EXPECT_NE(writer.error().find("cannot open log file"), std::string::npos);
}

TEST(LogFileTest, LinesFromManyThreadsNeverInterleave) {
    qx::testing::TempDir dir;
    qx::testing::ManualClock clock;
    auto writer = qx::log::DailyFileWriter::open(dir.path(), "qx.log", clock);
    ASSERT_TRUE(writer.has_value());
    qx::log::FileSink sink(*qx::log::Filter::parse("trace"), std::move(*writer));
    const std::string payload(300, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The lambda captures by reference, which is sound because all threads are joined before
        // the sink and payload go out of scope.
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                const Field f[] = {{"payload", payload}};
                sink.write(Event{Level::info, "t", "m", f});
            }
        });
    }
    for (auto& t : threads) t.join();
    // The clock never moves in this test, so all lines are in one file and its name can be worked
    // out afterwards.
    std::istringstream in(read_file(dir.path() / qx::log::daily_file_name("qx.log", clock.unix_ms())));
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        // A line broken into by another thread would lose this exact ending or change the total,
        // which must be 4 threads times 200 lines.
        EXPECT_TRUE(line.ends_with("t: m payload=\"" + payload + "\"")) << line;
    }
    EXPECT_EQ(count, 800);
}

TEST(LogFolderTest, XdgStateHomeThenHome) {
    const char* old_state = std::getenv("XDG_STATE_HOME");
    // The values are copied because setenv may invalidate the pointers that getenv returned.
    // old_state is used later only to tell whether the variable was set.
    const std::string saved_state = old_state ? old_state : "";
    const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";

    ::setenv("XDG_STATE_HOME", "/state", 1);
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(qx::log::default_log_folder().value(), "/state/io.orvandelle.desktop/logs");
    ::setenv("XDG_STATE_HOME", "relative", 1);
    // A relative XDG_STATE_HOME is ignored, as if it were unset, and the folder under HOME is
    // used. The checks use EXPECT so that a mismatch does not skip the restore at the end.
    EXPECT_EQ(qx::log::default_log_folder().value(), "/home/u/.local/state/io.orvandelle.desktop/logs");
    ::unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(qx::log::default_log_folder().value(), "/home/u/.local/state/io.orvandelle.desktop/logs");
    ::unsetenv("HOME");
    EXPECT_FALSE(qx::log::default_log_folder().has_value());

    if (old_state) ::setenv("XDG_STATE_HOME", saved_state.c_str(), 1);
    ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(LogCaptureTest, CapturesEventsWithFieldsFromAllThreads) {
    qx::testing::LogCapture capture;
    qx::log::debug("qx_engine::stream", "frame sent", {{"bytes", 640}, {"stream", "mic"}});
    std::thread([] { qx::log::warn("qx_desktop_lib", "show main failed", {{"error", qx::log::Display{"gone"}}}); })
        .join();
    // The thread has been joined by now, so both events are in and their order is fixed.
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, Level::debug);
    EXPECT_EQ(lines[0].target, "qx_engine::stream");
    // The capture keeps field values without the quotes that format_line adds. field returns a
    // pointer, null for an absent name, so it is dereferenced only for fields known to exist.
    EXPECT_EQ(*lines[0].field("bytes"), "640");
    EXPECT_EQ(*lines[0].field("stream"), "mic");
    EXPECT_EQ(lines[0].field("absent"), nullptr);
    EXPECT_TRUE(capture.contains(Level::warn, "qx_desktop_lib", "show main failed"));
    EXPECT_EQ(*capture.find("show main failed").at(0).field("error"), "gone");
    capture.clear();
    EXPECT_TRUE(capture.lines().empty());
}

TEST(LogCaptureTest, StopsWhenDestroyedAndHonoursItsLevel) {
    {
        qx::testing::LogCapture warn_only(Level::warn);
        qx::log::info("a", "not kept");
        qx::log::error("a", "kept");
        EXPECT_EQ(warn_only.lines().size(), 1u);
        // Asked while the capture is alive, since it is what accepts warn events here.
        EXPECT_TRUE(qx::log::enabled(Level::warn, "a"));
    }
    // The first capture ended with the block above, and a new one starts empty instead of taking
    // over its lines.
    qx::testing::LogCapture later;
    EXPECT_TRUE(later.lines().empty());
}

TEST(LogCaptureTest, SecretsAreRedacted) {
    qx::testing::LogCapture capture;
    const qx::Secret key("sk-live-123");
    qx::log::info("qx_desktop_lib", "credential saved", {{"value", key}});
    // The secret is replaced by the placeholder on its way into the capture, and direct formatting
    // does the same. Of the calls here only expose gives the text itself.
    EXPECT_EQ(*capture.lines().at(0).field("value"), "<redacted>");
    EXPECT_EQ(fmt::format("{}", key), "<redacted>");
    EXPECT_EQ(key.expose(), "sk-live-123");
}

}  // namespace

/*
 * Checks how a process that panics, throws past a thread's start function or takes a fatal signal
 * reports it on standard error and in its log. Each PanicHookTest case forks a child that starts
 * logging into the fixture's folder and then ends, while the parent matches the child's exit and
 * standard error and afterwards searches the log file left on disk. Logging has to start inside
 * the forked statement, because the pipeline must belong to the child and the folder is what both
 * sides share. The remaining tests run in the test process itself and cover logging without a
 * pipeline and thread names.
 */
#include "qx/panic.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qx/log.hpp"
#include "qx/log_setup.hpp"
#include "qx/testing/temp_dir.hpp"
#include "qx/thread_name.hpp"

namespace {

// The contents of the one log file in the folder ("" when there is none).
std::string log_contents(const std::filesystem::path& dir) {
    std::string out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        // The function returns a value, so only the non-fatal EXPECT form compiles here. A file
        // with another name fails the test, but its text is still appended.
        EXPECT_TRUE(entry.path().filename().string().starts_with("qx.log.")) << entry.path();
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        out += ss.str();
    }
    return out;
}

// Child side of a death test: start logging into dir with the given QX_LOG.
void start_logging(const std::filesystem::path& dir, const char* qx_log) {
    // Removing the variable, instead of leaving it alone, keeps a QX_LOG from the shell that runs
    // the tests out of the child's filter.
    if (qx_log != nullptr) {
        ::setenv("QX_LOG", qx_log, 1);
    } else {
        ::unsetenv("QX_LOG");
    }
    // An error and a plain false (a pipeline already runs) both end the child with status 3. The
    // caller then fails, since neither its expected output nor exit code 0 appears.
    if (!qx::log::init_logging(dir).value_or(false)) std::_Exit(3);
}

class PanicHookTest : public ::testing::Test {
protected:
    // Fork at the death-test statement so that the child writes into this test's folder.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
    // Made before the fork, so parent and child agree on the path. The child ends without
    // unwinding the fixture, so this destructor runs only in the parent.
    qx::testing::TempDir dir_;
};

// The name has 22 bytes, more than the 15 the OS keeps, so the full name in the report can't have
// come from the OS.
TEST_F(PanicHookTest, PanicOnNamedThreadIsLoggedWithItsFullName) {
    EXPECT_DEATH(
        {
            start_logging(dir_.path(), nullptr);
            std::thread([] {
                qx::set_current_thread_name("audio-capture-worker-1");
                qx::panic("device lost");
            }).join();
        },
        "thread 'audio-capture-worker-1' panicked at .*panic_test.cpp:[0-9]+:[0-9]+:.device lost");
    const std::string log = log_contents(dir_.path());
    // The record is searched in pieces because the source path between them depends on the build,
    // and line and column change with edits.
    EXPECT_NE(log.find(" ERROR qx_desktop_lib: panic: panicked at "), std::string::npos) << log;
    EXPECT_NE(log.find("panic_test.cpp:"), std::string::npos) << log;
    EXPECT_NE(log.find(":\ndevice lost thread=\"audio-capture-worker-1\"\n"), std::string::npos) << log;
    // The abort that follows is not reported a second time.
    EXPECT_EQ(log.find("SIGABRT"), std::string::npos) << log;
}

// The pattern for standard error is the C++ runtime's own terminate message, while the log carries
// the qx wording. An exception brings no source position, hence the unknown location.
TEST_F(PanicHookTest, UncaughtExceptionOnUnnamedThread) {
    EXPECT_DEATH(
        {
            start_logging(dir_.path(), nullptr);
            std::thread([] { throw std::runtime_error("boom"); }).join();
        },
        "terminate called after throwing.*boom");
    const std::string log = log_contents(dir_.path());
    EXPECT_NE(log.find(" ERROR qx_desktop_lib: panic: panicked at <unknown location>:\nuncaught exception: boom "
                       "thread=\"unnamed\"\n"),
              std::string::npos)
        << log;
}

// std::raise signals the calling thread, which after the fork is the child's main thread.
TEST_F(PanicHookTest, FatalSignalOnMainThread) {
    EXPECT_DEATH(
        {
            start_logging(dir_.path(), nullptr);
            std::raise(SIGSEGV);
        },
        "thread 'main' panicked at <unknown location>:.fatal signal SIGSEGV");
    const std::string log = log_contents(dir_.path());
    EXPECT_NE(log.find(" ERROR qx_desktop_lib: panic: panicked at <unknown location>:\nfatal signal SIGSEGV "
                       "thread=\"main\"\n"),
              std::string::npos)
        << log;
}

// The filter lets info through in general but turns off the target that panics are logged under.
// The qx_engine line proves that the log worked, so the missing panic is the filter's doing.
TEST_F(PanicHookTest, FilterThatDropsThePanicStillReportsOnStandardError) {
    EXPECT_DEATH(
        {
            start_logging(dir_.path(), "info,qx_desktop_lib=off");
            qx::log::info("qx_engine", "still written");
            qx::panic("quiet");
        },
        "thread 'main' panicked at .*quiet");
    const std::string log = log_contents(dir_.path());
    EXPECT_NE(log.find(" INFO qx_engine: still written\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("panic"), std::string::npos) << log;
}

// The qx_engine rule also covers qx_engine::engine, while qx_desktop_lib falls back to info and
// loses its debug line. Status 4 means the second start failed or replaced the pipeline.
// std::_Exit runs no exit handlers, so the lines can't depend on a flush at shutdown.
TEST_F(PanicHookTest, InitLoggingUsesQxLogAndKeepsTheFirstPipeline) {
    EXPECT_EXIT(
        {
            start_logging(dir_.path(), "qx_engine=debug,info");
            qx::log::debug("qx_engine::engine", "engine debug");
            qx::log::debug("qx_desktop_lib", "shell debug");
            qx::log::info("qx_desktop_lib", "shell info", {{"product", "Orvandelle"}});
            // A second start keeps the first pipeline.
            const auto again = qx::log::init_logging(dir_.path());
            std::_Exit(again.has_value() && !*again ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "^$");  // nothing on the console
    const std::string log = log_contents(dir_.path());
    EXPECT_NE(log.find("DEBUG qx_engine::engine: engine debug\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("shell debug"), std::string::npos) << log;
    EXPECT_NE(log.find(" INFO qx_desktop_lib: shell info product=\"Orvandelle\"\n"), std::string::npos) << log;
}

// Holds only while nothing has started logging in the test process itself; the cases above do so
// in their children.
TEST(LoggingTest, EventsBeforeInitAreDiscarded) {
    EXPECT_FALSE(qx::log::has_pipeline());
    EXPECT_FALSE(qx::log::enabled(qx::log::Level::error, "qx_desktop_lib"));
    qx::log::error("qx_desktop_lib", "nowhere");  // must not crash
}

TEST(ThreadNameTest, FullNameKeptOsNameCutTo15Bytes) {
    EXPECT_EQ(qx::current_thread_name(), "main");
    std::thread([] {
        EXPECT_EQ(qx::current_thread_name(), "unnamed");
        qx::set_current_thread_name("qx-engine-stream-worker");
        EXPECT_EQ(qx::current_thread_name(), "qx-engine-stream-worker");
        char os_name[32] = {};
        ASSERT_EQ(pthread_getname_np(pthread_self(), os_name, sizeof os_name), 0);
        EXPECT_STREQ(os_name, "qx-engine-strea");
        // The OS name is cut at a character boundary.
        qx::set_current_thread_name("ääääääää");  // 16 bytes
        ASSERT_EQ(pthread_getname_np(pthread_self(), os_name, sizeof os_name), 0);
        // Each letter takes 2 bytes, so 7 of them (14 bytes) fit and a 15th byte would be half a
        // letter.
        EXPECT_STREQ(os_name, "äääääää");
        EXPECT_EQ(qx::current_thread_name(), "ääääääää");
    }).join();
}

}  // namespace

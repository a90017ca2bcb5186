/*
 * Checks what spawn_detached does when a background task ends: an escaping exception is logged as
 * a panic and aborts the process, while a normal return is quiet. The throwing case runs in a
 * forked child that logs into the test's temporary folder, and the parent reads those files with
 * logged() afterwards.
 */
#include "qx/rt/spawn_detached.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "qx/log_setup.hpp"
#include "qx/testing/temp_dir.hpp"

namespace qx::rt {
namespace {

namespace asio = boost::asio;

// The contents of the log files in the folder.
std::string logged(const std::filesystem::path& dir) {
    std::string out;
    // Directory order is unspecified, so callers can search the joined text but not rely on which
    // file comes first.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        out += ss.str();
    }
    return out;
}

asio::awaitable<int> fails_after_a_turn() {
    // The hop through the executor suspends the task once, so the exception is thrown in a later
    // turn of io.run().
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("type_error: [json.exception.type_error.302] type must be string");
}

asio::awaitable<void> counts(int& runs) {
    ++runs;
    co_return;
}

class SpawnDetachedTest : public ::testing::Test {
protected:
    // Fork at the death-test statement so that the child writes into this test's folder.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
    qx::testing::TempDir dir_;
};

TEST_F(SpawnDetachedTest, ATaskThatThrowsIsAPanicInTheLogAndAnAbort) {
    EXPECT_DEATH(
        {
            ::unsetenv("QX_LOG");
            if (!qx::log::init_logging(dir_.path()).value_or(false)) std::_Exit(3);
            asio::io_context io;
            spawn_detached(io, fails_after_a_turn());
            io.run();
            std::_Exit(0);  // the task's end went unnoticed
        },
        "panicked at .*spawn_detached_test.cpp:[0-9]+:[0-9]+:.background task ended by an exception: "
        "type_error");
    // The child has already aborted, so the panic line must have reached the file before the
    // process ended.
    const std::string log = logged(dir_.path());
    EXPECT_NE(log.find(" ERROR qx_desktop_lib: panic: panicked at "), std::string::npos) << log;
    EXPECT_NE(log.find("spawn_detached_test.cpp:"), std::string::npos) << log;
    EXPECT_NE(log.find("background task ended by an exception: type_error: [json.exception.type_error.302]"),
              std::string::npos)
        << log;
}

TEST_F(SpawnDetachedTest, ATaskThatReturnsEndsQuietly) {
    asio::io_context io;
    int runs = 0;
    spawn_detached(io, counts(runs));
    // Covers the overload taking an executor; the call above passes the context itself.
    spawn_detached(io.get_executor(), counts(runs));
    io.run();
    EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace qx::rt

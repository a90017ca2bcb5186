// A later launch's arguments reach the handler, and nothing the handler throws, of any
// type, leaves it: the running instance goes on.

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/testing/log_capture.hpp"
#include "single_instance.hpp"

namespace qx::desktop {
namespace {

using qx::log::Level;

TEST(LaterLaunchTest, WhateverTheHandlerThrowsIsLoggedAndGoesNoFurther) {
    struct Case {
        std::string what;
        std::function<void()> act;
        std::optional<std::string> error;  // the logged error, when one is
    };
    const std::vector<Case> cases = {
        {"handled", [] {}, std::nullopt},
        {"a standard exception", [] { throw std::runtime_error("bad link"); }, "bad link"},
        {"an exception of another type", [] { throw 42; }, "an exception of an unknown type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qx::testing::LogCapture logs;
        std::vector<std::string> got;
        const SingleInstance::Handler handler = [&](std::vector<std::string> args) {
            got = std::move(args);
            c.act();
        };
        run_later_launch_handler(handler, {"orvandelle://auth/callback?state=s", "--x"});
        EXPECT_EQ(got, (std::vector<std::string>{"orvandelle://auth/callback?state=s", "--x"}));
        const auto lines = logs.find("a later launch could not be handled");
        ASSERT_EQ(lines.size(), c.error ? 1U : 0U);
        if (c.error) {
            EXPECT_TRUE(logs.contains(Level::error, "qx_desktop_lib", "a later launch could not be handled"));
            ASSERT_NE(lines[0].field("error"), nullptr);
            EXPECT_EQ(*lines[0].field("error"), *c.error);
        }
    }
    run_later_launch_handler(nullptr, {"x"});  // no handler yet: nothing
}

}  // namespace
}  // namespace qx::desktop

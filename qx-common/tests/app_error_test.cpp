/*
 * Checks that an internal AppError converts to ordered JSON with code before message.
 */
#include "qx/app_error.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

TEST(AppErrorTest, JsonKeepsCodeThenMessage) {
    nlohmann::ordered_json j = qx::AppError::internal("boom");
    EXPECT_EQ(j.dump(), R"({"code":"internal","message":"boom"})");
}

}  // namespace

/*
 * Runs two small conversions over tables of inputs: store errors into the codes and messages of an
 * AppError, and a search text into a LIKE pattern.
 */
#include "qx/store/store_error.hpp"

#include <gtest/gtest.h>

#include "qx/store/like_pattern.hpp"

namespace qx::store {
namespace {

TEST(StoreError, MapsToAppErrors) {
    struct Case {
        StoreError error;
        std::string code;
        std::string message;
    };
    // The last three kinds share the code "store.io", so only the prefix of the message tells them
    // apart. The SQLite number 19 does not appear in it.
    const Case cases[] = {
        {StoreError::not_found("meeting m1"), "not_found", "not found: meeting m1"},
        {StoreError::invalid("action item 3 out of range"), "invalid_argument",
         "invalid input: action item 3 out of range"},
        {StoreError::sqlite(19, "UNIQUE constraint failed"), "store.io", "sqlite: UNIQUE constraint failed"},
        {StoreError::serialization("missing field `x`"), "store.io", "serialization: missing field `x`"},
        {StoreError::io("permission denied"), "store.io", "io: permission denied"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(to_app_error(c.error), (AppError{c.code, c.message}));
    }
    EXPECT_EQ(StoreError::not_found("meeting m1").debug(), R"(NotFound("meeting m1"))");
}

TEST(LikePattern, TrimsEscapesAndWraps) {
    struct Case {
        std::optional<std::string_view> in;
        std::optional<std::string> out;
    };
    // "50%_off\" is trimmed, its three special characters get a backslash, and "%" goes on both
    // ends. Blank text gives no pattern, as "%%" would match every text.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {" \t\n", std::nullopt},
        {"\u3000", std::nullopt},  // ideographic space is White_Space
        {"plan", "%plan%"},
        {"  50%_off\\ ", "%50\\%\\_off\\\\%"},
        {"会议", "%会议%"},
    };
    for (const auto& c : cases) EXPECT_EQ(like_pattern(c.in), c.out) << c.in.value_or("<none>");
}

}  // namespace
}  // namespace qx::store

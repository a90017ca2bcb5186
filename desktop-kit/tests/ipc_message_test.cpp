/*
 * Checks the text form of calls between the pages and the shell, in both directions. Incoming text
 * goes through parse_ipc_call, which gives a command with its arguments or an error; the tests
 * cover its defaults, malformed input and the limits on nesting and length. Outgoing replies are
 * compared as exact strings, including how bytes that are not UTF-8 come out.
 */
#include "qx/kit/ipc_message.hpp"

#include <gtest/gtest.h>

#include "qx/testing/allocation_count.hpp"

namespace {

TEST(IpcMessageTest, ParsesCalls) {
    auto call = qx::kit::parse_ipc_call(R"({"cmd":"set_overlay_visible","args":{"visible":true}})");
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->command, "set_overlay_visible");
    EXPECT_EQ(call->args, nlohmann::json({{"visible", true}}));

    // Missing and null arguments both become an empty object, so a command's code sees an object
    // either way.
    for (auto text : {R"({"cmd":"get_settings"})", R"({"cmd":"get_settings","args":null})"}) {
        auto c = qx::kit::parse_ipc_call(text);
        ASSERT_TRUE(c.has_value()) << text;
        EXPECT_EQ(c->args, nlohmann::json::object()) << text;
    }
}

TEST(IpcMessageTest, RefusesMalformedCalls) {
    // The last entry is well-formed JSON except for the byte 0xff, which is never valid in UTF-8.
    for (auto text : {"", "null", "[]", "{", R"({"args":{}})", R"({"cmd":""})", R"({"cmd":7})",
                      R"({"cmd":"x","args":[1]})", R"({"cmd":"x","args":"a"})", R"({"cmd":"x"} trailing)",
                      "{\"cmd\":\"x\xff\"}"}) {
        EXPECT_FALSE(qx::kit::parse_ipc_call(text).has_value()) << text;
    }
}

TEST(IpcMessageTest, BoundsNesting) {
    // The arrays sit inside two objects, the call and its args, so the total nesting is depth + 2.
    auto nested = [](int depth) {
        return R"({"cmd":"x","args":{"a":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
    };
    // With the two objects this lands exactly on the limit, which is still accepted.
    EXPECT_TRUE(qx::kit::parse_ipc_call(nested(qx::kit::k_max_ipc_depth - 2)).has_value());
    EXPECT_FALSE(qx::kit::parse_ipc_call(nested(qx::kit::k_max_ipc_depth)).has_value());
    EXPECT_FALSE(qx::kit::parse_ipc_call(nested(100000)).has_value());
    // Brackets inside strings do not count.
    std::string in_string = R"({"cmd":"x","args":{"a":")" + std::string(1000, '[') + R"("}})";
    EXPECT_TRUE(qx::kit::parse_ipc_call(in_string).has_value());
}

// A call at the length limit is read; one byte more is refused before it is parsed: the
// refusal allocates nothing of the call's size.
TEST(IpcMessageTest, RefusesACallOverTheLengthLimitUnparsed) {
    const std::string head = R"({"cmd":"import_glossary_csv","args":{"csv":")";
    const std::string tail = R"("}})";
    std::string call = head + std::string(qx::kit::k_max_ipc_message_bytes - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(call.size(), qx::kit::k_max_ipc_message_bytes);
    EXPECT_TRUE(qx::kit::parse_ipc_call(call).has_value());

    // The string grows before counting starts, so its own reallocation is not charged to the
    // parser.
    call.insert(head.size(), "x");
    qx::testing::AllocationCount count;
    auto refused = qx::kit::parse_ipc_call(call);
    // Read before the assertions, which may allocate themselves.
    const std::size_t bytes = count.bytes();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "message too large");
    EXPECT_LT(bytes, 1024U);
}

TEST(IpcMessageTest, RepliesAndEvents) {
    EXPECT_EQ(qx::kit::ipc_ok(nlohmann::json{{"x", 1}}), R"({"ok":{"x":1}})");
    EXPECT_EQ(qx::kit::ipc_ok(nullptr), R"({"ok":null})");
    EXPECT_EQ(qx::kit::ipc_err("not_allowed", "no"), R"({"err":{"code":"not_allowed","message":"no"}})");
    EXPECT_EQ(qx::kit::ipc_err(nlohmann::json("bare")), R"({"err":"bare"})");
    // The invalid byte is replaced by U+FFFD, encoded as EF BF BD, instead of making the reply
    // fail.
    EXPECT_EQ(qx::kit::ipc_ok(std::string("bad \xff utf8")), "{\"ok\":\"bad \xef\xbf\xbd utf8\"}");
    EXPECT_EQ(qx::kit::json_text(nlohmann::json{{"q", "\"');</script> \xff"}}), "{\"q\":\"\\\"');</script> \xef\xbf\xbd\"}");
}

}  // namespace

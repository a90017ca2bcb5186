#include "qx/net/ws_request.hpp"

#include <gtest/gtest.h>

namespace qx::net {
namespace {

TEST(WsRequest, ReadsTheEndpointUrl) {
    auto r = WsRequest::from_url("wss://api.example.com/v1/realtime?model=m&key=k");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->scheme(), "wss");
    EXPECT_EQ(r->host(), "api.example.com");
    EXPECT_EQ(r->explicit_port(), 0);
    EXPECT_EQ(r->target(), "/v1/realtime?model=m&key=k");
    EXPECT_EQ(r->authority(), "api.example.com");

    r = WsRequest::from_url("WS://[::1]:8080");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->scheme(), "ws");
    EXPECT_EQ(r->host(), "[::1]");
    EXPECT_EQ(r->explicit_port(), 8080);
    EXPECT_EQ(r->target(), "/");
    EXPECT_EQ(r->authority(), "[::1]:8080");
}

TEST(WsRequest, RefusesWhatIsNoUsableUrl) {
    for (const char* url : {"not a url", "wss:///path", "wss://host:70000/", ""}) {
        const auto r = WsRequest::from_url(url);
        ASSERT_FALSE(r.has_value()) << url;
        EXPECT_EQ(r.error().kind, WsError::Kind::invalid_url) << url;
        EXPECT_FALSE(r.error().message.empty());
    }
}

TEST(WsRequest, HeadersReplaceByNameAndRefuseControlCharacters) {
    auto r = WsRequest::from_url("wss://h/");
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->set_header("authorization", "Bearer a"));
    EXPECT_TRUE(r->set_header("x-other", "tab\tis fine"));
    EXPECT_TRUE(r->set_header("Authorization", "Bearer b"));
    ASSERT_EQ(r->headers().size(), 2u);
    EXPECT_EQ(r->headers()[0].first, "x-other");
    EXPECT_EQ(r->headers()[1].second, "Bearer b");

    EXPECT_FALSE(r->set_header("authorization", "Bearer x\nInjected: 1"));
    EXPECT_FALSE(r->set_header("authorization", std::string("a\x7f")));
    EXPECT_FALSE(r->set_header("authorization", std::string("a\0b", 3)));
    EXPECT_EQ(r->headers()[1].second, "Bearer b");
}

}  // namespace
}  // namespace qx::net

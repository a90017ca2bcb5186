#include "qx/net/proxy_reply.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qx::net {
namespace {

struct StatusCase {
    std::string head;
    std::optional<std::uint16_t> connector;  // proxy_response_status
    std::optional<std::uint16_t> qwen;       // proxy_status_word
};

TEST(ProxyReply, StatusOfTheFirstLine) {
    const StatusCase cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", 200, 200},
        {"HTTP/1.0 200 OK\r\n\r\n", 200, 200},
        {"HTTP/2 407 Proxy Authentication Required\r\n\r\n", 407, 407},
        {"HTTP/1.1 +302\r\n\r\n", 302, 302},
        {"HTTP/1.1   200\tOK\r\n\r\n", 200, 200},
        {"HTTP/1.1 65535 X\r\n\r\n", 65535, 65535},
        {"HTTP/1.1 65536 X\r\n\r\n", std::nullopt, std::nullopt},
        {"HTTP/1.1 + OK\r\n\r\n", std::nullopt, std::nullopt},
        {"HTTP/1.1 -200 OK\r\n\r\n", std::nullopt, std::nullopt},
        {"HTTP/1.1 2x0 OK\r\n\r\n", std::nullopt, std::nullopt},
        {"HTTP/1.1\r\n\r\n", std::nullopt, std::nullopt},
        {"FOO 200 OK\r\n\r\n", std::nullopt, 200},             // only the connector wants "HTTP/"
        {"http/1.1 200 OK\r\n\r\n", std::nullopt, 200},        // "HTTP/" is case-sensitive
        {"HTTP/1.1 200 \xff\r\n\r\n", std::nullopt, 200},      // the connector wants UTF-8
        {"HTTP/1.1 200", 200, 200},                            // no LF: all of it
        {"\r\nHTTP/1.1 200 OK\r\n\r\n", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        EXPECT_EQ(proxy_response_status(c.head), c.connector);
        EXPECT_EQ(proxy_status_word(c.head), c.qwen);
    }
}

TEST(ProxyReply, FirstLineWithoutItsEnd) {
    EXPECT_EQ(proxy_first_line("HTTP/1.1 403 Forbidden\r\nX: y\r\n\r\n"), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(proxy_first_line("HTTP/1.1 403 Forbidden\nX: y\n\n"), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(proxy_first_line("garbage"), "garbage");
}

}  // namespace
}  // namespace qx::net

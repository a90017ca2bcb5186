#include "qx/providers/ws_failure.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qx::providers {
namespace {

using net::WsError;

using K = WsFailure::Kind;

WsError refused(std::uint16_t status, std::string body) {
    return WsError{WsError::Kind::http, {}, status, std::move(body)};
}

TEST(WsFailure, ClassifiesEveryKindOfError) {
    struct Case {
        WsError error;
        WsFailure expected;
    };
    const Case cases[] = {
        {{WsError::Kind::closed, {}}, {K::Network, "connection closed"}},
        {{WsError::Kind::io, "Connection refused"}, {K::Network, "Connection refused"}},
        {{WsError::Kind::tls, "certificate verify failed"}, {K::Network, "tls: certificate verify failed"}},
        {{WsError::Kind::reset, {}}, {K::Network, "connection reset without closing handshake"}},
        {{WsError::Kind::invalid_url, "URL scheme not supported"},
         {K::Protocol, "invalid endpoint URL: URL scheme not supported"}},
        {{WsError::Kind::protocol, "message too big"}, {K::Protocol, "message too big"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.message);
        EXPECT_EQ(WsFailure::from_ws(c.error), c.expected);
    }
}

TEST(WsFailure, RefusedUpgradeTakesTheKindOfItsStatus) {
    const std::pair<std::uint16_t, K> cases[] = {
        {401, K::Auth},     {403, K::Auth},     {404, K::Unsupported}, {408, K::Network},
        {429, K::RateLimited}, {500, K::Network}, {503, K::Network},   {599, K::Network},
        {400, K::Protocol}, {302, K::Protocol}, {600, K::Protocol},    {200, K::Protocol},
    };
    for (const auto& [status, kind] : cases) {
        EXPECT_EQ(WsFailure::from_ws(refused(status, "x")).kind, kind) << status;
    }
}

TEST(WsFailure, RefusedUpgradeMessageCarriesTheTrimmedCutBody) {
    EXPECT_EQ(WsFailure::from_ws(refused(401, "  invalid key \r\n")),
              (WsFailure{K::Auth, "HTTP 401: invalid key"}));
    EXPECT_EQ(WsFailure::from_ws(refused(503, "")), (WsFailure{K::Network, "HTTP 503"}));
    EXPECT_EQ(WsFailure::from_ws(refused(503, " \n ")), (WsFailure{K::Network, "HTTP 503"}));

    const std::string body400(400, 'b');
    EXPECT_EQ(WsFailure::from_ws(refused(400, body400)).message,
              "HTTP 400: " + std::string(300, 'b') + "\u2026");
    const std::string body300(300, 'c');
    EXPECT_EQ(WsFailure::from_ws(refused(400, body300)).message, "HTTP 400: " + body300);

    // Characters, not bytes: 301 two-byte characters are cut to 300 of them.
    std::string umlauts;
    for (int i = 0; i < 301; ++i) umlauts += "\u00e4";
    const auto cut = WsFailure::from_ws(refused(400, umlauts)).message;
    EXPECT_EQ(cut, "HTTP 400: " + umlauts.substr(0, 600) + "\u2026");

    // Invalid UTF-8 is replaced.
    EXPECT_EQ(WsFailure::from_ws(refused(429, "slow \xff down")).message, "HTTP 429: slow \uFFFD down");
}

}  // namespace
}  // namespace qx::providers

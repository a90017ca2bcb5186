#include "qx/net/proxy_setting.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qx::net {
namespace {

TEST(ProxySetting, BlankMeansNone) {
    EXPECT_EQ(trimmed_proxy_setting(std::nullopt), std::nullopt);
    EXPECT_EQ(trimmed_proxy_setting(std::string("")), std::nullopt);
    EXPECT_EQ(trimmed_proxy_setting(std::string(" \t\n ")), std::nullopt);
    EXPECT_EQ(trimmed_proxy_setting(std::string("  proxy:3128\n")), std::optional<std::string_view>("proxy:3128"));
}

TEST(ProxySetting, ReadsHostPortAndCredentials) {
    struct Case {
        std::string setting;
        std::string host;
        std::uint16_t port;
        std::string user;
        std::string password;
    };
    const Case cases[] = {
        {"proxy.lan:3128", "proxy.lan", 3128, "", ""},
        {"http://proxy.lan", "proxy.lan", 80, "", ""},
        {"HTTP://proxy.lan:8080/", "proxy.lan", 8080, "", ""},
        {"http://[::1]:3128", "::1", 3128, "", ""},
        {"http://user@proxy:1", "proxy", 1, "user", ""},
        {"http://:secret@proxy:1", "proxy", 1, "", "secret"},
        // User name and password are percent-decoded.
        {"http://us%20er:p%40ss%3Aword@proxy:1", "proxy", 1, "us er", "p@ss:word"},
        {"http://u:%FF@proxy:1", "proxy", 1, "u", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        const auto p = parse_proxy_setting(c.setting);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->host, c.host);
        EXPECT_EQ(p->port, c.port);
        EXPECT_EQ(p->user, c.user);
        EXPECT_EQ(p->password, c.password);
    }
}

TEST(ProxySetting, Refusals) {
    struct Case {
        std::string setting;
        ProxySettingError::Kind kind;
        std::string detail;
    };
    const Case cases[] = {
        {"https://proxy:443", ProxySettingError::Kind::scheme, "https"},
        {"socks5://proxy:1080", ProxySettingError::Kind::scheme, "socks5"},
        {"http://:3128", ProxySettingError::Kind::no_host, ""},
        {"http://proxy:99999", ProxySettingError::Kind::invalid_url, "invalid port number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        const auto p = parse_proxy_setting(c.setting);
        ASSERT_FALSE(p.has_value());
        EXPECT_EQ(p.error().kind, c.kind);
        if (!c.detail.empty()) {
            EXPECT_EQ(p.error().detail, c.detail);
        }
    }
    const auto bad = parse_proxy_setting("http://pro xy:1");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, ProxySettingError::Kind::invalid_url);
    EXPECT_FALSE(bad.error().detail.empty());
}

TEST(ProxySetting, AuthorizationIsBasicOfUserColonPassword) {
    ProxyEndpoint p;
    EXPECT_EQ(p.authorization(), std::nullopt);
    p.user = "user";
    EXPECT_EQ(p.authorization(), "Basic dXNlcjo=");  // "user:"
    p.password = "p@ss";
    EXPECT_EQ(p.authorization(), "Basic dXNlcjpwQHNz");  // "user:p@ss"
    p.user.clear();
    EXPECT_EQ(p.authorization(), std::nullopt);  // a password alone sends nothing
}

TEST(ProxySetting, LoopbackHosts) {
    for (const char* h : {"localhost", "LocalHost", "127.0.0.1", "127.5.6.7", "[::1]", "::1", "[[localhost]]"}) {
        EXPECT_TRUE(is_loopback_host(h)) << h;
    }
    for (const char* h : {"localhost.example", "mylocalhost", "128.0.0.1", "[::2]", "10.0.0.1", "127.1"}) {
        EXPECT_FALSE(is_loopback_host(h)) << h;
    }
}

}  // namespace
}  // namespace qx::net

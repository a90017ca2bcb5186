#include "qx/providers/net_config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/providers/provider_credentials.hpp"

namespace {

using qx::providers::NetConfig;
using qx::providers::redact_url_password;

TEST(NetConfigTest, DebugFormHidesTheProxyPassword) {
    NetConfig net;
    net.https_proxy = "http://alice:s3cret@proxy.local:3128";
    const auto text = fmt::format("{}", net);
    EXPECT_EQ(text,
              "NetConfig { https_proxy: Some(\"http://alice:<redacted>@proxy.local:3128\"), aoq: None, "
              "managed: None }");
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

TEST(NetConfigTest, DebugFormWithoutProxy) {
    EXPECT_EQ(NetConfig{}.debug(), "NetConfig { https_proxy: None, aoq: None, managed: None }");
}

TEST(NetConfigTest, RedactUrlPassword) {
    struct Row {
        const char* in;
        const char* out;
    };
    const Row rows[] = {
        {"http://proxy:3128", "http://proxy:3128"},
        {"http://user@proxy:3128", "http://user@proxy:3128"},
        {"http://user:pw@proxy:3128/path", "http://user:<redacted>@proxy:3128/path"},
        {"http://user:p@ss:w@proxy", "http://user:<redacted>@proxy"},
        {"user:pw@proxy:8080", "user:<redacted>@proxy:8080"},
        {"http://proxy/a@b", "http://proxy/a@b"},
        {"http://:pw@proxy", "http://:<redacted>@proxy"},
    };
    for (const auto& row : rows) EXPECT_EQ(redact_url_password(row.in), row.out) << row.in;
}

TEST(ProviderCredentialsTest, DebugFormListsKeysOnly) {
    qx::providers::ProviderCredentials creds;
    creds.set("region", "intl");
    creds.set("apiKey", "sk-very-secret");
    const auto text = fmt::format("{}", creds);
    EXPECT_EQ(text, "ProviderCredentials { keys: [\"apiKey\", \"region\"] }");
    EXPECT_EQ(creds.get("apiKey"), "sk-very-secret");
    EXPECT_EQ(creds.get("baseUrl"), std::nullopt);
}

}  // namespace

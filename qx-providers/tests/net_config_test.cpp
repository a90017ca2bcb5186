#include "qx/providers/net_config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/providers/provider_credentials.hpp"

namespace {

using qx::providers::NetConfig;
using qx::providers::redact_url_password;

TEST(NetConfigTest, DebugFormLeavesOutTheProxyUserAndPassword) {
    struct Row {
        const char* proxy;
        const char* shown;
    };
    const Row rows[] = {
        {"http://alice:s3cret@proxy.local:3128", "http://proxy.local:3128"},
        {"http://alice@proxy.local:3128", "http://proxy.local:3128"},
        {"http://u:pa#s3cret@proxy:3128", "http://proxy:3128"},
        {"http://u:pa/s3cret@proxy:3128/", "http://proxy:3128/"},
        {"http://u:pa?s3cret@proxy:3128", "http://proxy:3128"},
        {"http://u:p@s3cret@proxy:3128", "http://proxy:3128"},
        {"alice:s3cret@proxy:3128", "proxy:3128"},
        {"http://proxy.local:3128", "http://proxy.local:3128"},
        {"http://proxy/a@b", "http://proxy/a@b"},
    };
    for (const auto& row : rows) {
        NetConfig net;
        net.https_proxy = row.proxy;
        const auto text = fmt::format("{}", net);
        EXPECT_EQ(text, fmt::format("NetConfig {{ https_proxy: Some(\"{}\"), aoq: None, managed: None }}", row.shown));
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
        EXPECT_EQ(text.find("alice"), std::string::npos) << text;
    }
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
        {"http://u:pa#PASS@proxy:3128", "http://u:<redacted>@proxy:3128"},
        {"http://u:pa/PASS@proxy:3128/x", "http://u:<redacted>@proxy:3128/x"},
        {"http://u:pa?PASS@proxy:3128", "http://u:<redacted>@proxy:3128"},
    };
    for (const auto& row : rows) EXPECT_EQ(redact_url_password(row.in), row.out) << row.in;
}

TEST(ProviderCredentialsTest, DebugFormListsKeysOnly) {
    qx::providers::ProviderCredentials creds;
    creds.set("region", "intl");
    creds.set("apiKey", "sk-very-secret");
    const auto text = fmt::format("{}", creds);
    EXPECT_EQ(text, "ProviderCredentials { fields: [\"apiKey\", \"region\"] }");
    EXPECT_EQ(creds.get("apiKey"), "sk-very-secret");
    EXPECT_EQ(creds.get("baseUrl"), std::nullopt);
}

}  // namespace

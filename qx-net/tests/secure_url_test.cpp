// Which URLs may carry a secret: TLS everywhere, plain only to this machine and only
// where the caller allows it.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/net/secure_url.hpp"

namespace qx::net {
namespace {

TEST(SecureUrlTest, TlsAlwaysAndPlainOnlyToALoopbackHostWhenAllowed) {
    struct Case {
        std::string url;
        SecureScheme scheme;
        bool strict;     // the plain form not allowed
        bool loopback;   // the plain form allowed on a loopback host
    };
    const auto wss = SecureScheme::wss;
    const auto https = SecureScheme::https;
    const std::vector<Case> cases = {
        {"wss://relay.example/v1?token=x", wss, true, true},
        {"WSS://relay.example/v1", wss, true, true},
        {"wss://127.0.0.1:9/v1", wss, true, true},
        {"ws://relay.example/v1", wss, false, false},
        {"ws://10.0.0.7:9/v1", wss, false, false},
        {"ws://127.0.0.1.example/v1", wss, false, false},
        {"ws://127.0.0.1:9/v1", wss, false, true},
        {"ws://127.3.2.1:9/v1", wss, false, true},
        {"ws://localhost:9/v1", wss, false, true},
        {"ws://[::1]:9/v1", wss, false, true},
        {"https://relay.example/v1", wss, false, false},  // not a WebSocket address
        {"http://127.0.0.1/v1", wss, false, false},
        {"https://cdn.example/pkg.tar", https, true, true},
        {"http://cdn.example/pkg.tar", https, false, false},
        {"http://127.0.0.1:8787/pkg.tar", https, false, true},
        {"wss://cdn.example/pkg.tar", https, false, false},
        {"ftp://127.0.0.1/pkg.tar", https, false, false},
        {"https:///no-host", https, false, false},
        {"not a url", https, false, false},
        {"", wss, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_secure_url(c.url, c.scheme, false), c.strict);
        EXPECT_EQ(is_secure_url(c.url, c.scheme, true), c.loopback);
    }
}

}  // namespace
}  // namespace qx::net

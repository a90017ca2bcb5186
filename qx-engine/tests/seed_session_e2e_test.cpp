// A whole session whose "them" stream is served by the Volcengine provider against the
// scripted Volcengine service on 127.0.0.1: the engine picks the provider from the
// credential store (a loopback baseUrl), the service's sentence events become subtitle
// segments, and the final ones are stored with the meeting.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "qx/engine/engine.hpp"
#include "qx/testing/fake_credential_store.hpp"
#include "qx/testing/fake_seed_peer.hpp"
#include "session_e2e_fixture.hpp"

namespace qx::engine::test {
namespace {

using Peer = qx::testing::FakeSeedPeer;
using Action = Peer::Action;

constexpr const char* kKey = "volc-e2e-3f9a61c2";

struct SeedService {
    Peer peer{{.api_key = kKey}};
};

struct SeedSessionE2E : SessionE2E<SeedService> {
    SeedSessionE2E() {
        // The service recognises and translates one sentence on each connection.
        peer.after_handshake({
            Action::respond({.event = 650}),
            Action::respond({.event = 651, .text = "Settle the"}),
            Action::respond({.event = 651, .text = "Settle the schedule first."}),
            Action::respond({.event = 652, .detected_language = "en-US"}),
            Action::respond({.event = 653}),
            Action::respond({.event = 654, .text = "先把交付"}),
            Action::respond({.event = 655, .text = "先把交付时间表定下来。"}),
        });
        credentials->set(ProviderKind::Seed, {{"apiKey", kKey}, {"baseUrl", peer.url()}},
                         providers::CredentialSource::Keychain);
    }
};

TEST_F(SeedSessionE2E, ThemStreamServedBySeedStoresItsSegments) {
    ASSERT_NO_FATAL_FAILURE(start_until_final_them(zh_en_request(true)));
    // The meeting's audio reached the service in whole 80 ms frames.
    ASSERT_TRUE(peer.wait_until([](const Peer& p) { return !p.audio_frames().empty(); }));
    for (const auto& frame : peer.audio_frames()) EXPECT_EQ(frame.size(), 2560U);
    // Each direction opened its own session.
    std::set<std::pair<std::string, std::string>> directions;
    for (const auto& start : peer.requests_of(100)) {
        directions.emplace(start.params->source_language, start.params->target_language);
    }
    EXPECT_EQ(directions, (std::set<std::pair<std::string, std::string>>{{"en", "zh"}, {"zh", "en"}}));

    auto stopped = run(engine->stop_session());
    ASSERT_TRUE(stopped) << stopped.error().message;
    ASSERT_TRUE(peer.wait_until([](const Peer& p) { return p.client_close().has_value(); }));

    ASSERT_NO_FATAL_FAILURE(expect_final_them_stored("Settle the schedule first.", "先把交付时间表定下来。"));
    EXPECT_EQ(peer.requests()[0].target, "/api/v4/ast/v2/translate");
    expect_not_logged(kKey);
}

}  // namespace
}  // namespace qx::engine::test

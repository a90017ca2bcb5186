// A whole session whose "them" stream is served by the Qwen provider against the
// scripted Qwen service on 127.0.0.1, with credentials brokered by the account (the
// fake ManagedCredentials hands out the service URL and a token): the service's texts
// become subtitle segments and the final ones are stored with the meeting.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <variant>

#include "qx/engine/engine.hpp"
#include "qx/testing/fake_credential_store.hpp"
#include "qx/testing/fake_managed_credentials.hpp"
#include "qx/testing/fake_qwen_peer.hpp"
#include "session_e2e_fixture.hpp"

namespace qx::engine::test {
namespace {

using Peer = qx::testing::FakeQwenPeer;
using Action = Peer::Action;

constexpr const char* kToken = "acct-token-5e21f0";
// A credential the service no longer takes (refused 401 at the upgrade).
constexpr const char* kStaleToken = "acct-token-expired-77c4";

// The "them" stream's providerFailed alert, when one was raised.
std::optional<Alert> them_failed_alert(const qx::testing::RecordingEventSink::Events& events) {
    for (const auto& e : events) {
        const auto* raised = std::get_if<UiEvent::AlertRaised>(&e.value);
        if (raised == nullptr) continue;
        const auto* failed = std::get_if<AlertKind::ProviderFailed>(&raised->alert.kind.value);
        if (failed != nullptr && failed->stream == Channel::Them) return raised->alert;
    }
    return std::nullopt;
}

StartSessionRequest en_de_request() {
    return StartSessionRequest{.languages = LanguagePair{Language::En, Language::De},
                               .channels = ChannelState{},
                               .save_transcript = true,
                               .meeting_bundle_id = std::nullopt};
}

std::size_t them_requests(const qx::testing::FakeManagedCredentials& managed) {
    const auto asked = managed.ws_requests();
    return static_cast<std::size_t>(std::count(asked.begin(), asked.end(), Channel::Them));
}

struct QwenServices {
    Peer them{{.token = kToken}};
    Peer me{{.token = kToken}};
    std::shared_ptr<qx::testing::FakeManagedCredentials> managed =
        std::make_shared<qx::testing::FakeManagedCredentials>();
};

struct QwenSessionE2E : SessionE2E<QwenServices> {
    QwenSessionE2E() {
        // The service recognises and translates one sentence of the meeting.
        them.after_handshake({
            Action::send(R"({"type":"input_audio_buffer.speech_started","item_id":"i1","audio_start_ms":0})"),
            Action::send(R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"i1","transcript":"Wir legen zuerst den Zeitplan fest.","language":"de"})"),
            Action::send(R"({"type":"conversation.item.created","previous_item_id":"i1","item":{"id":"o1","role":"assistant"}})"),
            Action::send(R"({"type":"response.text.delta","item_id":"o1","delta":"We settle the schedule first."})"),
            Action::send(R"({"type":"response.text.done","item_id":"o1","text":"We settle the schedule first."})"),
            Action::send(R"({"type":"response.done","response":{"status":"completed","output":[{"id":"o1"}]}})"),
        });
        // Only the account brokers Qwen: the marker key, no key of the user's own.
        credentials->set(ProviderKind::Qwen, {{"managed", "1"}}, providers::CredentialSource::Keychain);
        managed->set_ws_for(Channel::Them, providers::WsCredentials{them.url(), Secret(kToken)});
        managed->set_ws_for(Channel::Me, providers::WsCredentials{me.url(), Secret(kToken)});
        parts.net.managed = managed;
    }
};

TEST_F(QwenSessionE2E, ThemStreamServedByQwenStoresItsSegments) {
    ASSERT_NO_FATAL_FAILURE(start_until_final_them(en_de_request()));
    // The meeting's audio reached the service as Ogg Opus pages.
    ASSERT_TRUE(them.wait_until([](const Peer& p) { return p.pages().size() >= 3; }));
    EXPECT_EQ(them.pages()[0].packets.at(0).substr(0, 8), "OpusHead");

    auto stopped = run(engine->stop_session());
    ASSERT_TRUE(stopped) << stopped.error().message;

    ASSERT_NO_FATAL_FAILURE(
        expect_final_them_stored("Wir legen zuerst den Zeitplan fest.", "We settle the schedule first."));

    // The account's URL was used as given, with its token, for the "them" stream.
    const auto requests = them.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].target, "/api-ws/v1/realtime");
    const auto asked = managed->ws_requests();
    EXPECT_NE(std::find(asked.begin(), asked.end(), Channel::Them), asked.end());
    expect_not_logged(kToken);
}

TEST_F(QwenSessionE2E, RefusedAccountCredentialIsAskedForAgainAndTheFreshOneServes) {
    managed->queue_ws_for(Channel::Them, providers::WsCredentials{them.url(), Secret(kStaleToken)});
    ASSERT_NO_FATAL_FAILURE(start_until_final_them(en_de_request()));
    EXPECT_EQ(them_requests(*managed), 2U);
    EXPECT_FALSE(them_failed_alert(sink->events()));
    auto stopped = run(engine->stop_session());
    ASSERT_TRUE(stopped) << stopped.error().message;
}

TEST_F(QwenSessionE2E, AccountCredentialRefusedTwiceFailsOfferingARestart) {
    managed->set_ws_for(Channel::Them, providers::WsCredentials{them.url(), Secret(kStaleToken)});
    engine = std::make_shared<Engine>(std::move(parts), Settings::defaults());
    auto started = run(engine->start_session(en_de_request()));
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(sink->wait_until([](const auto& events) { return them_failed_alert(events).has_value(); },
                                 std::chrono::seconds(20)));

    // Asked once more, not retried as a passing failure.
    EXPECT_EQ(them_requests(*managed), 2U);
    const Alert alert = *them_failed_alert(sink->events());
    ASSERT_FALSE(alert.actions.empty());
    EXPECT_EQ(alert.actions[0], (AlertActionItem{AlertAction::RestartTranslation, true}));
    for (const auto& item : alert.actions) EXPECT_NE(item.action, AlertAction::OpenProviderSettings);
    expect_not_logged(kStaleToken);

    auto stopped = run(engine->stop_session());
    ASSERT_TRUE(stopped) << stopped.error().message;
}

}  // namespace
}  // namespace qx::engine::test

// A whole session whose "them" stream is served by the Qwen provider against the
// scripted Qwen service on 127.0.0.1, with credentials brokered by the account (the
// fake ManagedCredentials hands out the service URL and a token): the service's texts
// become subtitle segments and the final ones are stored with the meeting.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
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

// The Qwen services of both streams and the account that brokers them; `ThemOptions`
// makes the "them" service's options.
template <class ThemOptions>
struct BasicQwenServices {
    Peer them{ThemOptions{}()};
    Peer me{{.token = kToken}};
    std::shared_ptr<qx::testing::FakeManagedCredentials> managed =
        std::make_shared<qx::testing::FakeManagedCredentials>();
};

// A session whose streams only the account brokers: the marker key, no key of the
// user's own; the account hands out each service's URL with the token.
template <class Services>
struct QwenE2E : SessionE2E<Services> {
    QwenE2E() {
        this->credentials->set(ProviderKind::Qwen, {{"managed", "1"}}, providers::CredentialSource::Keychain);
        this->managed->set_ws_for(Channel::Them, providers::WsCredentials{this->them.url(), Secret(kToken)});
        this->managed->set_ws_for(Channel::Me, providers::WsCredentials{this->me.url(), Secret(kToken)});
        this->parts.net.managed = this->managed;
    }

    // Makes the engine and starts a session whose "them" stream fails within `within`; its
    // providerFailed alert, which offers a restart first.
    std::optional<Alert> start_until_them_failed(std::chrono::seconds within = std::chrono::seconds(20)) {
        this->engine = std::make_shared<Engine>(std::move(this->parts), Settings::defaults());
        auto started = this->run(this->engine->start_session(en_de_request()));
        EXPECT_TRUE(started) << started.error().message;
        if (!started || !this->sink->wait_until([](const auto& events) { return them_failed_alert(events).has_value(); },
                                                within)) {
            ADD_FAILURE() << "no providerFailed alert for the \"them\" stream within " << within.count() << " s";
            return std::nullopt;
        }
        const Alert alert = *them_failed_alert(this->sink->events());
        if (alert.actions.empty()) {
            ADD_FAILURE() << "the alert offers no action";
        } else {
            EXPECT_EQ(alert.actions[0], (AlertActionItem{AlertAction::RestartTranslation, true}));
        }
        return alert;
    }
};

struct ScriptedThem {
    Peer::Options operator()() const { return {.token = kToken}; }
};

struct QwenSessionE2E : QwenE2E<BasicQwenServices<ScriptedThem>> {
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
    const auto alert = start_until_them_failed();
    ASSERT_TRUE(alert);

    // Asked once more, not retried as a passing failure.
    EXPECT_EQ(them_requests(*managed), 2U);
    for (const auto& item : alert->actions) EXPECT_NE(item.action, AlertAction::OpenProviderSettings);
    expect_not_logged(kStaleToken);

    auto stopped = run(engine->stop_session());
    ASSERT_TRUE(stopped) << stopped.error().message;
}

// A service that takes every credential at the handshake and refuses it once audio
// flows, on every connection.
struct RefusingThem {
    Peer::Options operator()() const {
        return {.token = kToken, .responder = [](const qx::testing::WsUpgradeRequest&, const std::string&) {
                    return [refused = false](const qx::testing::OggPageSeen&) mutable {
                        if (std::exchange(refused, true)) return std::vector<std::string>{};
                        return std::vector<std::string>{
                            R"({"type":"error","error":{"code":"InvalidApiKey","message":"Invalid API-key provided."}})"};
                    };
                }};
    }
};

using QwenRefusingE2E = QwenE2E<BasicQwenServices<RefusingThem>>;

TEST_F(QwenRefusingE2E, ACredentialRefusedOnceAudioFlowsIsAskedForOnceMoreThenFails) {
    ASSERT_TRUE(start_until_them_failed(std::chrono::seconds(5)));
    // The second refusal failed the stream (its task has ended): two credentials, two
    // connections.
    EXPECT_EQ(them_requests(*managed), 2U);
    EXPECT_EQ(them.requests().size(), 2U);
    expect_not_logged(kToken);

    auto stopped = run(engine->stop_session());
    ASSERT_TRUE(stopped) << stopped.error().message;
}

}  // namespace
}  // namespace qx::engine::test

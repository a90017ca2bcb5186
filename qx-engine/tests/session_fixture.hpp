#pragma once

// What the tests and benchmarks of whole sessions share: an engine's parts around a store in
// a temporary folder, the io_context its operations run on, and a backend that hands every
// call to the fake one so that a test can change a single call.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "qx/audio/audio_backend.hpp"
#include "qx/audio/capture_sink.hpp"
#include "qx/audio/fake_backend.hpp"
#include "qx/audio/render_source.hpp"
#include "qx/engine/engine.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "qx/store/store.hpp"
#include "qx/testing/fake_credential_store.hpp"
#include "qx/testing/recording_event_sink.hpp"
#include "qx/testing/temp_dir.hpp"

namespace qx::engine::test {

// The fake backend's options with the clock ten times real time.
inline audio::FakeBackend::Options fast_backend_options() {
    auto fast = audio::FakeBackend::default_options();
    fast.fast = true;
    return fast;
}

// The same with a quiet meeting and microphone: silence throughout, so that no speech
// goes unanswered by a service that answers only what a test scripts.
inline audio::FakeBackend::Options quiet_backend_options() {
    auto quiet = fast_backend_options();
    quiet.meeting_audio.assign(48000, 0.0F);
    quiet.mic_audio.assign(48000, 0.0F);
    return quiet;
}

// A backend that passes every call to `inner`; a test overrides the calls it changes.
class ForwardingBackend : public audio::AudioBackend {
public:
    explicit ForwardingBackend(std::shared_ptr<audio::FakeBackend> fake) : inner(std::move(fake)) {}

    std::shared_ptr<audio::FakeBackend> inner;

    std::expected<std::vector<audio::MeetingApp>, audio::AudioError> meeting_apps() override { return inner->meeting_apps(); }
    audio::PermissionPair permissions() override { return inner->permissions(); }
    std::expected<audio::PermissionStatus, audio::AudioError> request_permission(audio::PermissionKind k) override {
        return inner->request_permission(k);
    }
    audio::DeviceSnapshot devices() override { return inner->devices(); }
    audio::AccessibilityPrefs accessibility_prefs() override { return inner->accessibility_prefs(); }
    std::expected<std::vector<audio::OutputDevice>, audio::AudioError> output_devices() override {
        return inner->output_devices();
    }
    void set_preferred_output(std::optional<std::string> uid) override { inner->set_preferred_output(std::move(uid)); }
    StreamResult open_meeting_capture(const audio::MeetingTarget& t, std::unique_ptr<audio::CaptureSink> s) override {
        return inner->open_meeting_capture(t, std::move(s));
    }
    StreamResult open_voice_io(std::unique_ptr<audio::CaptureSink> m, std::unique_ptr<audio::RenderSource> l) override {
        return inner->open_voice_io(std::move(m), std::move(l));
    }
    StreamResult open_virtual_mic_feed(std::unique_ptr<audio::RenderSource> s) override {
        return inner->open_virtual_mic_feed(std::move(s));
    }
    std::optional<std::uint64_t> device_missed_blocks() const override { return inner->device_missed_blocks(); }
};

// An engine's parts (the fast fake backend unless one is given, a store, fake credentials
// and a recording sink) and two threads running the engine's operations. The test makes
// the engine; shutting down stops a session still running, cancels the engine and joins
// the threads. With a `work_limit`, it fails the test (rather than hang) when the
// io_context still has work that long after the session ended.
struct SessionRig {
    explicit SessionRig(bool mock_allowed = true, std::shared_ptr<audio::AudioBackend> backend = nullptr) {
        auto opened = store::Store::open(dir.path() / "qx.db");
        EXPECT_TRUE(opened);
        store = *opened;
        parts.backend = backend ? backend : std::make_shared<audio::FakeBackend>(fast_backend_options());
        parts.store = store;
        parts.credentials = credentials;
        parts.sink = sink;
        parts.options.mock_allowed = mock_allowed;
        runner = std::thread([this] { ioc.run(); });
    }
    SessionRig(const SessionRig&) = delete;
    SessionRig& operator=(const SessionRig&) = delete;
    ~SessionRig() { shut_down(); }

    // Safe to call more than once; a fixture whose own members must outlive the engine
    // calls it from its destructor.
    void shut_down() {
        if (!runner.joinable()) return;
        if (engine) {
            if (engine->state().status != SessionStatus::Idle) (void)run(engine->stop_session());
            engine->shutdown_token().cancel();
        }
        work.reset();
        if (work_limit) {
            const auto end = std::chrono::steady_clock::now() + *work_limit;
            while (!ioc.stopped() && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!ioc.stopped()) {
                ADD_FAILURE() << "the io_context still had work "
                              << std::chrono::duration_cast<std::chrono::seconds>(*work_limit).count()
                              << " s after the session ended";
                ioc.stop();
            }
        }
        runner.join();
    }

    // For an engine on `clock`: moves the clock on by the streams' 20 ms tick at a time,
    // about ten times real time like the fast backend's audio, until the recorded events
    // satisfy `pred`; false when `limit` of real time passes first.
    bool advance_until(const std::function<bool(const qx::testing::RecordingEventSink::Events&)>& pred,
                       std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (sink->wait_until(pred, std::chrono::milliseconds(2))) return true;
            clock.advance(std::chrono::milliseconds(20));
        }
        return false;
    }

    template <class T>
    T run(boost::asio::awaitable<T> op) {
        return boost::asio::co_spawn(ioc, std::move(op), boost::asio::use_future).get();
    }

    qx::testing::TempDir dir;
    // The clock of the engine's timers when the test makes the engine on it; it moves
    // only when the test advances it.
    rt::VirtualClock clock;
    std::shared_ptr<store::Store> store;
    std::shared_ptr<qx::testing::FakeCredentialStore> credentials = std::make_shared<qx::testing::FakeCredentialStore>();
    std::shared_ptr<qx::testing::RecordingEventSink> sink = std::make_shared<qx::testing::RecordingEventSink>();
    EngineParts parts;
    std::shared_ptr<Engine> engine;
    std::optional<std::chrono::milliseconds> work_limit;
    boost::asio::io_context ioc{2};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(ioc);
    std::thread runner;
};

// The request every whole-session test starts with: Chinese to English, default channels.
inline StartSessionRequest zh_en_request(bool save_transcript) {
    return StartSessionRequest{.languages = LanguagePair{Language::Zh, Language::En},
                               .channels = ChannelState{},
                               .save_transcript = save_transcript,
                               .meeting_bundle_id = std::nullopt};
}

}  // namespace qx::engine::test

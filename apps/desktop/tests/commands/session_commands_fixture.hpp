#pragma once

// The command dispatcher over the real engine on the fast fake audio backend with the
// mock provider: commands go in as JSON and their replies come back as the page sees
// them. The backend can be told to list no meeting application or to refuse the meeting
// capture, and the updater's gate can report a pending mandatory update.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "qx/desktop/commands/command_dispatcher.hpp"
#include "qx/desktop/update/update_gate.hpp"
#include "session_fixture.hpp"

namespace qx::desktop::test {

// The fake backend, with switches a test flips between commands.
class SwitchableBackend final : public engine::test::ForwardingBackend {
public:
    SwitchableBackend()
        : ForwardingBackend(std::make_shared<audio::FakeBackend>(engine::test::fast_backend_options())) {}

    std::atomic<bool> no_apps = false;       // no meeting application is detected
    std::atomic<bool> fail_capture = false;  // the meeting capture cannot open

    // While held, listing the meeting applications waits (a start that waits there).
    void hold_meeting_apps() {
        std::lock_guard lock(gate_mutex_);
        held_ = true;
    }
    void release_meeting_apps() {
        {
            std::lock_guard lock(gate_mutex_);
            held_ = false;
        }
        gate_.notify_all();
    }
    // How many listings wait at the gate now.
    std::atomic<int> waiting_for_apps = 0;

    std::string debug() const override { return "SwitchableBackend"; }
    std::expected<std::vector<audio::MeetingApp>, audio::AudioError> meeting_apps() override {
        {
            std::unique_lock lock(gate_mutex_);
            ++waiting_for_apps;
            gate_.wait(lock, [this] { return !held_; });
            --waiting_for_apps;
        }
        if (no_apps) return std::vector<audio::MeetingApp>{};
        return inner->meeting_apps();
    }
    StreamResult open_meeting_capture(const audio::MeetingTarget& t, std::unique_ptr<audio::CaptureSink> s) override {
        if (fail_capture) return std::unexpected(audio::AudioError{audio::AudioError::DeviceUnavailable{"tap"}});
        return inner->open_meeting_capture(t, std::move(s));
    }

private:
    std::mutex gate_mutex_;
    std::condition_variable gate_;
    bool held_ = false;
};

class FakeUpdateGate final : public UpdateGate {
public:
    bool mandatory_update_pending() const override { return pending; }
    std::atomic<bool> pending = false;
};

struct TextReply {
    bool ok = false;
    std::string json;  // the reply text as the page receives it
};

class SessionCommandsTest : public ::testing::Test, public engine::test::SessionRig {
protected:
    SessionCommandsTest() : SessionRig(true, std::make_shared<SwitchableBackend>()) {
        backend = std::static_pointer_cast<SwitchableBackend>(parts.backend);
        engine = std::make_shared<engine::Engine>(std::move(parts), Settings::defaults());
        dispatcher.states().manage_engine(std::make_shared<EngineCommands>(engine));
    }
    ~SessionCommandsTest() override { shut_down(); }

    // Invokes a command and waits for its one reply.
    TextReply call(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
        auto promise = std::make_shared<std::promise<TextReply>>();
        auto future = promise->get_future();
        EXPECT_TRUE(dispatcher.invoke(name, args, "main", [promise](bool ok, std::string json) {
            promise->set_value({ok, std::move(json)});
        }));
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << name << " did not reply";
            return {};
        }
        return future.get();
    }

    // The request of a session on zh/en with the default channels.
    static nlohmann::json start_request(nlohmann::json bundle = nullptr) {
        nlohmann::json request = {{"languages", {{"mine", "zh"}, {"theirs", "en"}}},
                                  {"channels",
                                   {{"subtitles", true},
                                    {"listen", true},
                                    {"speakMode", "off"},
                                    {"pushToTalkPressed", false},
                                    {"originalVolumePercent", 30}}},
                                  {"saveTranscript", false}};
        if (!bundle.is_discarded()) request["meetingBundleId"] = std::move(bundle);
        return {{"request", std::move(request)}};
    }

    void start_live() {
        const TextReply r = call("start_session", start_request());
        ASSERT_TRUE(r.ok) << r.json;
        ASSERT_EQ(engine->state().status, engine::SessionStatus::Live);
    }

    // Another connection makes every save of the settings fail.
    void break_settings_saves() {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir.path() / "qx.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TRIGGER no_settings BEFORE INSERT ON settings "
                               "BEGIN SELECT RAISE(ABORT, 'disk full'); END",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }

    std::shared_ptr<SwitchableBackend> backend;
    CommandDispatcher dispatcher{ioc.get_executor()};
};

// The JSON the page receives for a command without a result.
inline constexpr std::string_view kNull = "null";

// The error object of an AppError as the page receives it.
inline std::string error_json(std::string_view code, std::string_view message) {
    nlohmann::ordered_json e = {{"code", code}, {"message", message}};
    return e.dump();
}

}  // namespace qx::desktop::test

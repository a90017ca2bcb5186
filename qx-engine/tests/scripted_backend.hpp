/*
 * Answers an engine's audio queries from values held in memory. The setters replace a stored
 * answer under one mutex, and the matching query copies it out under the same mutex, so a test may
 * change answers while engine threads are asking. Query counts are atomics beside that state and
 * are read without the lock. Requests to open a stream fail with a fixed error, and a separate
 * struct pairs a fake stream with the flag it shares with the test.
 */
#pragma once

// An audio backend for engine tests whose answers a test sets: the permissions, the
// device snapshot, the meeting applications and the accessibility preferences; it counts
// the queries and records set_preferred_output. It opens no
// streams; a test makes its own with `controllable_stream`.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qx/audio/audio_backend.hpp"
#include "qx/audio/fake_stream.hpp"

namespace qx::engine::test {

class ScriptedBackend final : public audio::AudioBackend {
public:
    void set_permissions(audio::PermissionPair p) {
        std::lock_guard lock(mutex_);
        permissions_ = p;
    }
    void set_devices(audio::DeviceSnapshot d) {
        std::lock_guard lock(mutex_);
        devices_ = std::move(d);
    }
    // The next listings answer `apps` (or fail with its error).
    void set_meeting_apps(std::expected<std::vector<audio::MeetingApp>, audio::AudioError> apps) {
        std::lock_guard lock(mutex_);
        apps_ = std::move(apps);
    }
    void set_accessibility(audio::AccessibilityPrefs prefs) {
        std::lock_guard lock(mutex_);
        prefs_ = prefs;
    }
    [[nodiscard]] int app_queries() const { return app_queries_.load(); }
    [[nodiscard]] int accessibility_queries() const { return accessibility_queries_.load(); }
    [[nodiscard]] int permission_queries() const { return permission_queries_.load(); }
    [[nodiscard]] int device_queries() const { return device_queries_.load(); }
    // Every set_preferred_output call, in order.
    [[nodiscard]] std::vector<std::optional<std::string>> preferred_outputs() const {
        // Returns a copy, so the caller can inspect it while further calls are being recorded.
        std::lock_guard lock(mutex_);
        return preferred_;
    }

    [[nodiscard]] std::string debug() const override { return "ScriptedBackend"; }
    std::expected<std::vector<audio::MeetingApp>, audio::AudioError> meeting_apps() override {
        std::lock_guard lock(mutex_);
        // Counted under the lock: once a test sees the new count, a later set_meeting_apps can't
        // alter the answer to that query.
        ++app_queries_;
        return apps_;
    }
    audio::PermissionPair permissions() override {
        // Counted before the lock is taken, so a test that sees the new count and then calls
        // set_permissions may still change what this query returns. devices() works the same way.
        ++permission_queries_;
        std::lock_guard lock(mutex_);
        return permissions_;
    }
    std::expected<audio::PermissionStatus, audio::AudioError> request_permission(audio::PermissionKind) override {
        // Granted for either kind, without touching permissions_: after a test sets a denial,
        // permissions() keeps reporting it.
        return audio::PermissionStatus::Granted;
    }
    audio::DeviceSnapshot devices() override {
        ++device_queries_;
        std::lock_guard lock(mutex_);
        return devices_;
    }
    audio::AccessibilityPrefs accessibility_prefs() override {
        std::lock_guard lock(mutex_);
        ++accessibility_queries_;
        return prefs_;
    }
    // The empty braces make a successful result with an empty list, not an error.
    std::expected<std::vector<audio::OutputDevice>, audio::AudioError> output_devices() override { return {}; }
    void set_preferred_output(std::optional<std::string> uid) override {
        std::lock_guard lock(mutex_);
        // A nullopt is recorded as an entry too, and repeated values are kept.
        preferred_.push_back(std::move(uid));
    }
    StreamResult open_meeting_capture(const audio::MeetingTarget&, std::unique_ptr<audio::CaptureSink>) override {
        return std::unexpected(audio::AudioError{audio::AudioError::DeviceUnavailable{"scripted"}});
    }
    StreamResult open_voice_io(std::unique_ptr<audio::CaptureSink>, std::unique_ptr<audio::RenderSource>) override {
        return std::unexpected(audio::AudioError{audio::AudioError::DeviceUnavailable{"scripted"}});
    }
    StreamResult open_virtual_mic_feed(std::unique_ptr<audio::RenderSource>) override {
        return std::unexpected(audio::AudioError{audio::AudioError::DeviceUnavailable{"scripted"}});
    }

private:
    mutable std::mutex mutex_;
    audio::PermissionPair permissions_{audio::PermissionStatus::Granted, audio::PermissionStatus::Granted};
    audio::DeviceSnapshot devices_{.virtual_mic_installed = true, .virtual_mic_in_use = true};
    std::vector<std::optional<std::string>> preferred_;
    // Default-constructed, this holds an empty list, so listings succeed with no applications
    // until a test sets something else.
    std::expected<std::vector<audio::MeetingApp>, audio::AudioError> apps_;
    audio::AccessibilityPrefs prefs_;
    std::atomic<int> app_queries_{0};
    std::atomic<int> accessibility_queries_{0};
    std::atomic<int> permission_queries_{0};
    std::atomic<int> device_queries_{0};
};

// A stream without threads whose running flag the test holds.
struct ControllableStream {
    // Must stay declared before `stream`, whose initialiser copies this pointer. Change the flag
    // through it; assigning a new pointer would leave the stream on the old flag.
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<audio::AudioStream> stream = std::make_shared<audio::FakeStream>(running, std::vector<std::thread>{});
};

}  // namespace qx::engine::test

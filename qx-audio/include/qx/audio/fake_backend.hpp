#pragma once

// The audio backend that needs no hardware: one meeting application in a call, every
// permission granted, a healthy device set, a fixed tone looped as meeting and as
// microphone audio, and what the engine plays kept in memory. Its streams move one
// 480-frame block (10 ms at 48000 Hz) per period, all driven by one thread of the
// backend on absolute deadlines (one wake-up per period for every stream together).
//
//     auto backend = FakeBackend::create();   // warns, quiet 220 Hz tone on both inputs
//     auto capture = backend->open_meeting_capture(target, std::move(sink));

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qx/audio/audio_backend.hpp"
#include "qx/audio/recent_samples.hpp"

namespace qx::audio {

namespace detail {
class FakeDriver;
}  // namespace detail

class FakeBackend final : public AudioBackend {
public:
    // Frames per block of every fake stream.
    static constexpr std::size_t kBlockFrames = 480;
    // Host time added per captured block, whatever the period.
    static constexpr std::uint64_t kBlockHostNs = 10'000'000;
    // How much rendered audio `playback` and `virtual_mic` keep by default: the last 60 s.
    static constexpr std::size_t kRecordLimit = 60 * 48000;
    // What the application's backend (`create`) keeps: the last second. Nothing in the
    // application reads the record, and a minute of it for both outputs is 22 MiB.
    static constexpr std::size_t kStartUpRecordLimit = 48000;

    struct Options {
        std::vector<MeetingApp> meeting_apps;
        std::vector<float> meeting_audio;  // looped by the meeting capture, 48000 Hz
        std::vector<float> mic_audio;      // looped by the microphone capture, 48000 Hz
        bool fast = false;                 // 1 ms between blocks instead of 10 ms
        std::size_t record_limit = kRecordLimit;  // samples `playback` and `virtual_mic` keep each (at least 1)
    };

    // The backend of start-up: logs the warning "using the fake audio backend (no real
    // capture or playback)"; one meeting app (Zoom, in a call), one second of a 0.05
    // amplitude 220 Hz tone as both meeting and microphone audio; keeps the last second
    // of what it plays (kStartUpRecordLimit).
    [[nodiscard]] static std::shared_ptr<FakeBackend> create();
    // The default options, which `create` starts from.
    [[nodiscard]] static Options default_options();

    explicit FakeBackend(Options options);

    [[nodiscard]] std::string debug() const override;
    std::expected<std::vector<MeetingApp>, AudioError> meeting_apps() override;
    PermissionPair permissions() override;
    std::expected<PermissionStatus, AudioError> request_permission(PermissionKind kind) override;
    DeviceSnapshot devices() override;
    AccessibilityPrefs accessibility_prefs() override;
    std::expected<std::vector<OutputDevice>, AudioError> output_devices() override;
    void set_preferred_output(std::optional<std::string> uid) override;
    // The target is not read. One capture looping `meeting_audio` into the sink;
    // DeviceUnavailable only when the system refuses the backend its stream thread.
    StreamResult open_meeting_capture(const MeetingTarget& target, std::unique_ptr<CaptureSink> sink) override;
    // A capture looping `mic_audio` into `microphone` (when given), then a render
    // appending what `listening` renders to `playback` (when given); fails as above.
    StreamResult open_voice_io(std::unique_ptr<CaptureSink> microphone,
                               std::unique_ptr<RenderSource> listening) override;
    // One render appending what `source` renders to `virtual_mic`; fails as above.
    StreamResult open_virtual_mic_feed(std::unique_ptr<RenderSource> source) override;

    // What the listening output rendered (the most recent `record_limit` samples).
    [[nodiscard]] std::vector<float> playback() const { return playback_->snapshot(); }
    // What the virtual microphone's feed rendered (the most recent `record_limit` samples).
    [[nodiscard]] std::vector<float> virtual_mic() const { return virtual_mic_->snapshot(); }
    // The last uid given to set_preferred_output.
    [[nodiscard]] std::optional<std::string> preferred_output() const;
    // Blocks the streams dropped because the backend's thread woke a whole period late
    // or more (a loaded machine), summed over the streams.
    [[nodiscard]] std::uint64_t missed_blocks() const noexcept;
    [[nodiscard]] std::optional<std::uint64_t> device_missed_blocks() const override { return missed_blocks(); }

private:
    [[nodiscard]] std::chrono::milliseconds period() const noexcept;

    const std::vector<MeetingApp> meeting_apps_;
    const std::vector<float> meeting_audio_;
    const std::vector<float> mic_audio_;
    const std::shared_ptr<RecentSamples> playback_;     // shared with render threads
    const std::shared_ptr<RecentSamples> virtual_mic_;  // shared with render threads
    const bool fast_;
    const std::shared_ptr<detail::FakeDriver> driver_;  // shared with the streams
    mutable std::mutex preferred_mutex_;
    std::optional<std::string> preferred_output_;  // guarded by preferred_mutex_
};

}  // namespace qx::audio

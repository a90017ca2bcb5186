#include "qx/audio/fake_backend.hpp"

#include <array>
#include <atomic>
#include <cmath>
#include <numbers>
#include <span>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "qx/audio/capture_sink.hpp"
#include "qx/audio/fake_stream.hpp"
#include "qx/audio/render_source.hpp"
#include "qx/log.hpp"
#include "qx/thread_name.hpp"

namespace qx::audio {
namespace {

using Running = std::shared_ptr<std::atomic<bool>>;

// Loops `samples` into the sink in blocks of up to 480 frames, the last block of each
// pass cut at the end of the list; 480 zeros per block when the list is empty. The host
// time moves on by 10 ms per block whatever the period.
void fake_capture_thread(std::vector<float> samples, std::unique_ptr<CaptureSink> sink,
                         std::chrono::milliseconds period, Running running) {
    set_current_thread_name("qx-fake-audio");
    if (!running->load()) return;
    static constexpr std::array<float, FakeBackend::kBlockFrames> kSilence{};
    std::size_t pos = 0;
    std::uint64_t host_ns = 0;
    do {
        if (samples.empty()) {
            sink->push(kSilence, host_ns);
        } else {
            const std::size_t end = std::min(pos + FakeBackend::kBlockFrames, samples.size());
            sink->push(std::span<const float>(samples).subspan(pos, end - pos), host_ns);
            pos = pos + FakeBackend::kBlockFrames >= samples.size() ? 0 : pos + FakeBackend::kBlockFrames;
        }
        std::this_thread::sleep_for(period);
        host_ns += FakeBackend::kBlockHostNs;
    } while (running->load());
}

// Renders 480-frame blocks from the source and appends each to `record`.
void fake_playback_thread(std::unique_ptr<RenderSource> source, std::chrono::milliseconds period, Running running,
                          std::shared_ptr<RecentSamples> record) {
    set_current_thread_name("qx-fake-audio");
    if (!running->load()) return;
    std::array<float, FakeBackend::kBlockFrames> block{};
    do {
        source->render(block);
        record->append(block);
        std::this_thread::sleep_for(period);
    } while (running->load());
}

// Starts the threads of one stream; DeviceUnavailable (after stopping those already
// started) when the system refuses a thread.
template <class... Starters>
AudioBackend::StreamResult start_stream(Running running, Starters&&... starters) {
    std::vector<std::thread> threads;
    try {
        (starters(threads), ...);
    } catch (const std::system_error& e) {
        running->store(false);
        for (auto& t : threads) t.join();
        return std::unexpected(AudioError{AudioError::DeviceUnavailable{
            fmt::format("cannot start fake stream thread: {}", e.what())}});
    }
    return std::make_unique<FakeStream>(std::move(running), std::move(threads));
}

}  // namespace

FakeBackend::Options FakeBackend::default_options() {
    std::vector<float> tone(48000);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        const float phase = static_cast<float>(i) * 220.0F * 2.0F * std::numbers::pi_v<float> / 48000.0F;
        tone[i] = std::sin(phase) * 0.05F;
    }
    return Options{
        .meeting_apps = {MeetingApp{.bundle_id = "us.zoom.xos",
                                    .name = "Zoom",
                                    .pid = std::nullopt,
                                    .in_call = true,
                                    .call_started_at_unix_ms = std::nullopt,
                                    .is_browser = false,
                                    .producing_audio = false}},
        .meeting_audio = tone,
        .mic_audio = tone,
        .fast = false,
    };
}

std::shared_ptr<FakeBackend> FakeBackend::create() {
    log::warn("qx_audio::fake", "using the fake audio backend (no real capture or playback)");
    return std::make_shared<FakeBackend>(default_options());
}

FakeBackend::FakeBackend(Options options)
    : meeting_apps_(std::move(options.meeting_apps)),
      meeting_audio_(std::move(options.meeting_audio)),
      mic_audio_(std::move(options.mic_audio)),
      playback_(std::make_shared<RecentSamples>(kRecordLimit)),
      virtual_mic_(std::make_shared<RecentSamples>(kRecordLimit)),
      fast_(options.fast) {}

std::string FakeBackend::debug() const {
    return fmt::format(
        "FakeBackend {{ meeting_apps: {} apps, meeting_audio: {} samples, mic_audio: {} samples, playback: {} "
        "samples, virtual_mic: {} samples, fast: {}, preferred_output: {} }}",
        meeting_apps_.size(), meeting_audio_.size(), mic_audio_.size(), playback_->size(), virtual_mic_->size(),
        fast_, preferred_output().value_or("none"));
}

std::expected<std::vector<MeetingApp>, AudioError> FakeBackend::meeting_apps() { return meeting_apps_; }

PermissionPair FakeBackend::permissions() { return {PermissionStatus::Granted, PermissionStatus::Granted}; }

std::expected<PermissionStatus, AudioError> FakeBackend::request_permission(PermissionKind) {
    return PermissionStatus::Granted;
}

DeviceSnapshot FakeBackend::devices() {
    return DeviceSnapshot{.default_input_name = "Fake Microphone",
                          .default_output_name = "Fake Headphones",
                          .output_is_headphones = true,
                          .virtual_mic_installed = true,
                          .virtual_mic_in_use = true,
                          .virtual_mic_feed_in_use = false};
}

AccessibilityPrefs FakeBackend::accessibility_prefs() { return {}; }

std::expected<std::vector<OutputDevice>, AudioError> FakeBackend::output_devices() {
    return std::vector<OutputDevice>{
        {.uid = "fake.headphones", .name = "Fake Headphones", .is_headphones = true, .is_system_default = true},
        {.uid = "fake.tv", .name = "Fake TV", .is_headphones = false, .is_system_default = false},
    };
}

void FakeBackend::set_preferred_output(std::optional<std::string> uid) {
    std::lock_guard lock(preferred_mutex_);
    preferred_output_ = std::move(uid);
}

std::optional<std::string> FakeBackend::preferred_output() const {
    std::lock_guard lock(preferred_mutex_);
    return preferred_output_;
}

std::chrono::milliseconds FakeBackend::period() const noexcept {
    return fast_ ? std::chrono::milliseconds(1) : std::chrono::milliseconds(10);
}

AudioBackend::StreamResult FakeBackend::open_meeting_capture(const MeetingTarget&, std::unique_ptr<CaptureSink> sink) {
    auto running = std::make_shared<std::atomic<bool>>(true);
    return start_stream(running, [&](std::vector<std::thread>& threads) {
        threads.emplace_back(fake_capture_thread, meeting_audio_, std::move(sink), period(), running);
    });
}

AudioBackend::StreamResult FakeBackend::open_voice_io(std::unique_ptr<CaptureSink> microphone,
                                                      std::unique_ptr<RenderSource> listening) {
    auto running = std::make_shared<std::atomic<bool>>(true);
    return start_stream(
        running,
        [&](std::vector<std::thread>& threads) {
            if (microphone) {
                threads.emplace_back(fake_capture_thread, mic_audio_, std::move(microphone), period(), running);
            }
        },
        [&](std::vector<std::thread>& threads) {
            if (listening) {
                threads.emplace_back(fake_playback_thread, std::move(listening), period(), running, playback_);
            }
        });
}

AudioBackend::StreamResult FakeBackend::open_virtual_mic_feed(std::unique_ptr<RenderSource> source) {
    auto running = std::make_shared<std::atomic<bool>>(true);
    return start_stream(running, [&](std::vector<std::thread>& threads) {
        threads.emplace_back(fake_playback_thread, std::move(source), period(), running, virtual_mic_);
    });
}

}  // namespace qx::audio

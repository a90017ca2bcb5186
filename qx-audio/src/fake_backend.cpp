/*
 * Stands in for audio hardware by looping sample lists into capture sinks and rendering playback
 * into bounded in-memory records. Opening a stream wraps each endpoint in a job, registers the
 * jobs with the one driver the backend owns, and returns a FakeStream whose workers remove those
 * jobs again by ticket. The driver calls the jobs with 480-frame blocks, while permissions and
 * devices are fixed answers. The two records are shared between the backend and its playback jobs,
 * so they outlast any single stream.
 */
#include "qx/audio/fake_backend.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <numbers>
#include <span>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "qx/audio/capture_sink.hpp"
#include "qx/audio/fake_stream.hpp"
#include "fake_driver.hpp"
#include "qx/audio/render_source.hpp"
#include "qx/flow_probe.hpp"
#include "qx/log.hpp"

namespace qx::audio {
namespace {

using Running = std::shared_ptr<std::atomic<bool>>;

// Loops `samples` into the sink in blocks of up to 480 frames, the last block of each
// pass cut at the end of the list; 480 zeros per block when the list is empty. The host
// time moves on by 10 ms per block whatever the period.
class CaptureJob final : public detail::FakeJob {
public:
    CaptureJob(std::vector<float> samples, std::unique_ptr<CaptureSink> sink)
        : samples_(std::move(samples)), sink_(std::move(sink)) {}

    void step(std::chrono::steady_clock::time_point due) noexcept override {
        static constexpr std::array<float, FakeBackend::kBlockFrames> kSilence{};
        if (samples_.empty()) {
            sink_->push(kSilence, host_ns_);
        } else {
            // With 1000 samples the blocks hold 480, 480 and 40 frames, then pos_ returns to 0.
            // With exactly 960 the wrap comes right after the second block, because the test below
            // uses >=, so an empty block is never pushed.
            const std::size_t end = std::min(pos_ + FakeBackend::kBlockFrames, samples_.size());
            sink_->push(std::span<const float>(samples_).subspan(pos_, end - pos_), host_ns_);
            pos_ = pos_ + FakeBackend::kBlockFrames >= samples_.size() ? 0 : pos_ + FakeBackend::kBlockFrames;
        }
        // Advanced after the push, so the first block carries host time 0.
        host_ns_ += FakeBackend::kBlockHostNs;
        // The block's instant on the device's grid, as a device's time stamp gives it.
        if (FlowProbe* probe = flow_probe()) {
            probe->device_block(sink_->counters().get(),
                                std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count());
        }
    }
    // Only the probe hears of missed blocks: pos_ and host_ns_ stay put, so the next step
    // continues the samples where the last one ended, with no gap in the host time.
    void missed(std::uint64_t blocks) noexcept override {
        if (FlowProbe* probe = flow_probe()) probe->device_missed(sink_->counters().get(), blocks);
    }
    // Destroys the sink, and the ring producers it holds. step and missed both dereference it, so
    // neither may run after this.
    void release() noexcept override { sink_.reset(); }

private:
    const std::vector<float> samples_;
    std::unique_ptr<CaptureSink> sink_;
    std::size_t pos_ = 0;
    std::uint64_t host_ns_ = 0;
};

// Renders 480-frame blocks from the source and appends each to `record`.
class PlaybackJob final : public detail::FakeJob {
public:
    PlaybackJob(std::unique_ptr<RenderSource> source, std::shared_ptr<RecentSamples> record)
        : source_(std::move(source)), record_(std::move(record)) {}

    // block_ is a member reused for every step; render overwrites the whole of it, padding with
    // silence, so nothing from the previous block reaches the record.
    void step(std::chrono::steady_clock::time_point) noexcept override {
        source_->render(block_);
        record_->append(block_);
    }
    void missed(std::uint64_t blocks) noexcept override {
        if (FlowProbe* probe = flow_probe()) probe->device_missed(source_->counters().get(), blocks);
    }
    // Gives up the source only. The recorded samples stay readable through the backend after the
    // stream has ended.
    void release() noexcept override { source_.reset(); }

private:
    std::unique_ptr<RenderSource> source_;
    std::shared_ptr<RecentSamples> record_;
    std::array<float, FakeBackend::kBlockFrames> block_{};
};

// A stream's job on the backend's driver thread.
class DriverWorker final : public FakeStreamWorker {
public:
    DriverWorker(std::shared_ptr<detail::FakeDriver> driver, std::uint64_t ticket)
        : driver_(std::move(driver)), ticket_(ticket) {}
    // Lets a worker be ended just by destroying it, which start_stream relies on when it clears a
    // half-built list.
    ~DriverWorker() override { end(); }
    void end() noexcept override {
        if (driver_) driver_->remove(ticket_);
        // Dropping the driver makes a second call do nothing, so the destructor after an explicit
        // end does not remove the ticket twice.
        driver_.reset();
    }

private:
    // Shared ownership keeps the driver alive until the worker ends, even if the backend is
    // destroyed before its stream.
    std::shared_ptr<detail::FakeDriver> driver_;
    std::uint64_t ticket_;
};

// Starts the jobs of one stream on the driver, in order; DeviceUnavailable (after
// ending those already started) when the system refuses the driver's thread.
AudioBackend::StreamResult start_stream(const std::shared_ptr<detail::FakeDriver>& driver,
                                        std::vector<std::shared_ptr<detail::FakeJob>> jobs) {
    // Set to true before any job is added. An empty job list is accepted and yields a running
    // stream with no workers.
    auto running = std::make_shared<std::atomic<bool>>(true);
    std::vector<std::unique_ptr<FakeStreamWorker>> workers;
    try {
        // The job is added first and its ticket goes straight into a worker, so each earlier job
        // already has an owner if a later add throws.
        for (auto& job : jobs) workers.push_back(std::make_unique<DriverWorker>(driver, driver->add(std::move(job))));
    } catch (const std::system_error& e) {
        running->store(false);
        // Each destroyed worker removes its job from the driver, so no job of the failed stream
        // goes on running. Only std::system_error is turned into an AudioError; other exceptions
        // pass through.
        workers.clear();
        return std::unexpected(AudioError{AudioError::DeviceUnavailable{
            fmt::format("cannot start fake stream thread: {}", e.what())}});
    }
    return std::make_unique<FakeStream>(std::move(running), std::move(workers));
}

}  // namespace

FakeBackend::Options FakeBackend::default_options() {
    // One second at 48000 Hz. It holds exactly 220 periods of the 220 Hz tone and 100 whole
    // blocks, so looping it makes no jump at the seam.
    std::vector<float> tone(48000);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        // The phase in double: in float it drifts by more than a sample's precision within the second.
        const double phase = static_cast<double>(i) * 220.0 * 2.0 * std::numbers::pi / 48000.0;
        // An amplitude of 0.05 measures about -29 dBFS RMS: -26 for the peak and -3 for a sine.
        tone[i] = static_cast<float>(std::sin(phase) * 0.05);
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

// Differs from building with default_options() only in the warning it logs and in the record
// limit, which it replaces with the start-up one.
std::shared_ptr<FakeBackend> FakeBackend::create() {
    log::warn("qx_audio::fake", "using the fake audio backend (no real capture or playback)");
    auto options = default_options();
    options.record_limit = kStartUpRecordLimit;
    return std::make_shared<FakeBackend>(std::move(options));
}

// A record limit of 0 is raised to 1, so each record can hold at least one sample. period() reads
// fast_, so fast_ must stay declared ahead of driver_: members are initialised in declaration
// order.
FakeBackend::FakeBackend(Options options)
    : meeting_apps_(std::move(options.meeting_apps)),
      meeting_audio_(std::move(options.meeting_audio)),
      mic_audio_(std::move(options.mic_audio)),
      playback_(std::make_shared<RecentSamples>(std::max<std::size_t>(options.record_limit, 1))),
      virtual_mic_(std::make_shared<RecentSamples>(std::max<std::size_t>(options.record_limit, 1))),
      fast_(options.fast),
      driver_(std::make_shared<detail::FakeDriver>(period())) {}

// Each record's size is read under that record's own lock, so the two figures may belong to
// slightly different moments while streams run.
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

// Only stores the choice: the uid is not checked against output_devices(), whose default flag does
// not change, and streams play into the same record whichever device is preferred. An empty
// optional clears the choice.
void FakeBackend::set_preferred_output(std::optional<std::string> uid) {
    std::lock_guard lock(preferred_mutex_);
    preferred_output_ = std::move(uid);
}

// Returns a copy made under the lock, so the caller's value is unaffected by a later
// set_preferred_output.
std::optional<std::string> FakeBackend::preferred_output() const {
    std::lock_guard lock(preferred_mutex_);
    return preferred_output_;
}

// The streams of this backend share one driver, so the count is not per stream.
std::uint64_t FakeBackend::missed_blocks() const noexcept { return driver_->missed_blocks(); }

// A block is 480 frames, 10 ms at 48000 Hz, in both modes; fast mode therefore aims at ten times
// real time.
std::chrono::milliseconds FakeBackend::period() const noexcept {
    return fast_ ? std::chrono::milliseconds(1) : std::chrono::milliseconds(10);
}

// The target is ignored. Each call gives its job a copy of the meeting samples, so every capture
// starts from the first sample, independently of other streams.
AudioBackend::StreamResult FakeBackend::open_meeting_capture(const MeetingTarget&, std::unique_ptr<CaptureSink> sink) {
    std::vector<std::shared_ptr<detail::FakeJob>> jobs;
    jobs.push_back(std::make_shared<CaptureJob>(meeting_audio_, std::move(sink)));
    return start_stream(driver_, std::move(jobs));
}

AudioBackend::StreamResult FakeBackend::open_voice_io(std::unique_ptr<CaptureSink> microphone,
                                                      std::unique_ptr<RenderSource> listening) {
    std::vector<std::shared_ptr<detail::FakeJob>> jobs;
    // A null endpoint simply adds no job, so voice input or listening can be opened alone. With
    // both present, the microphone's job is added first.
    if (microphone) jobs.push_back(std::make_shared<CaptureJob>(mic_audio_, std::move(microphone)));
    if (listening) jobs.push_back(std::make_shared<PlaybackJob>(std::move(listening), playback_));
    return start_stream(driver_, std::move(jobs));
}

// Recorded apart from listening playback, in virtual_mic_. The source must not be null, since the
// job renders from it at every step. Two feeds open at once would append their blocks to the same
// record.
AudioBackend::StreamResult FakeBackend::open_virtual_mic_feed(std::unique_ptr<RenderSource> source) {
    std::vector<std::shared_ptr<detail::FakeJob>> jobs;
    jobs.push_back(std::make_shared<PlaybackJob>(std::move(source), virtual_mic_));
    return start_stream(driver_, std::move(jobs));
}

}  // namespace qx::audio

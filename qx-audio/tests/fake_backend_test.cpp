/*
 * Runs the fake audio backend for real: streams are opened with sinks and sources, a background
 * thread moves blocks through them, and the tests watch shared counters from outside. Since blocks
 * arrive on that thread's schedule, a test waits until a counter passes a minimum, stops the
 * stream, and only then compares exact totals. Rendered audio is read back from the backend's own
 * records, captured audio from a ring. Linux's per-process thread listing shows how many stream
 * threads exist and how they are scheduled. The last tests cover the fixed answers of the start-up
 * backend and the bounded sample record.
 */
#include "qx/audio/fake_backend.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>

#include <gtest/gtest.h>

#include <sched.h>

#include "qx/audio/capture_sink.hpp"
#include "qx/audio/fake_stream.hpp"
#include "qx/audio/render_source.hpp"
#include "qx/audio/recent_samples.hpp"
#include "qx/realtime_priority.hpp"
#include "qx/testing/eventually.hpp"

namespace {

using namespace qx::audio;
using namespace std::chrono_literals;

std::shared_ptr<FakeBackend> fast_backend(std::vector<float> meeting, std::vector<float> mic = {}) {
    auto options = FakeBackend::default_options();
    options.meeting_audio = std::move(meeting);
    options.mic_audio = std::move(mic);
    options.fast = true;
    return std::make_shared<FakeBackend>(std::move(options));
}

using qx::testing::eventually;

// Holds both ends of a capture: the sink is moved into the backend when a stream opens, while the
// ring's consumer end and the counters stay here for the test to read.
struct Capture {
    RingConsumer ring;
    std::shared_ptr<StreamCounters> counters = std::make_shared<StreamCounters>();
    std::unique_ptr<CaptureSink> sink;
    // The consumer end comes out of make_audio_ring paired with its producer, so the member starts
    // on a null placeholder and is assigned in the body.
    explicit Capture(std::uint64_t capacity) : ring(nullptr) {
        auto [tx, rx] = make_audio_ring(capacity);
        ring = std::move(rx);
        std::vector<RingProducer> rings;
        rings.push_back(std::move(tx));
        sink = std::make_unique<CaptureSink>(std::move(rings), counters);
    }
};

// The ring of 2^20 frames is read only after the stop, so it must hold everything captured until
// then; a dropped frame would make the read come up short.
TEST(FakeBackendTest, LoopsTheMeetingAudioInBlocksCutAtTheEndOfTheList) {
    std::vector<float> samples(1000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i + 1);
    auto backend = fast_backend(samples);
    Capture cap(1 << 20);
    auto stream = backend->open_meeting_capture(MeetingTarget{MeetingTarget::Pid{-1}}, std::move(cap.sink));
    ASSERT_TRUE(stream.has_value());
    // 5000 frames are five passes over the list, so the wrap from its end back to its start is
    // covered several times.
    ASSERT_TRUE(eventually([&] { return cap.counters->frames.load() >= 5000; }));
    ASSERT_TRUE((*stream)->stop());

    // Blocks of 480, 480 and 40 frames per pass, host time 10 ms further per block.
    const std::uint64_t frames = cap.counters->frames.load();
    // The first block is stamped 0, so the last stamp gives the block count less one. After one
    // pass the stamp is 20,000,000 ns, which gives 2 + 1 = 3 blocks and 480 + 480 + 40 = 1000
    // frames.
    const std::uint64_t blocks = cap.counters->last_host_time_ns.load() / 10'000'000 + 1;
    const std::uint64_t per_pass[] = {480, 480, 40};
    std::uint64_t expected = 0;
    for (std::uint64_t b = 0; b < blocks; ++b) expected += per_pass[b % 3];
    EXPECT_EQ(frames, expected);

    std::vector<float> got(frames);
    ASSERT_EQ(cap.ring.read(got), frames);
    // Sample 1000 has to equal sample 0 again: a short last block must be followed by the list's
    // start, with no padding in between.
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], samples[i % 1000]) << i;
}

TEST(FakeBackendTest, AnEmptyListGivesBlocksOf480Zeros) {
    auto backend = fast_backend({});
    Capture cap(1 << 16);
    auto stream = backend->open_meeting_capture(MeetingTarget{MeetingTarget::BundleId{"x"}}, std::move(cap.sink));
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE(eventually([&] { return cap.counters->zero_blocks.load() >= 3; }));
    ASSERT_TRUE((*stream)->stop());
    const std::uint64_t blocks = cap.counters->last_host_time_ns.load() / 10'000'000 + 1;
    EXPECT_EQ(cap.counters->frames.load(), blocks * 480);
    // No block broke the run of zeros, so its length equals the number of blocks delivered.
    EXPECT_EQ(cap.counters->zero_blocks.load(), blocks);
}

TEST(FakeBackendTest, StopEndsEveryThreadAndNothingIsCalledAfterIt) {
    auto backend = fast_backend(std::vector<float>(480, 0.25F), std::vector<float>(480, 0.5F));
    Capture mic(1 << 20);
    auto [listen_tx, listen_rx] = make_audio_ring(48000);
    // 960 frames are two blocks of speech. The wait below asks for at least 4800 rendered frames,
    // so the output is certain to run past them into silence.
    listen_tx.push(std::vector<float>(960, 0.125F));
    std::vector<MixSource> sources;
    sources.emplace_back(MixSource::Mode::PlayAll, RenderSource::kMaxQueued, std::move(listen_rx),
                         std::make_shared<GainCell>(1.0F));
    auto render_counters = std::make_shared<StreamCounters>();
    auto source = std::make_unique<RenderSource>(std::move(sources), render_counters);

    auto voice = backend->open_voice_io(std::move(mic.sink), std::move(source));
    ASSERT_TRUE(voice.has_value());
    // A cast to a reference throws if the stream is of another type, so the test fails here and
    // does not go on with a null pointer.
    auto& stream = dynamic_cast<FakeStream&>(**voice);
    // A voice stream reports one thread for its capture side and one for its render side. This is
    // the stream's own figure: OneThreadDrivesEveryStreamAndStreamsOutliveTheBackend finds a
    // single system thread behind all streams.
    EXPECT_EQ(stream.thread_count(), 2u);
    EXPECT_EQ(stream.debug(), "FakeStream { running: true, threads: [JoinHandle { .. }, JoinHandle { .. }] }");
    EXPECT_TRUE(stream.is_running());
    ASSERT_TRUE(eventually([&] { return mic.counters->frames.load() >= 4800 && render_counters->frames.load() >= 4800; }));

    ASSERT_TRUE(stream.stop());
    EXPECT_FALSE(stream.is_running());
    EXPECT_EQ(stream.thread_count(), 0u);
    // Both totals are taken after stop() has returned. The pause then gives a thread that was
    // still running time to move them, which the two comparisons would show.
    const auto captured = mic.counters->frames.load();
    const auto rendered = render_counters->frames.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(mic.counters->frames.load(), captured);
    EXPECT_EQ(render_counters->frames.load(), rendered);
    EXPECT_TRUE(stream.stop());  // a second stop succeeds at once

    // What the listening output rendered was recorded: the queued speech, then silence.
    const auto played = backend->playback();
    // The record matches the counter only while the run stays within the backend's record limit;
    // past that, the oldest samples are gone.
    EXPECT_EQ(played.size(), rendered);
    EXPECT_EQ(played[0], 0.125F);
    EXPECT_EQ(played.back(), 0.0F);
    // No feed was opened, so listening output must not leak into the virtual microphone's record.
    EXPECT_TRUE(backend->virtual_mic().empty());
}

TEST(FakeBackendTest, FeedAndCaptureStreamsHaveOneThreadAndDroppingStops) {
    auto backend = fast_backend({});
    auto [tx, rx] = make_audio_ring(16);
    std::vector<MixSource> sources;
    sources.emplace_back(MixSource::Mode::PlayAll, RenderSource::kMaxQueued, std::move(rx),
                         std::make_shared<GainCell>(1.0F));
    auto counters = std::make_shared<StreamCounters>();
    auto feed = backend->open_virtual_mic_feed(std::make_unique<RenderSource>(std::move(sources), counters));
    ASSERT_TRUE(feed.has_value());
    EXPECT_EQ(dynamic_cast<FakeStream&>(**feed).thread_count(), 1u);
    ASSERT_TRUE(eventually([&] { return counters->frames.load() >= 960; }));
    // This resets the stream pointer inside the result, not the result itself, so the stream's
    // destructor runs here and has to end the rendering before it returns.
    feed->reset();  // dropping without stop stops
    const auto rendered = counters->frames.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(counters->frames.load(), rendered);
    // The record belongs to the backend and can still be read once the stream that filled it is
    // gone.
    EXPECT_EQ(backend->virtual_mic().size(), rendered);

    Capture cap(1024);
    // This stream is not stopped by hand either: it is destroyed at the end of the test, before
    // `cap`, because locals go in reverse order of declaration.
    auto capture = backend->open_meeting_capture(MeetingTarget{MeetingTarget::Pid{1}}, std::move(cap.sink));
    EXPECT_EQ(dynamic_cast<FakeStream&>(**capture).thread_count(), 1u);
}

// A source rendering silence, with its frame counter.
std::pair<std::unique_ptr<RenderSource>, std::shared_ptr<StreamCounters>> silent_source() {
    // The producer end is dropped on return with nothing pushed, so the source finds its ring
    // empty on every render and gives zeros.
    auto [tx, rx] = make_audio_ring(16);
    std::vector<MixSource> sources;
    sources.emplace_back(MixSource::Mode::PlayAll, RenderSource::kMaxQueued, std::move(rx),
                         std::make_shared<GainCell>(1.0F));
    auto counters = std::make_shared<StreamCounters>();
    return {std::make_unique<RenderSource>(std::move(sources), counters), counters};
}

// Renders silence to both of `backend`'s outputs (the listening output and the virtual
// microphone's feed) until each has rendered at least `frames`, then stops them.
void render_silence(FakeBackend& backend, std::uint64_t frames) {
    auto [listening, listened] = silent_source();
    auto [feed_source, fed] = silent_source();
    // With no capture sink the voice stream is opened for its output alone.
    auto voice = backend.open_voice_io(nullptr, std::move(listening));
    auto feed = backend.open_virtual_mic_feed(std::move(feed_source));
    // A failed ASSERT leaves only this helper, not the test that called it; the caller carries on
    // and then fails on its size checks.
    ASSERT_TRUE(voice.has_value());
    ASSERT_TRUE(feed.has_value());
    ASSERT_TRUE(eventually([&] { return listened->frames.load() >= frames && fed->frames.load() >= frames; }));
    (*voice)->stop();
    (*feed)->stop();
}

// The record of each output keeps only the newest samples up to its limit; the
// application's backend keeps a second of each, not a minute (nothing in the application
// reads it, and a minute of both is 22 MiB that grows through the first minute of every
// session).
TEST(FakeBackendTest, TheRecordKeepsItsLimitAndTheApplicationsBackendKeepsASecond) {
    auto options = FakeBackend::default_options();
    options.fast = true;
    options.record_limit = 4800;
    auto limited = std::make_shared<FakeBackend>(std::move(options));
    // Twice the limit is rendered, so each record must have thrown away at least 4800 samples to
    // end at exactly 4800.
    render_silence(*limited, 9600);
    EXPECT_EQ(limited->playback().size(), 4800u);
    EXPECT_EQ(limited->virtual_mic().size(), 4800u);

    auto app = FakeBackend::create();
    // Going 4800 frames past the limit makes the size check prove a cap; stopping at the limit
    // would also pass with an unbounded record.
    render_silence(*app, FakeBackend::kStartUpRecordLimit + 4800);
    EXPECT_EQ(app->playback().size(), FakeBackend::kStartUpRecordLimit);
    EXPECT_EQ(app->virtual_mic().size(), FakeBackend::kStartUpRecordLimit);
}

// The threads of this process named as the fake backend's stream thread.
std::size_t fake_stream_threads() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        // Extraction stops at whitespace and so leaves out the trailing newline. If the thread has
        // ended since it was listed, the open fails, the name stays empty and nothing is counted.
        std::ifstream(entry.path() / "comm") >> name;
        if (name == "qx-fake-audio") ++n;
    }
    return n;
}

// The scheduling policy (without the reset-on-fork flag) of this process's thread named
// `name`; -1 when there is none.
int policy_of_thread(const std::string& name) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::ifstream(entry.path() / "comm") >> comm;
        if (comm != name) continue;
        // The directory's name is the thread id, which is what sched_getscheduler takes. The
        // kernel reports reset-on-fork as an extra bit in the policy, so it is masked off before
        // two policies are compared.
        return sched_getscheduler(std::stoi(entry.path().filename().string())) & ~SCHED_RESET_ON_FORK;
    }
    return -1;
}

// Unlike the overload without arguments, this one counts into counters the caller already holds,
// so the source can be built directly in the call that opens a stream.
std::unique_ptr<RenderSource> silent_source(std::shared_ptr<StreamCounters> counters) {
    auto [tx, rx] = make_audio_ring(16);
    std::vector<MixSource> sources;
    sources.emplace_back(MixSource::Mode::PlayAll, RenderSource::kMaxQueued, std::move(rx),
                         std::make_shared<GainCell>(1.0F));
    return std::make_unique<RenderSource>(std::move(sources), std::move(counters));
}

// Every stream of a backend moves on its one thread; stopping one stream leaves the
// others moving; the streams outlive the backend and still stop cleanly.
TEST(FakeBackendTest, OneThreadDrivesEveryStreamAndStreamsOutliveTheBackend) {
    // Later counts are compared with this baseline, not with 0 and 1, so a stream thread already
    // present in the process does not upset them.
    const std::size_t before = fake_stream_threads();
    auto backend = fast_backend(std::vector<float>(480, 0.25F), std::vector<float>(480, 0.5F));
    Capture meeting(1 << 20);
    Capture mic(1 << 20);
    auto listen_counters = std::make_shared<StreamCounters>();
    auto feed_counters = std::make_shared<StreamCounters>();
    auto capture = backend->open_meeting_capture(MeetingTarget{MeetingTarget::Pid{1}}, std::move(meeting.sink));
    auto voice = backend->open_voice_io(std::move(mic.sink), silent_source(listen_counters));
    auto feed = backend->open_virtual_mic_feed(silent_source(feed_counters));
    ASSERT_TRUE(capture && voice && feed);
    ASSERT_TRUE(eventually([&] {
        return meeting.counters->frames.load() >= 4800 && mic.counters->frames.load() >= 4800 &&
               listen_counters->frames.load() >= 4800 && feed_counters->frames.load() >= 4800;
    }));
    EXPECT_EQ(fake_stream_threads(), before + 1);  // named by then: it has moved blocks

    ASSERT_TRUE((*capture)->stop());
    const auto captured = meeting.counters->frames.load();
    const auto fed = feed_counters->frames.load();
    // The feed has to advance ten more blocks of 480 before the stopped capture is checked. That
    // shows the shared thread kept working while the capture's counter stood still.
    ASSERT_TRUE(eventually([&] { return feed_counters->frames.load() >= fed + 4800; }));
    EXPECT_EQ(meeting.counters->frames.load(), captured);

    backend.reset();  // the streams keep the thread
    const auto fed_later = feed_counters->frames.load();
    // Another 4800 frames after the backend is released prove the thread runs on without it.
    ASSERT_TRUE(eventually([&] { return feed_counters->frames.load() >= fed_later + 4800; }));
    ASSERT_TRUE((*voice)->stop());
    ASSERT_TRUE((*feed)->stop());
    const auto heard = mic.counters->frames.load();
    const auto fed_last = feed_counters->frames.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(mic.counters->frames.load(), heard);
    EXPECT_EQ(feed_counters->frames.load(), fed_last);
    capture->reset();
    voice->reset();
    feed->reset();
    // There is no waiting here: the thread must already have ended when the last reset returns.
    EXPECT_EQ(fake_stream_threads(), before);  // the last stream ended the thread
}

// The stream thread runs as a device's I/O thread would: at a real-time priority where the
// system permits one (as it does for a thread asking here), else at normal priority.
TEST(FakeBackendTest, TheStreamThreadAsksForARealTimePriority) {
    int permitted = -1;
    // The probe raises the priority of a thread of its own, leaving the test's thread as it was.
    // An argument of 0 asks about the calling thread, and the join guarantees that `permitted` is
    // written before it is read.
    std::thread([&] {
        (void)qx::raise_to_realtime_priority("test");
        permitted = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    }).join();
    auto backend = fast_backend({});
    auto counters = std::make_shared<StreamCounters>();
    auto feed = backend->open_virtual_mic_feed(silent_source(counters));
    ASSERT_TRUE(feed.has_value());
    ASSERT_TRUE(eventually([&] { return counters->frames.load() >= 960; }));  // named by then
    // Comparing with the probe's result and not with a fixed policy lets the test pass both on
    // systems that grant a real-time priority and on those that refuse it.
    EXPECT_EQ(policy_of_thread("qx-fake-audio"), permitted);
}

TEST(FakeBackendTest, StartUpBackendAnswersItsFixedRecords) {
    auto backend = FakeBackend::create();
    auto apps = backend->meeting_apps();
    ASSERT_TRUE(apps.has_value());
    ASSERT_EQ(apps->size(), 1u);
    EXPECT_EQ((*apps)[0], (MeetingApp{.bundle_id = "us.zoom.xos", .name = "Zoom", .in_call = true}));

    const auto options = FakeBackend::default_options();
    ASSERT_EQ(options.meeting_audio.size(), 48000u);
    EXPECT_EQ(options.meeting_audio, options.mic_audio);
    EXPECT_FALSE(options.fast);
    // A 220 Hz tone computed in double precision and stored as float: late in the second
    // a phase in single precision is off by a good part of a sample's last digits.
    std::size_t off = 0;
    // Mismatches are counted and reported once, so a wrong formula gives one failure and not up to
    // 48000.
    for (std::size_t i = 0; i < options.meeting_audio.size(); ++i) {
        const double phase = static_cast<double>(i) * 220.0 * 2.0 * std::numbers::pi / 48000.0;
        // The comparison is exact, and floating-point products depend on the order of their
        // factors, so a change to how the tone is computed can fail this even if it sounds the
        // same.
        if (options.meeting_audio[i] != static_cast<float>(std::sin(phase) * 0.05)) ++off;
    }
    EXPECT_EQ(off, 0u);

    EXPECT_EQ(backend->permissions(), (PermissionPair{PermissionStatus::Granted, PermissionStatus::Granted}));
    EXPECT_EQ(backend->request_permission(PermissionKind::SystemAudio), PermissionStatus::Granted);
    EXPECT_EQ(backend->devices(), (DeviceSnapshot{.default_input_name = "Fake Microphone",
                                                  .default_output_name = "Fake Headphones",
                                                  .output_is_headphones = true,
                                                  .virtual_mic_installed = true,
                                                  .virtual_mic_in_use = true,
                                                  .virtual_mic_feed_in_use = false}));
    EXPECT_EQ(backend->accessibility_prefs(), AccessibilityPrefs{});
    auto outputs = backend->output_devices();
    ASSERT_TRUE(outputs.has_value());
    ASSERT_EQ(outputs->size(), 2u);
    EXPECT_EQ((*outputs)[0], (OutputDevice{"fake.headphones", "Fake Headphones", true, true}));
    EXPECT_EQ((*outputs)[1], (OutputDevice{"fake.tv", "Fake TV", false, false}));
    EXPECT_EQ(backend->extra_flag(), std::nullopt);

    backend->set_preferred_output("fake.tv");
    EXPECT_EQ(backend->preferred_output(), "fake.tv");
    // An empty optional clears the choice, so the getter must not go on returning the earlier
    // device.
    backend->set_preferred_output(std::nullopt);
    EXPECT_EQ(backend->preferred_output(), std::nullopt);
}

TEST(RecentSamplesTest, KeepsOnlyTheMostRecentSamplesInOrder) {
    RecentSamples record(5);
    record.append(std::vector<float>{1, 2, 3});
    EXPECT_EQ(record.snapshot(), (std::vector<float>{1, 2, 3}));
    // Three samples plus four make seven, two over the limit of five, so 1 and 2 go and 3 stays in
    // front.
    record.append(std::vector<float>{4, 5, 6, 7});
    EXPECT_EQ(record.snapshot(), (std::vector<float>{3, 4, 5, 6, 7}));
    // This append alone is longer than the limit: nothing already recorded survives, and neither
    // do its own first two samples.
    record.append(std::vector<float>{8, 9, 10, 11, 12, 13, 14});
    EXPECT_EQ(record.snapshot(), (std::vector<float>{10, 11, 12, 13, 14}));
    EXPECT_EQ(FakeBackend::kRecordLimit, 60u * 48000u);
}

// The render thread appends every block: the record never grows (and copies itself) there.
TEST(RecentSamplesTest, HasRoomForItsLimitBeforeTheFirstAppend) {
    RecentSamples record(48000);
    EXPECT_GE(record.room(), 48000U);
    // 150 blocks of 480 are 72000 samples, half as much again as the limit, so the record is full
    // after 100 blocks and has to discard during the last 50.
    for (int i = 0; i < 150; ++i) record.append(std::vector<float>(480, 0.5F));
    EXPECT_EQ(record.room(), 48000U);  // not grown past the limit either
    EXPECT_EQ(record.size(), 48000U);
}

}  // namespace

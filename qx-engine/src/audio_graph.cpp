/*
 * Opens a session's audio streams and joins them with ring buffers, giving back a graph that holds
 * the streams and the ring ends the session reads and writes. The meeting capture and the
 * microphone fill two rings each, one for a stream task and one that goes straight into a render
 * mix under translated speech. The meeting capture opens first and must succeed, while a failed
 * virtual microphone feed is only recorded in the graph. Voice I/O opens on a detached thread,
 * which hands its stream over through a shared slot and its outcome through a one-shot reply.
 */
#include "qx/engine/audio_graph.hpp"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "qx/audio/capture_sink.hpp"
#include "qx/audio/render_source.hpp"
#include "qx/log.hpp"
#include "qx/thread_name.hpp"

namespace qx::engine {
namespace {

constexpr std::string_view kLog = "qx_engine::audio_graph";

using audio::CaptureSink;
using audio::MixSource;
using audio::RenderSource;
using audio::RingConsumer;
using audio::RingProducer;

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
    // The steady clock never runs backwards, so the difference is not negative and the cast to
    // unsigned keeps its value.
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// A capture sink over two ring producers, in order, with new counters.
std::unique_ptr<CaptureSink> make_sink(RingProducer first, RingProducer second) {
    // The producers are moved in one by one, because an initializer list would copy its elements.
    std::vector<RingProducer> rings;
    rings.push_back(std::move(first));
    rings.push_back(std::move(second));
    return std::make_unique<CaptureSink>(std::move(rings), std::make_shared<audio::StreamCounters>());
}

// A render source playing `speech` in full and `passthrough` at most 100 ms late.
std::unique_ptr<RenderSource> make_mix(RingConsumer speech, std::shared_ptr<audio::GainCell> speech_gain,
                                       RingConsumer passthrough, std::shared_ptr<audio::GainCell> passthrough_gain) {
    std::vector<MixSource> sources;
    sources.emplace_back(MixSource::Mode::PlayAll, RenderSource::kMaxQueued, std::move(speech), std::move(speech_gain));
    sources.emplace_back(MixSource::Mode::LatencyCapped, RenderSource::kMaxQueued, std::move(passthrough),
                         std::move(passthrough_gain));
    return std::make_unique<RenderSource>(std::move(sources), std::make_shared<audio::StreamCounters>());
}

}  // namespace

std::expected<AudioGraph, audio::AudioError> audio_graph_open(const audio::MeetingTarget& target,
                                                              std::shared_ptr<audio::AudioBackend> backend,
                                                              AudioControls controls) {
    const auto start = std::chrono::steady_clock::now();

    // The meeting capture: the stream task's ring and the listening output's passthrough.
    auto [meeting_stream_tx, meeting_stream_rx] = audio::make_audio_ring(kStreamRingFrames);
    auto [meeting_original_tx, meeting_original_rx] = audio::make_audio_ring(kPassthroughRingFrames);
    auto meeting_sink = make_sink(std::move(meeting_stream_tx), std::move(meeting_original_tx));
    // The counters are shared and must be fetched before the sink is moved into the backend;
    // afterwards this function no longer has the sink.
    auto meeting_counters = meeting_sink->counters();
    auto meeting = backend->open_meeting_capture(target, std::move(meeting_sink));
    if (!meeting) return std::unexpected(std::move(meeting.error()));
    std::shared_ptr<audio::AudioStream> meeting_capture = std::move(*meeting);
    const std::uint64_t meeting_ms = ms_since(start);

    // The microphone: the stream task's ring and the feed's passthrough.
    auto [mic_stream_tx, mic_stream_rx] = audio::make_audio_ring(kStreamRingFrames);
    auto [mic_pass_tx, mic_pass_rx] = audio::make_audio_ring(kPassthroughRingFrames);
    auto mic_sink = make_sink(std::move(mic_stream_tx), std::move(mic_pass_tx));
    auto mic_counters = mic_sink->counters();

    // The virtual microphone's feed: "me" speech over the real microphone. Without it
    // the session runs on and the speak queue has no reader.
    auto [speak_tx, speak_rx] = audio::make_audio_ring(kSpeechQueueFrames);
    // The gain cells are shared, not copied by value: the graph returned below carries the same
    // controls, so a value stored there later reaches this running mix.
    auto feed_source =
        make_mix(std::move(speak_rx), controls.feed_translated, std::move(mic_pass_rx), controls.feed_microphone);
    auto feed_counters = feed_source->counters();
    std::shared_ptr<audio::AudioStream> feed;
    std::optional<audio::AudioError> feed_error;
    if (auto opened = backend->open_virtual_mic_feed(std::move(feed_source))) {
        feed = std::move(*opened);
    } else {
        feed_error = std::move(opened.error());
    }
    // The second figure is the total less the first: with the meeting open after 120 ms and the
    // feed done at 150 ms, it logs 30. It is logged for a failed feed as well.
    log::info(kLog, "audio graph opened", {{"meeting_ms", meeting_ms}, {"virtual_mic_ms", ms_since(start) - meeting_ms}});

    // The listening output: "them" speech over the meeting's original audio.
    auto [listen_tx, listen_rx] = audio::make_audio_ring(kSpeechQueueFrames);
    auto listening = make_mix(std::move(listen_rx), controls.listen_translated, std::move(meeting_original_rx),
                              controls.listen_original);
    auto listening_counters = listening->counters();

    // The voice I/O opens on its own thread; the session does not wait for it.
    auto slot = std::make_shared<VoiceIoSlot>();
    auto [reply_tx, reply_rx] = rt::Oneshot<VoiceIoResult>::channel();
    try {
        // The slot is passed as a copy of the shared pointer, since the detached thread can
        // outlive both this call and the graph. Everything else it needs is moved in.
        std::thread(voice_io_open, std::move(mic_sink), std::move(listening), std::move(backend), slot,
                    std::move(reply_tx))
            .detach();
    } catch (const std::system_error& e) {
        // The meeting capture and the feed are still locals here, so returning gives up both and
        // the caller gets no half-built graph.
        return std::unexpected(audio::AudioError{
            audio::AudioError::DeviceUnavailable{"cannot start voice io thread: " + e.code().message()}});
    }

    return AudioGraph{
        .meeting_capture = std::move(meeting_capture),
        .feed = std::move(feed),
        .feed_error = std::move(feed_error),
        .voice_io = std::move(slot),
        .voice_io_reply = std::move(reply_rx),
        .meeting_stream = std::move(meeting_stream_rx),
        .microphone_stream = std::move(mic_stream_rx),
        .speak_queue = std::move(speak_tx),
        .listen_queue = std::move(listen_tx),
        .meeting_counters = std::move(meeting_counters),
        .microphone_counters = std::move(mic_counters),
        .listening_counters = std::move(listening_counters),
        .feed_counters = std::move(feed_counters),
        .controls = std::move(controls),
    };
}

void AudioGraph::close() {
    // The slot is closed before the other streams go. A voice stream that is still opening is then
    // handed back to its thread when offered, instead of staying alive in a slot nobody closes
    // again.
    if (voice_io) {
        auto stream = voice_io->close();
        stream.reset();  // stops it, outside the slot's lock
    }
    meeting_capture.reset();
    feed.reset();
}

// Runs on a detached thread, so it takes all its arguments by value and refers to nothing in the
// frame that started it.
void voice_io_open(std::unique_ptr<CaptureSink> microphone, std::unique_ptr<RenderSource> listening,
                   std::shared_ptr<audio::AudioBackend> backend, std::shared_ptr<VoiceIoSlot> slot,
                   rt::OneshotSender<VoiceIoResult> reply) {
    set_current_thread_name("qx-voice-io-open");
    const auto start = std::chrono::steady_clock::now();
    auto opened = backend->open_voice_io(std::move(microphone), std::move(listening));
    const std::uint64_t ms = ms_since(start);

    // A default result means success. It is sent only after the stream was offered to the slot, so
    // a receiver that sees success need not wait for the offer.
    VoiceIoResult result;
    if (opened) {
        log::info(kLog, "voice io opened", {{"ms", ms}});
        // A session that has already ended gets its stream back here, stopped on drop.
        auto to_drop = slot->offer(std::move(*opened));
        to_drop.reset();
    } else {
        // The message is logged before the next line moves the error out; swapping the two would
        // log a moved-from error.
        log::warn(kLog, "voice io failed to open", {{"ms", ms}, {"error", log::Display{opened.error().message()}}});
        result = std::unexpected(std::move(opened.error()));
    }
    (void)reply.send(std::move(result));
}

}  // namespace qx::engine

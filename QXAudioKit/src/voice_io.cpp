// The voice engine: the microphone through the platform's voice processing into the
// application's 48 kHz mono stream, and the listening output rendered at 48 kHz mono into
// the playback device the user prefers. The whole engine is rebuilt 200 ms after any
// configuration change and whenever the playback device it should use changes; failed
// rebuilds are retried with a growing delay. Everything except the engine's real-time
// blocks runs on the object's own serial queue; scheduled work reaches it weakly.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qxak/capture_processor.hpp"
#include "qxak/kit_objects.hpp"
#include "qxak/output_route.hpp"
#include "qxak/platform.hpp"
#include "qxak/properties.hpp"
#include "qxak/queue_work.hpp"
#include "qxak/trace.hpp"

namespace qxak {

namespace {

using namespace std::chrono_literals;
using simplat::Status;

constexpr std::string_view kQueueLabel = "qxak.voiceio";
constexpr auto kRebuildDelay = 200ms;
constexpr auto kMaxRetryDelay = 30s;
constexpr std::uint32_t kDuckingMinimum = 10;
constexpr std::uint32_t kMicRestricted = 1;
constexpr std::uint32_t kMicDenied = 2;

// The wait before the n-th consecutive retry of a failed rebuild (n >= 1): 1 s doubling up
// to 30 s.
std::chrono::milliseconds retry_delay(std::int64_t failures) {
    // Failures 1, 2 and 5 wait 1, 2 and 16 s; the sixth would be 32 s and is cut to 30. Limiting
    // the count to 9 keeps the shift at 8 or less however long the failures go on, and the lower
    // bound keeps it from going negative.
    const std::int64_t exponent = std::min<std::int64_t>(failures, 9) - 1;
    return std::min<std::chrono::milliseconds>(std::chrono::milliseconds(1000LL << std::max<std::int64_t>(exponent, 0)),
                                               kMaxRetryDelay);
}

// An empty engine_ means the engine is down, either not yet started, failed or stopped. The
// members have no lock: they rely on the calls arriving on the object's queue.
class VoiceIo final : public VoiceIoObject, public std::enable_shared_from_this<VoiceIo> {
public:
    explicit VoiceIo(const VoiceIoOptions& options) : world_(platform()), options_(options) {
        // Contradictory options are refused here, so build() can dereference the capture and
        // render callbacks without checking them again.
        if (options_.capture_mic && !options_.capture) {
            throw QXAKError(QXAK_E_ARGUMENT, "capture_mic requires a mic callback");
        }
        if (options_.playback && !options_.render) {
            throw QXAKError(QXAK_E_ARGUMENT, "playback requires a render callback");
        }
        if (!options_.capture_mic && !options_.playback) {
            throw QXAKError(QXAK_E_ARGUMENT, "voice IO needs capture_mic or playback");
        }
        queue_ = world_.make_queue(std::string(kQueueLabel));
    }

    // Work still waiting on the queue needs no cancelling, because its weak pointer no longer
    // locks. The exception is swallowed since one leaving a destructor ends the program.
    ~VoiceIo() override {
        try {
            teardown();
        } catch (...) {
            // Nothing is left to report a failed teardown to.
        }
    }

    VoiceIo(const VoiceIo&) = delete;
    VoiceIo& operator=(const VoiceIo&) = delete;

    simplat::Queue& queue() override { return *queue_; }

    // Does nothing when the engine is already up or after stop(), which is final because nothing
    // clears stopped_. Unlike a rebuild, a failure here is thrown to the caller and schedules no
    // retry.
    void start() override {
        if (!stopped_ && !engine_) {
            build();
        }
    }

    void stop() override {
        // Set before anything else, so a rebuild that can no longer be cancelled sees it and
        // returns.
        stopped_ = true;
        if (pending_rebuild_) {
            pending_rebuild_->cancel();
            pending_rebuild_.reset();
        }
        teardown();
    }

    bool is_running() const override { return !stopped_ && engine_ && engine_->is_running(); }

    std::uint32_t rebuild_count() const override { return rebuilds_; }

    // Compares with the device the engine was actually switched to, not with the last request.
    // With no target and the default output in use both sides are empty and nothing happens.
    void apply_output(const std::optional<std::string>& target) override {
        if (!stopped_ && options_.playback && target != output_uid_) {
            schedule_rebuild();
        }
    }

private:
    // State the engine's real-time blocks use; owned by the blocks, released with the graph.
    struct RenderContext {
        RenderCallback render;
    };

    // Assembles a complete engine in a local variable and stores it in engine_ only once it runs.
    // An exception on the way therefore leaves engine_ empty and lets the partial engine go. The
    // order matters: voice processing and the output device are set before the formats that depend
    // on them are read, and the graph is connected before it is prepared and started.
    void build() {
        if (options_.capture_mic) {
            const std::uint32_t authorization = world_.microphone_authorization();
            // Only these two answers stop the build; any other state, such as a user who was not
            // asked yet, goes on.
            if (authorization == kMicRestricted || authorization == kMicDenied) {
                throw QXAKError(QXAK_E_PERMISSION, "microphone access is denied");
            }
        }
        Trace trace("voice io");
        std::shared_ptr<simplat::VoiceEngine> engine = world_.make_voice_engine();
        trace.mark("engine created");
        std::string error;

        if (options_.capture_mic) {
            const auto input = engine->input_node();
            if (options_.voice_processing) {
                if (engine->set_voice_processing_enabled(true, &error) != Status::kOk) {
                    throw QXAKError(QXAK_E_VOICE_PROCESSING, "enabling voice processing failed: " + error);
                }
                engine->set_ducking({.advanced = false, .level = kDuckingMinimum});
                trace.mark("voice processing enabled");
            }
            // Read after voice processing is switched on, because that can change the format the
            // input node delivers.
            const simplat::StreamFormat format = engine->output_format(input);
            // Written as a negation so that a NaN rate is refused as well.
            if (!(format.sample_rate > 0) || format.channels_per_frame == 0) {
                throw QXAKError(QXAK_E_DEVICE, "no usable input device");
            }
            // Shared with the sink block, which keeps the processor alive as long as the graph can
            // call it. With voice processing on, the first argument makes it take the first
            // channel instead of averaging them.
            auto processor =
                std::make_shared<CaptureProcessor>(options_.voice_processing, *options_.capture, format.sample_rate);
            const auto sink = engine->make_sink(
                [processor](const simplat::TimeStamp* time, std::uint32_t, const simplat::BufferList* list) {
                    if (list != nullptr) {
                        processor->ingest(*list, time);
                    }
                    return Status::kOk;
                });
            engine->attach(sink);
            engine->connect(input, sink, format);
            trace.mark("mic connected");
        }

        // Back to "default output" until choose_output_device succeeds for this engine.
        output_uid_.reset();
        if (options_.playback) {
            const simplat::StreamFormat mono = simplat::float32_format(48000.0, 1, false);
            const auto source = engine->make_source(
                mono, [context = std::make_shared<RenderContext>(RenderContext{*options_.render})](
                          bool* silence, const simplat::TimeStamp*, std::uint32_t frames, simplat::BufferList* output) {
                    render_block(context->render, silence, frames, output);
                    return Status::kOk;
                });
            // With a microphone but no voice processing the preferred device is not applied, and
            // playback stays on the default output.
            if (!options_.capture_mic || options_.voice_processing) {
                choose_output_device(*engine, trace);
            }
            const auto mixer = engine->make_mixer();
            engine->attach(source);
            engine->attach(mixer);
            engine->connect(source, mixer, mono);
            // The source stays at 48 kHz mono and the mixer converts to the device. For a 44100 Hz
            // stereo device the second connection is 44100 Hz with 2 channels; if the device
            // reports no usable format, mono 48 kHz is used there too.
            simplat::StreamFormat to_output = mono;
            if (const simplat::StreamFormat device = engine->output_format(engine->output_node());
                device.sample_rate > 0 && device.channels_per_frame != 0) {
                to_output = simplat::float32_format(device.sample_rate, device.channels_per_frame, false);
            }
            engine->connect(mixer, engine->output_node(), to_output);
            trace.mark("playback connected");
        }

        engine->prepare();
        trace.mark("prepared");
        if (engine->start(&error) != Status::kOk) {
            // The engine may be partly started, so it is stopped before it is dropped.
            engine->stop();
            throw QXAKError(QXAK_E_VOICE_PROCESSING, "AVAudioEngine failed to start: " + error);
        }
        trace.mark("started");
        engine_ = std::move(engine);
        // The notification can arrive on another thread, so it only posts to the queue, where the
        // members may be touched. The pointer is weak at both hops: a strong one held by the
        // engine would keep this object alive through its own member.
        observer_ = engine_->observe_configuration_changes([weak = weak_from_this()] {
            if (const auto self = weak.lock()) {
                self->queue_->async([weak] {
                    run_queue_work(kQueueLabel, "configuration change", [&] {
                        if (const auto again = weak.lock()) {
                            again->schedule_rebuild();
                        }
                    });
                });
            }
        });
    }

    // Plays on the preferred device when it is a usable output; the default output else.
    void choose_output_device(simplat::VoiceEngine& engine, Trace& trace) {
        const std::optional<std::string> uid = preferred_output_uid();
        if (!uid) {
            return;
        }
        // A preferred device that is not present, or cannot play, leaves the default output in
        // place without an error.
        const simplat::ObjectId device = device_for_uid(*uid);
        if (device == simplat::kNoObject || !is_usable_output(device)) {
            return;
        }
        std::string error;
        if (engine.set_output_device(device, &error) == Status::kOk) {
            // Recorded only on success, so output_uid_ stays empty when the engine plays on the
            // default.
            output_uid_ = uid;
            trace.mark("output device set");
        } else {
            trace.mark("output device rejected: " + error);
        }
    }

    // Real-time: the caller's samples into the first buffer, padded with zeros, copied into
    // the other buffers; silent exactly when nothing was rendered.
    static void render_block(const RenderCallback& render, bool* silence, std::uint32_t frames,
                             simplat::BufferList* output) {
        // Without a first buffer nothing is written, and the silence flag is left as it was.
        if (output == nullptr || output->count == 0 || output->buffers[0].data == nullptr) {
            return;
        }
        auto* first = static_cast<float*>(output->buffers[0].data);
        const std::uint32_t capacity = output->buffers[0].bytes / sizeof(float);
        // Limited by the request and by the buffer: 512 frames into a buffer of 1024 bytes gives
        // 256.
        const std::uint32_t n = std::min(frames, capacity);
        std::uint32_t rendered = 0;
        if (n > 0) {
            // The callback's count is capped at n, so a larger return value cannot move the fill
            // below past the end.
            rendered = std::min(n, render.function(render.context, first, n));
            std::fill(first + rendered, first + n, 0.0f);
        }
        if (output->count >= 2) {
            // A view of the same array starting at its second buffer; no samples are copied to
            // build it.
            simplat::BufferList others{output->count - 1, output->buffers + 1};
            fan_out(first, n, others, 0);
        }
        if (silence != nullptr) {
            *silence = rendered == 0;
        }
    }

    // Can be called repeatedly; without an engine it does nothing. The observer is removed first,
    // while the engine that issued its id still exists.
    void teardown() {
        if (engine_) {
            if (observer_) {
                engine_->remove_observer(*observer_);
                observer_.reset();
            }
            engine_->stop();
            engine_.reset();
        }
    }

    // Several changes in a row share one rebuild, which runs 200 ms after the first of them. While
    // a retry is waiting, a new change adds nothing and does not shorten the wait.
    void schedule_rebuild() {
        if (stopped_ || rebuild_pending_) {
            return;
        }
        pending_rebuild_ = queue_->after(kRebuildDelay, weakly_rebuild());
        rebuild_pending_ = true;
    }

    // The block for both the delayed rebuild and the retry. Waiting work does not keep the object
    // alive; if it is gone by then, the block does nothing.
    std::function<void()> weakly_rebuild() {
        return [weak = weak_from_this()] {
            run_queue_work(kQueueLabel, "rebuild", [&] {
                if (const auto self = weak.lock()) {
                    self->rebuild();
                }
            });
        };
    }

    void rebuild() {
        // Cleared before the work starts, so that later changes, and the retry below, can schedule
        // again.
        rebuild_pending_ = false;
        pending_rebuild_.reset();
        if (stopped_) {
            return;
        }
        try {
            // The old engine is gone before the new one is created, so the two never compete for
            // the devices, at the price of a gap in the sound.
            teardown();
            build();
        } catch (...) {
            // Whatever failed, the engine stays down and the next attempt is scheduled: a
            // kit error is dropped (the retry speaks for it), anything else is logged.
            log_unexpected_failure(kQueueLabel, "rebuild");
            // Counted before the delay is computed, so the first retry waits 1 s.
            ++rebuild_failures_;
            pending_rebuild_ = queue_->after(retry_delay(rebuild_failures_), weakly_rebuild());
            rebuild_pending_ = true;
            return;
        }
        // Counts successful rebuilds only; the first build by start() is not included.
        ++rebuilds_;
        rebuild_failures_ = 0;
    }

    simplat::World& world_;
    VoiceIoOptions options_;
    std::shared_ptr<simplat::Queue> queue_;
    std::shared_ptr<simplat::VoiceEngine> engine_;
    std::optional<simplat::VoiceEngine::ObserverId> observer_;
    std::optional<std::string> output_uid_;  // the device the engine plays on; none: the default
    bool stopped_ = false;
    // True while a delayed rebuild or a retry is waiting; at most one of them exists at a time.
    bool rebuild_pending_ = false;
    std::optional<simplat::Work> pending_rebuild_;
    std::uint32_t rebuilds_ = 0;
    // Failures in a row, the input to retry_delay; a success sets it back to 0.
    std::int64_t rebuild_failures_ = 0;
};

}  // namespace

// The object must be owned by a shared_ptr, since its scheduled work depends on weak_from_this().
// The engine is not running until start() is called.
std::shared_ptr<VoiceIoObject> make_voice_io(const VoiceIoOptions& options) {
    return std::make_shared<VoiceIo>(options);
}

}  // namespace qxak

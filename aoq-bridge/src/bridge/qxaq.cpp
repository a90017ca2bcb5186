// The exported functions of the bridge.

#include "qx/aoq/qxaq.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "last_error.hpp"
#include "pacer_priority.hpp"
#include "pacer_schedule.hpp"
#include "qx/log.hpp"
#include "qx/thread_name.hpp"
#include "sdk_loader.hpp"
#include "session.hpp"

using namespace qx::aoq::detail;

namespace {

constexpr std::string_view kLogTarget = "qx_aoq::bridge";

// The SDK allows one engine per process, so the bridge allows one session.
std::atomic<std::uint32_t> g_session_open{0};

// Reads the same clock that sleep_until_ns waits on, so a value from here can serve as an absolute
// deadline there.
std::uint64_t monotonic_now_ns() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Splits the deadline into whole seconds and the rest: 3'020'000'000 becomes 3 s and 20'000'000
// ns. Because the time is absolute, a wait cut short by a signal restarts with the same value and
// does not grow longer, and a deadline already past returns at once.
void sleep_until_ns(std::uint64_t deadline) noexcept {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(deadline / 1'000'000'000u);
    ts.tv_nsec = static_cast<long>(deadline % 1'000'000'000u);
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// Turns an SDK refusal into the bridge status -4. The SDK's own code survives only in the text:
// step "connect" with code 7 gives "connect failed: 7".
std::int32_t step_failed(const char* step, std::int32_t code) {
    return fail(-4, fmt::format("{} failed: {}", step, code));
}

// Sends one 20 ms frame every period on an absolute schedule, so that audio leaves at
// real-time pace whatever the caller's chunking. It first asks to be scheduled ahead of
// ordinary threads, so that a loaded machine does not delay its frames, and says once
// what it was granted.
void run_pacer(QXAqSession* s) {
    qx::set_current_thread_name("qxaq.pacer");
    const PacerGrant grant = raise_pacer_priority();
    if (grant.error != 0) {
        qx::log::info(kLogTarget, "pacer priority",
                      {{"granted", pacer_priority_text(grant.priority)},
                       {"errno", grant.error},
                       {"error", std::generic_category().message(grant.error)}});
    } else {
        qx::log::info(kLogTarget, "pacer priority", {{"granted", pacer_priority_text(grant.priority)}});
    }
    // The schedule starts here, after the priority change and the logging, so the time they took
    // does not count as lateness. The first frame goes out without waiting.
    std::uint64_t deadline = monotonic_now_ns();
    while (s->running.load(std::memory_order_acquire)) {
        // The frame given to the SDK points straight into this slot, so the following frames are
        // written to other slots and leave its samples alone. Index 499 is followed by 0.
        auto& slot = s->slots[s->next_slot];
        s->next_slot = (s->next_slot + 1) % kFrameSlots;
        {
            std::lock_guard guard(s->ring_lock);
            s->ring.take_frame(slot);
        }
        AoqAudioFrameData frame{};
        frame.data_ptr = slot.data();
        // These fields describe one slot and must change together: 320 samples of 2 bytes are 640
        // bytes, and 320 samples at 16000 per second last 20 ms.
        frame.data_size = static_cast<std::int32_t>(kFrameBytes);
        frame.num_of_samples = static_cast<std::int32_t>(PcmRing::kFrameSamples);
        frame.bytes_per_sample = 2;
        frame.num_of_channels = 1;
        frame.samples_per_sec = 16000;
        // The number advances whether or not the SDK takes the frame, so a refused frame leaves a
        // gap in the sequence.
        frame.push_sequence = s->push_sequence++;
        // A refused frame (AOQ_ERR_EXTERNAL_BUFFER_FULL or any other code) is lost; the
        // schedule goes on.
        (void)s->engine_class->push_audio_external_stream_data(s->engine, kStreamId, &frame);

        // The clock is read again after the push, so a slow push counts against the schedule
        // instead of shifting it unnoticed.
        const PacerStep step = next_pacer_step(deadline, monotonic_now_ns());
        deadline = step.deadline;
        // Without a wait the loop goes straight on to the next frame.
        if (step.wait) sleep_until_ns(deadline);
    }
}

// Ends an engine that was created: forwarding off (waiting for calls in flight), then
// the SDK's own teardown.
void end_engine(const AoqClientEngineClass* cls, AoqEngine* engine, Delegate* delegate, bool stop_audio) {
    delegate->shut_down();
    // qxaq_session_destroy passes true whether or not audio was started; a connect that failed
    // part-way passes false and goes straight to disconnect.
    if (stop_audio) {
        cls->stop_audio_capture(engine);
        cls->stop_audio_player(engine);
    }
    cls->disconnect(engine);
    cls->destroy();
    // Our reference goes last, because the engine was created with this delegate's table and may
    // use it until destroy returns.
    delegate->release();
}

}  // namespace

extern "C" {

int32_t qxaq_load(const char* sdk_dir) { return load_sdk(sdk_dir); }

// The result is a separate heap copy that the caller must hand to qxaq_string_free. It is null
// when no error is recorded, and also when the copy cannot be allocated.
char* qxaq_last_error_message(void) {
    const auto& text = last_error();
    if (!text) return nullptr;
    return ::strdup(text->c_str());
}

// Must stay paired with strdup above, which allocates with malloc. Null is accepted.
void qxaq_string_free(char* text) { std::free(text); }

// Acquires things in a fixed order: the session flag, the relay list, the delegate, the engine,
// and last the session object. Each failure return after the flag is taken gives back what was
// obtained so far and clears the flag, so a later connect can try again.
int32_t qxaq_session_connect(const QXAqConnectParams* params, const QXAqCallbacks* callbacks, QXAqSession** out) {
    // The certificate fingerprint and workspace hash are not checked here, since null is allowed
    // for them and becomes an empty string below. On this failure *out is left untouched;
    // afterwards it is null until success.
    if (params == nullptr || callbacks == nullptr || out == nullptr || params->token == nullptr ||
        params->sid == nullptr || params->relays == nullptr || params->work_dir == nullptr ||
        params->relay_count == 0) {
        return fail(-1, "missing connect parameter");
    }
    *out = nullptr;
    const AoqClientEngineClass* cls = engine_class();
    if (cls == nullptr) return fail(-2, "AOQ SDK not loaded");
    std::uint32_t expected = 0;
    // Of two connects racing here, just one changes 0 to 1; the other sees 1 and gets -3.
    if (!g_session_open.compare_exchange_strong(expected, 1)) {
        return fail(-3, "an AOQ session is already open (the SDK engine is a singleton)");
    }

    std::vector<AoqRelayEndpoint> relays;
    try {
        // The exception is caught here because it must not leave a C function, and because the
        // flag has to be cleared.
        relays.resize(params->relay_count);
    } catch (const std::bad_alloc&) {
        g_session_open.exchange(0);
        return fail(-10, "out of memory");
    }
    for (std::uint32_t i = 0; i < params->relay_count; ++i) {
        const QXAqRelayEndpoint& r = params->relays[i];
        relays[i].endpoint = r.endpoint != nullptr ? r.endpoint : "";
        relays[i].port = r.port;
        relays[i].tcp_port = r.tcp_port;
        relays[i].route_index = r.route_index;
    }

    Delegate* delegate = Delegate::create(*callbacks);
    if (delegate == nullptr) {
        g_session_open.exchange(0);
        return fail(-10, "out of memory");
    }
    AoqCreateConfig create{};
    create.work_dir = params->work_dir;
    create.extras = "";
    create.enable_dump_audio = false;
    AoqEngine* engine = cls->create_engine(&create, delegate->table());
    // There is no engine to disconnect or destroy, so end_engine is not used and only the delegate
    // is wound up.
    if (engine == nullptr) {
        delegate->shut_down();
        delegate->release();
        g_session_open.exchange(0);
        return fail(-4, "createEngine returned nil");
    }

    AoqAudioCodecConfig codec{};
    codec.track_type = 0;
    codec.codec_type = 2;
    // The rate and channel count match the 16 kHz mono frames that run_pacer pushes.
    codec.sample_rate = 16000;
    codec.channel = 1;
    codec.bitrate = 24000;
    AoqAudioPlaybackConfig playback{};
    playback.is_external = true;
    playback.channel = 1;
    AoqAudioObserverConfig observer{};
    // Zero selects 24000; any other rate is passed on as given.
    observer.sample_rate = params->playback_sample_rate != 0 ? static_cast<std::int32_t>(params->playback_sample_rate) : 24000;
    observer.channels = 1;
    observer.mode = 1;

    const AoqTrackParam track_a{0, 0};
    const AoqTrackParam track_b{2, 0};
    const AoqTrackParam track_c{0, 0};
    const AoqTrackParam* publish[] = {&track_a, &track_b};
    const AoqTrackParam* subscribe[] = {&track_c, &track_b};
    AoqConnectConfig connect{};
    connect.token = params->token;
    connect.sid = params->sid;
    connect.cert_fingerprint = params->cert_fingerprint != nullptr ? params->cert_fingerprint : "";
    connect.workspace_id_hash = params->workspace_id_hash != nullptr ? params->workspace_id_hash : "";
    connect.relay_endpoints = relays.data();
    connect.relay_endpoint_count = params->relay_count;
    connect.publish_tracks = publish;
    connect.publish_track_count = 2;
    connect.subscribe_tracks = subscribe;
    connect.subscribe_track_count = 2;

    std::int32_t status = 0;
    std::int32_t code = 0;
    // Each step runs only if the one before it returned 0. If startAudioPlayer returned 5, status
    // would become -4 with the text "startAudioPlayer failed: 5", and connect would never be
    // called. Sending is switched off before connecting and stays off until
    // qxaq_session_start_audio.
    if ((code = cls->set_audio_encoder_config(engine, &codec)) != 0) {
        status = step_failed("setAudioEncoderConfig", code);
    } else if ((code = cls->start_audio_player(engine, &playback)) != 0) {
        status = step_failed("startAudioPlayer", code);
    } else if ((code = cls->set_audio_frame_observer(engine, delegate->table())) != 0) {
        status = step_failed("setAudioFrameObserver", code);
    } else if ((code = cls->enable_audio_frame_observer(engine, true, 3, &observer)) != 0) {
        status = step_failed("enableAudioFrameObserver", code);
    } else if ((code = cls->enable_send_media_stream(engine, 0, false)) != 0) {
        status = step_failed("enableSendMediaStream(off)", code);
    } else if ((code = cls->connect(engine, &connect)) != 0) {
        status = step_failed("connect", code);
    }

    QXAqSession* session = nullptr;
    if (status == 0) {
        // The non-throwing form lets a failed allocation share the cleanup below, which by now
        // must also undo a successful connect.
        session = new (std::nothrow) QXAqSession();
        if (session == nullptr) status = fail(-10, "out of memory");
    }
    if (status != 0) {
        end_engine(cls, engine, delegate, false);
        g_session_open.exchange(0);
        return status;
    }
    session->engine_class = cls;
    session->engine = engine;
    // The session takes over the reference that Delegate::create returned; end_engine gives it
    // back.
    session->delegate = delegate;
    *out = session;
    return 0;
}

// Prepares the external stream and opens sending before the pacer starts, so the pacer never
// pushes to a stream that has not been added. A failing step returns at once and leaves the
// earlier ones in place for qxaq_session_destroy to stop.
int32_t qxaq_session_start_audio(QXAqSession* s) {
    if (s == nullptr) return fail(-1, "session is NULL");
    const AoqClientEngineClass* cls = s->engine_class;
    AoqAudioCaptureConfig capture{};
    capture.is_external = true;
    capture.channel = 1;
    if (const auto code = cls->start_audio_capture(s->engine, &capture); code != 0) {
        return step_failed("startAudioCapture", code);
    }
    if (const auto code = cls->mute_audio_capture(s->engine, true); code != 0) {
        return step_failed("muteAudioCapture", code);
    }
    AoqAudioExternalStreamConfig stream{};
    stream.track_type = 0;
    stream.codec_type = 1;
    stream.channels = 1;
    // Must agree with the rate and channel count that run_pacer writes into each frame.
    stream.sample_rate = 16000;
    stream.publish_volume = 100;
    stream.playout_volume = 0;
    stream.enable_3a = false;
    if (const auto code = cls->add_audio_external_stream(s->engine, kStreamId, &stream); code != 0) {
        return step_failed("addAudioExternalStream", code);
    }
    if (const auto code = cls->enable_send_media_stream(s->engine, 0, true); code != 0) {
        return step_failed("enableSendMediaStream(on)", code);
    }
    // A repeated call goes through the SDK steps again but does not start a second thread.
    if (!s->pacer_started) {
        // Set before the thread exists; otherwise the loop could read false on its first check and
        // end at once.
        s->running.exchange(true);
        try {
            s->pacer = std::thread(run_pacer, s);
        } catch (const std::system_error& e) {
            s->running.exchange(false);
            return fail(-10, fmt::format("pacer thread: {}", e.code().value()));
        }
        // Set only once there is a thread, because qxaq_session_destroy joins on the strength of
        // it.
        s->pacer_started = true;
    }
    return 0;
}

int32_t qxaq_session_push_pcm(QXAqSession* s, const int16_t* samples, uint32_t count) {
    // A null pointer with a count of 0 is accepted as an empty push.
    if (s == nullptr || (samples == nullptr && count != 0)) return fail(-1, "bad push arguments");
    bool kept_all = true;
    {
        std::lock_guard guard(s->ring_lock);
        kept_all = s->ring.push(std::span<const std::int16_t>(samples, samples != nullptr ? count : 0));
    }
    // The error text is built after the lock is released, so formatting does not hold up the
    // pacer.
    if (!kept_all) return fail(-5, "audio arrived faster than real time; oldest dropped");
    return 0;
}

int32_t qxaq_session_send_data(QXAqSession* s, const uint8_t* bytes, uint32_t length) {
    // Unlike an audio push, an empty message is refused.
    if (s == nullptr || bytes == nullptr || length == 0) return fail(-1, "bad data message");
    AoqDataMsg msg{};
    msg.data = bytes;
    msg.size = length;
    if (const auto code = s->engine_class->send_data_msg(s->engine, &msg); code != 0) {
        return step_failed("sendDataMsg", code);
    }
    return 0;
}

void qxaq_session_destroy(QXAqSession* s) {
    if (s == nullptr) return;
    // The pacer pushes into the engine, so it must be joined before the engine is ended. The join
    // can last until its current push and sleep are over.
    if (s->pacer_started) {
        s->running.exchange(false);
        s->pacer.join();
        s->pacer_started = false;
    }
    end_engine(s->engine_class, s->engine, s->delegate, true);
    delete s;
    // Cleared last, so a new connect cannot create an engine while the old one is still being torn
    // down.
    g_session_open.exchange(0);
}

}  // extern "C"

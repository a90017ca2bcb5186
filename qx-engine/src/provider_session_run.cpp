#include "qx/engine/provider_session_run.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include "qx/audio/levels.hpp"
#include "qx/flow_probe.hpp"
#include "qx/engine/provider_events.hpp"
#include "qx/log.hpp"
#include "qx/rt/bounded_send.hpp"
#include "qx/rt/cancellation_token.hpp"
#include "qx/rt/interval.hpp"
#include "qx/rt/mpsc.hpp"
#include "qx/rt/select.hpp"
#include "qx/rt/selector.hpp"
#include "qx/rt/sleep.hpp"

namespace qx::engine {

namespace {

constexpr std::string_view kTarget = "qx_engine::stream";
constexpr std::uint32_t kCaptureRate = 48000;
constexpr std::size_t kFrameSamples = 480;  // one 10 ms frame at 48000 Hz
// The bits of a 32-bit float: 1.0, infinity (magnitudes above are NaN), the sign.
constexpr std::int32_t kOneBits = 0x3F800000;
constexpr std::int32_t kInfinityBits = 0x7F800000;
constexpr std::int32_t kSignBit = std::numeric_limits<std::int32_t>::min();

}  // namespace

void f32_to_pcm16(std::span<const float> samples, std::vector<std::uint8_t>& out) {
    const std::size_t at = out.size();
    out.resize(at + samples.size() * 2);
    std::uint8_t* bytes = out.data() + at;
    const float* in = samples.data();
    // Without branches or float comparisons, so that the loop vectorises. The limit works
    // on the bits: a magnitude above 1.0 becomes 1.0 (infinity too) and NaN becomes 0.
    // The product of the limited value and 32767 is exact in double, and so is that plus
    // a half of its sign; truncating toward zero then rounds half away from zero. Checked
    // against lround over every float.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto bits = std::bit_cast<std::int32_t>(in[i]);
        const std::int32_t magnitude = bits & 0x7FFFFFFF;
        std::int32_t limited = magnitude > kOneBits ? kOneBits : magnitude;
        limited = magnitude > kInfinityBits ? 0 : limited;
        const float s = std::bit_cast<float>(limited | (bits & kSignBit));
        const double scaled = static_cast<double>(s) * 32767.0;
        const auto v = static_cast<std::int16_t>(static_cast<std::int32_t>(scaled + std::copysign(0.5, scaled)));
        const auto u = static_cast<std::uint16_t>(v);
        bytes[2 * i] = static_cast<std::uint8_t>(u & 0xFFU);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(u >> 8U);
    }
}

boost::asio::awaitable<void> send_control(RunState& run, StreamContext& ctx, providers::ProviderControl item) {
    // A provider that no longer reads its control queue must not hold the stream (and
    // with it the session's stop): the wait for room is bounded.
    auto& tx = run.session.control;
    const rt::SendBound bound{.clock = ctx.clock, .deadline = ctx.clock->now() + kControlSendLimit};
    if (co_await rt::send_bounded(tx, item, bound) == rt::SendEnd::timed_out) {
        log::warn(kTarget, "provider control queue stalled", {{"stream", channel_word(ctx.channel)}});
        tx.reset();  // from now on the queue counts as closed
    }
}

namespace {

// Makes the lines the provider left open final with the text they have.
void finish_open_items(RunState& run, StreamContext& ctx) {
    std::vector<std::string> open = std::move(run.open_items);
    run.open_items.clear();
    for (auto& item_id : open) {
        (void)handle_provider_event(providers::ProviderEvent{providers::ProviderEvent::Final{std::move(item_id)}}, run,
                                    ctx);
    }
}

// Ends the run with `outcome`: End to the provider, then its last events until it has
// closed (Closed, an error or the end of its event queue), for at most kEndDrainLimit,
// and the lines still open finished. Ticks stop: no audio is sent after End.
boost::asio::awaitable<RunOutcome> end_run(RunState& run, StreamContext& ctx, RunOutcome outcome) {
    const rt::Instant deadline = ctx.clock->now() + kEndDrainLimit;
    providers::ProviderControl end{providers::ProviderControl::End{}};
    co_await send_control(run, ctx, std::move(end));
    // A provider that took End drains; one whose control queue stalled never saw it.
    for (bool draining = static_cast<bool>(run.session.control); draining;) {
        // The bound holds even while events keep coming: the select prefers a ready event
        // to the deadline, so a provider that never stops sending would keep it waiting.
        if (ctx.clock->now() >= deadline) break;
        auto next = co_await rt::select(rt::biased, rt::on_recv(run.session.events),
                                        rt::on_deadline(*ctx.clock, deadline));
        if (next.index() != 0) break;
        auto& event = std::get<0>(next);
        if (!event) break;  // the provider is gone
        // Closed or an error: the provider is done; the run's own outcome stands.
        draining = !handle_provider_event(std::move(*event), run, ctx).has_value();
    }
    finish_open_items(run, ctx);
    co_return outcome;
}

// Arguments of class type are always passed to coroutines from named locals here: g++ 12
// can destroy a temporary created in a co_await expression twice.

// The tick's audio: take the capture, keep the gate and the level, send the audio. An
// outcome when it ends the run. Never waits.
std::optional<RunOutcome> tick_audio(RunState& run, StreamContext& ctx, rt::Instant now) {
    StreamMeter& meter = *ctx.meter;

    // Take everything the capture ring holds.
    run.capture.resize(ctx.capture.queued());
    run.capture.resize(ctx.capture.read(run.capture));
    const std::size_t taken = run.capture.size();
    bool handed = false;

    // Nothing captured: after a while, a keep-alive provider gets silence.
    bool have_audio = !run.capture.empty();
    if (!have_audio) {
        if (!run.empty_since) run.empty_since = now;
        if (run.caps.continuous_audio && now - *run.empty_since >= kKeepAliveAfter) {
            run.capture.assign(2 * kFrameSamples, 0.0F);
            have_audio = true;
        }
    } else {
        run.empty_since.reset();
    }

    if (have_audio) {
        // The voice gate; its opening starts a latency measurement unless one is open.
        float squares = 0.0F;
        if (run.gate.feed_samples(run.capture, &squares) && !run.utterance_start) {
            run.utterance_start = now;
            run.first_text_measured = false;
            run.first_audio_measured = false;
        }
        // The input level of the whole tick, from the gate's sums of its chunks.
        meter.input_level_db.store(audio::level_dbfs(squares, run.capture.size()), std::memory_order_relaxed);
    }

    // Gate state and the quiet spell.
    meter.voice_active.store(run.gate.open, std::memory_order_relaxed);
    if (run.gate.open) {
        run.quiet_since.reset();
    } else if (!run.quiet_since) {
        run.quiet_since = now;
    }

    // Send the audio (silence in its place while sending is off for a keep-alive provider).
    bool send = have_audio;
    if (send && !meter.send_audio.load(std::memory_order_relaxed)) {
        if (run.caps.continuous_audio) {
            std::fill(run.capture.begin(), run.capture.end(), 0.0F);
        } else {
            send = false;
        }
    }
    if (send) {
        run.resampled_input.clear();
        // Whether the provider gets this audio (now, or with a later chunk while the
        // resampler holds a part of it back); a resampler error drops it.
        bool provider_gets = run.input_resampler.process(run.capture, run.resampled_input).has_value();
        if (provider_gets && !run.resampled_input.empty()) {
            if (run.pcm.capacity() == 0) run.pcm = providers::PcmChunk(run.pcm_pool);
            run.pcm.clear();
            f32_to_pcm16(run.resampled_input, run.pcm);
            auto queued = run.session.audio.try_send(std::move(run.pcm));
            if (!queued) {
                if (queued.error().is_closed()) return RunOutcome(RunOutcome::Ended{});
                meter.unsent_frames.fetch_add(run.capture.size() / kFrameSamples, std::memory_order_relaxed);
                meter.unsent_samples.fetch_add(run.capture.size(), std::memory_order_relaxed);
                run.pcm = std::move(queued.error().value);  // keep the buffer for the next tick
                provider_gets = false;
            } else {
                handed = true;
                // Speech the provider has to answer: the capture itself, the gate open.
                if (run.gate.open && meter.send_audio.load(std::memory_order_relaxed)) {
                    run.unanswered_speech += taken;
                }
            }
        }
        // The labeller hears every tick's audio (as sent: zeros where silence replaced
        // it), whether or not the provider's queue had room: a gap there would split a
        // voice. It is told which stretches the provider never got, because the
        // provider's boundary times leave them out.
        if (ctx.speaker) ctx.speaker->send_samples(run.capture, provider_gets);
    }
    FlowProbe* const probe = taken != 0 ? flow_probe() : nullptr;
    if (probe) probe->uplink(static_cast<std::uint8_t>(ctx.channel), taken, handed, flow_now_ns());
    return std::nullopt;
}

// How late the tick due at `due` runs, for the flow probe.
void note_tick(const StreamContext& ctx, rt::Instant due) {
    if (FlowProbe* probe = flow_probe()) {
        const auto late = std::chrono::duration_cast<std::chrono::nanoseconds>(ctx.clock->now() - due);
        probe->tick(static_cast<std::uint8_t>(ctx.channel), late.count(), flow_now_ns());
    }
}

// Whether the session is due for rotation: close to the provider's lifetime, in a quiet spell.
bool rotation_due(const RunState& run, const StreamContext& ctx) {
    if (!run.caps.session_lifetime || !run.quiet_since) return false;
    const rt::Instant after = ctx.clock->now();
    return (after - run.run_start) + kRotationMargin >= *run.caps.session_lifetime &&
           after - *run.quiet_since >= kRotationQuiet;
}

// Whether the service has let kUnansweredSpeech of speech go by without an event.
bool unanswered(const RunState& run) {
    constexpr auto limit = static_cast<std::uint64_t>(kUnansweredSpeech.count()) * kCaptureRate;
    return run.unanswered_speech >= limit;
}

// Whether the event is the service's answer: its text, speech or speech boundaries. The
// provider's own notes are not (the open, warnings, whether raised by the provider
// itself or made of a message it could not use); an error or a close ends the run anyway.
bool answers_speech(const providers::ProviderEvent& event) {
    using E = providers::ProviderEvent;
    return std::holds_alternative<E::SourceText>(event.value) || std::holds_alternative<E::TargetText>(event.value) ||
           std::holds_alternative<E::SpeechBoundary>(event.value) || std::holds_alternative<E::Final>(event.value) ||
           std::holds_alternative<E::Audio>(event.value);
}

// Translated speech waiting to be played.
void publish_backlog(StreamContext& ctx) {
    ctx.meter->backlog_samples.store(ctx.output.queued(), std::memory_order_relaxed);
}

// Whether the rest of a tick has anything for the control queue (which may wait).
bool tick_has_controls(const RunState& run, const StreamContext& ctx) {
    return ctx.meter->flush_requested.load(std::memory_order_relaxed) || ctx.mode.has_changed() ||
           ctx.glossary.has_changed() || rotation_due(run, ctx) || unanswered(run);
}

// The rest of a tick when it has something for the control queue; an outcome when it
// ends the run.
boost::asio::awaitable<std::optional<RunOutcome>> tick_controls(RunState& run, StreamContext& ctx) {
    StreamMeter& meter = *ctx.meter;

    // Push-to-talk was released.
    if (meter.flush_requested.exchange(false, std::memory_order_acq_rel)) {
        providers::ProviderControl flush{providers::ProviderControl::Flush{}};
        co_await send_control(run, ctx, std::move(flush));
    }

    // A changed stream mode ends this session.
    if (ctx.mode.has_changed()) {
        const StreamMode mode = ctx.mode.borrow_and_update();
        if (mode != run.mode_at_open) {
            RunOutcome changed(RunOutcome::ModeChanged{});
            co_return co_await end_run(run, ctx, std::move(changed));
        }
    }

    // An edited glossary goes to the provider.
    if (ctx.glossary.has_changed()) {
        providers::ProviderControl update{providers::ProviderControl::UpdateGlossary{ctx.glossary.borrow_and_update()}};
        co_await send_control(run, ctx, std::move(update));
    }

    publish_backlog(ctx);

    // A service that reads the audio but answers nothing has lost the connection: a
    // provider that resumes lost connections replaces it; otherwise the run ends as a
    // connection lost (the lines it left open are kept), to be reopened.
    if (unanswered(run)) {
        if (run.caps.resumes_lost_connections) {
            run.unanswered_speech = 0;
            providers::ProviderControl lost{providers::ProviderControl::ConnectionLost{}};
            co_await send_control(run, ctx, std::move(lost));
        } else {
            RunOutcome lost(RunOutcome::Ended{
                providers::ProviderError{providers::ProviderError::Kind::Network, std::string(providers::kNoAnswerToSpeech)}});
            co_return co_await end_run(run, ctx, std::move(lost));
        }
    }

    // Rotate before the provider's lifetime runs out, in a quiet spell.
    if (rotation_due(run, ctx)) {
        RunOutcome rotated(RunOutcome::Ended{});
        co_return co_await end_run(run, ctx, std::move(rotated));
    }
    co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<RunOutcome> run_provider_session(providers::ProviderSession session,
                                                        providers::ProviderCapabilities caps,
                                                        std::uint64_t generation, StreamMode mode_at_open,
                                                        StreamContext& ctx) {
    // Start: the two converters, or the provider's rates cannot be served.
    auto input = audio::Resampler::create(kCaptureRate, caps.input_sample_rate);
    auto output = audio::Resampler::create(caps.output_sample_rate, kCaptureRate);
    if (!input || !output) {
        co_return RunOutcome(RunOutcome::Failed{
            providers::ProviderError{providers::ProviderError::Kind::Unsupported, "sample rate"}});
    }
    RunState run(std::move(session), caps, generation, mode_at_open, std::move(*input), std::move(*output),
                 ctx.clock->now());
    if (ctx.speaker) ctx.speaker->send(SpeakerInput::Reset{});

    // Every stream ticks on one grid (the instants that are whole periods on the clock),
    // so the two streams' ticks fall due together and share their wake-ups.
    const rt::Instant started = ctx.clock->now();
    const auto phase = started.time_since_epoch() % kRunTick;
    const rt::Instant first_tick = phase == rt::Duration::zero() ? started : started + (kRunTick - phase);
    rt::Interval tick(*ctx.clock, kRunTick, rt::MissedTick::skip, first_tick);
    // The waits stay armed from one tick to the next.
    rt::Selector select(rt::fair, rt::on_cancel(ctx.cancel), rt::on_recv(run.session.events), rt::on_tick(tick));
    // A tick with nothing for the control queue never waits: it is handled where its
    // timer fires, and the loop below stays parked. The others go through the loop.
    std::optional<RunOutcome> tick_outcome;  // the end a tick handled there came to
    bool tick_noted = false;  // the tick the loop gets was timed where its timer fired
    select.handle_at_wake<2>([&](rt::Instant due) {
        note_tick(ctx, due);
        tick_noted = true;
        if (tick_has_controls(run, ctx)) return false;
        tick_outcome = tick_audio(run, ctx, tick.polled_at());
        if (tick_outcome) return false;
        publish_backlog(ctx);
        tick_noted = false;
        return true;
    });
    for (;;) {
        auto next = co_await select();
        switch (next.index()) {
            case 0: {  // cancelled: tell the provider, take its last line, then leave
                RunOutcome cancelled(RunOutcome::Cancelled{});
                co_return co_await end_run(run, ctx, std::move(cancelled));
            }
            case 1: {
                auto& event = std::get<1>(next);
                if (!event) co_return RunOutcome(RunOutcome::Ended{});  // the provider is gone
                if (answers_speech(*event)) run.unanswered_speech = 0;
                if (auto outcome = handle_provider_event(std::move(*event), run, ctx)) co_return std::move(*outcome);
                break;
            }
            default:
                // A tick the loop gets: one handled where its timer fired that ended the
                // run, or one with something for the control queue (those sends may
                // wait), or one that came while the loop was busy.
                if (tick_outcome) co_return std::move(*tick_outcome);
                if (!std::exchange(tick_noted, false)) note_tick(ctx, std::get<2>(next));
                if (auto outcome = tick_audio(run, ctx, tick.polled_at())) co_return std::move(*outcome);
                if (auto outcome = co_await tick_controls(run, ctx)) co_return std::move(*outcome);
                break;
        }
    }
}

}  // namespace qx::engine

#include "qx/engine/provider_events.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "qx/audio/levels.hpp"
#include "qx/audio/pcm.hpp"
#include "qx/engine/event_sink.hpp"
#include "qx/engine/piece_store.hpp"
#include "qx/engine/ui_event.hpp"
#include "qx/flow_probe.hpp"
#include "qx/log.hpp"
#include "qx/unicode.hpp"

namespace qx::engine {

namespace {

constexpr std::string_view kTarget = "qx_engine::stream";
constexpr std::uint64_t kPlayRate = 48000;  // the output ring's rate

using providers::ProviderEvent;

// Items of different provider sessions of one stream never meet: "3:abc".
std::string rewrite_item(const RunState& run, std::string_view item_id) {
    return fmt::format("{}:{}", run.generation, item_id);
}

// The provider's speaker label, unless the local labeller names the speakers.
std::optional<std::string> speaker_label(const StreamContext& ctx, std::optional<std::string> label) {
    if (ctx.speaker && ctx.speaker->labels_active && ctx.speaker->labels_active->load(std::memory_order_relaxed)) {
        return std::nullopt;
    }
    return label;
}

std::optional<std::string_view> view(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

std::uint64_t ms_since(const StreamContext& ctx, rt::Instant since) {
    const auto d = ctx.clock->now() - since;
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Notes an item that got text as open until its Final.
void note_open(RunState& run, const std::string& item_id) {
    if (std::find(run.open_items.begin(), run.open_items.end(), item_id) == run.open_items.end()) {
        run.open_items.push_back(item_id);
    }
}

void emit_segment(StreamContext& ctx, std::optional<Segment> segment) {
    if (segment) ctx.sink->emit(UiEvent::SegmentUpdate{std::move(*segment)});
}

struct Handler {
    RunState& run;
    StreamContext& ctx;

    std::optional<RunOutcome> operator()(ProviderEvent::Opened&) { return std::nullopt; }

    // Text from the service: the credential it was opened with works.
    void note_text(const std::string& text) {
        if (!text.empty()) ctx.meter->texts.fetch_add(1, std::memory_order_relaxed);
    }

    std::optional<RunOutcome> operator()(ProviderEvent::SourceText& ev) {
        note_text(ev.text);
        note_open(run, ev.item_id);
        const std::string id = rewrite_item(run, ev.item_id);
        const auto label = speaker_label(ctx, std::move(ev.speaker));
        const std::optional<Language> detected =
            ev.language == Language::Auto ? std::nullopt : std::optional<Language>(ev.language);
        auto segment = ctx.pieces->with([&](PieceStore& s) {
            return s.upsert_source(ctx.channel, id, std::move(ev.text), view(label), detected, ctx.target);
        });
        emit_segment(ctx, std::move(segment));
        return std::nullopt;
    }

    std::optional<RunOutcome> operator()(ProviderEvent::TargetText& ev) {
        note_text(ev.text);
        note_open(run, ev.item_id);
        const std::string id = rewrite_item(run, ev.item_id);
        const auto label = speaker_label(ctx, std::move(ev.speaker));
        if (run.utterance_start && !run.first_text_measured) {
            run.first_text_measured = true;
            ctx.meter->first_text_ms.store(ms_since(ctx, *run.utterance_start), std::memory_order_relaxed);
        }
        auto segment = ctx.pieces->with([&](PieceStore& s) {
            return s.upsert_target(ctx.channel, id, std::move(ev.text), view(label), ctx.target);
        });
        emit_segment(ctx, std::move(segment));
        return std::nullopt;
    }

    std::optional<RunOutcome> operator()(ProviderEvent::SpeechBoundary& ev) {
        std::string id = rewrite_item(run, ev.item_id);
        if (ctx.speaker) {
            ctx.speaker->send(SpeakerInput::Boundary{.end_ms = ev.end_ms, .item_id = std::move(id),
                                                     .start_ms = ev.start_ms});
        }
        return std::nullopt;
    }

    std::optional<RunOutcome> operator()(ProviderEvent::Final& ev) {
        std::erase(run.open_items, ev.item_id);
        const std::string id = rewrite_item(run, ev.item_id);
        Segment segment = ctx.pieces->with([&](PieceStore& s) { return s.finalize(ctx.channel, id, ctx.target); });
        if (ctx.polish && !unicode::trim(segment.target_text).empty()) {
            (void)ctx.polish->try_send(PolishJob{segment.id, ctx.channel});  // full or closed: dropped
        }
        ctx.sink->emit(UiEvent::SegmentUpdate{std::move(segment)});
        // The measurement closes once both latencies are in (or no speech is coming), so
        // that the next opening of the voice gate starts a new one.
        if (run.first_text_measured && (run.first_audio_measured || !run.caps.translated_speech)) {
            run.utterance_start.reset();
            run.first_text_measured = false;
            run.first_audio_measured = false;
        }
        return std::nullopt;
    }

    std::optional<RunOutcome> operator()(ProviderEvent::Audio& ev) {
        const std::uint64_t played = play_speech(ev);
        if (FlowProbe* probe = flow_probe()) {
            probe->downlink(static_cast<std::uint8_t>(ctx.channel), played, flow_now_ns());
        }
        return std::nullopt;
    }

    // Queues the translated speech of `ev` for playing; the frames queued.
    std::uint64_t play_speech(ProviderEvent::Audio& ev) {
        std::optional<std::string> id;
        if (ev.item_id) id = rewrite_item(run, *ev.item_id);
        if (run.utterance_start && !run.first_audio_measured) {
            run.first_audio_measured = true;
            ctx.meter->first_audio_ms.store(ms_since(ctx, *run.utterance_start), std::memory_order_relaxed);
        }
        if (!ctx.meter->play_output.load(std::memory_order_relaxed) ||
            !ctx.meter->output_ready.load(std::memory_order_relaxed)) {
            return 0;
        }
        const bool wanted =
            ctx.pieces->with([&](PieceStore& s) { return s.wants_translation(ctx.channel, view(id)); });
        if (!wanted) return 0;

        // What goes beyond the output ring's whole capacity could never be played: it is
        // cut off before decoding, and counted as unplayed.
        const std::uint64_t rate = run.caps.output_sample_rate;
        const std::uint64_t room = (ctx.output.capacity() * rate + kPlayRate - 1) / kPlayRate;  // input samples
        std::span<const std::uint8_t> pcm(ev.pcm);
        if (pcm.size() / 2 > room) {
            const std::uint64_t cut = pcm.size() / 2 - room;
            pcm = pcm.first(room * 2);
            count_unplayed(cut * kPlayRate / rate);
        }
        run.decoded.clear();
        audio::pcm16_to_f32(pcm, run.decoded);
        run.resampled_output.clear();
        if (!run.output_resampler.process(run.decoded, run.resampled_output) || run.resampled_output.empty()) {
            return 0;
        }
        ctx.meter->output_level_db.store(audio::rms_dbfs(run.resampled_output), std::memory_order_relaxed);
        // What does not fit into the output ring is dropped, and counted. Only speech
        // that was actually queued makes the piece "spoken".
        const std::size_t queued = ctx.output.push(run.resampled_output);
        if (queued < run.resampled_output.size()) count_unplayed(run.resampled_output.size() - queued);
        if (queued == 0) return 0;
        auto segment = ctx.pieces->with([&](PieceStore& s) { return s.mark_spoken(ctx.channel, view(id)); });
        emit_segment(ctx, std::move(segment));
        return queued;
    }

    // Translated speech that will not be played (samples at 48000 Hz). The first loss
    // in the session (its meter is the session's) is told at once; the session's end
    // tells the total.
    void count_unplayed(std::uint64_t lost) {
        if (lost == 0) return;
        const std::uint64_t before = ctx.meter->unplayed_samples.fetch_add(lost, std::memory_order_relaxed);
        if (before == 0) {
            log::warn(kTarget, "translated speech lost: the output queue is full",
                      {{"stream", channel_word(ctx.channel)}, {"unplayed_samples", before + lost}});
        }
    }

    std::optional<RunOutcome> operator()(ProviderEvent::Warning& ev) {
        log::warn(kTarget, "provider warning", {{"stream", channel_word(ctx.channel)}, {"message", ev.message}});
        return std::nullopt;
    }

    std::optional<RunOutcome> operator()(ProviderEvent::Error& ev) {
        if (is_reconnect_class(ev.error)) return RunOutcome(RunOutcome::Ended{std::move(ev.error)});
        return RunOutcome(RunOutcome::Failed{std::move(ev.error)});
    }

    std::optional<RunOutcome> operator()(ProviderEvent::Closed& ev) {
        log::info(kTarget, "provider closed session", {{"stream", channel_word(ctx.channel)}, {"reason", ev.reason}});
        return RunOutcome(RunOutcome::Ended{});
    }
};

}  // namespace

std::optional<RunOutcome> handle_provider_event(ProviderEvent event, RunState& run, StreamContext& ctx) {
    return std::visit(Handler{run, ctx}, event.value);
}

}  // namespace qx::engine

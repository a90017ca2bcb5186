/*
 * Turns the decoded server events of one session into provider events, grouping source text,
 * translation and speech by sentence item. handle() routes each event to an item through the ids
 * in current_source_ and current_target_, updates its text and emits what the consumer should see.
 * Source and translation advance independently: a translation attaches to the oldest source item
 * still without one, and an item becomes final when both sides have ended or its source proves
 * blank. Speech takes its item from speech_queue_, which is filled as translations start. Once
 * finish() has run, later calls to either method return nothing.
 */
#include "qx/providers/seed/seed_normalizer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "qx/log.hpp"
#include "qx/providers/qwen/language_code.hpp"
#include "qx/providers/seed/seed_session.hpp"
#include "qx/unicode.hpp"

namespace qx::providers::seed {

namespace {

constexpr std::string_view kTarget = "qx_providers::seed";
using Kind = ProviderError::Kind;

std::optional<std::string> speaker_of(const std::string& speaker) {
    if (speaker.empty()) return std::nullopt;
    return speaker;
}

// Assembles four bytes with the lowest first, so 00 00 80 3f gives 0x3f800000, the bits of 1.0f.
// There is no bounds check: callers must keep at + 4 within the buffer.
std::uint32_t word_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// A word that cannot be a float sample: beyond ±1.5, infinite or not a number.
bool implausible_sample(std::uint32_t word) {
    // All exponent bits set means infinity or NaN. NaN needs this test on the bits because the
    // comparison below is false for it.
    if ((word & 0x7f800000u) == 0x7f800000u) return true;
    return std::fabs(std::bit_cast<float>(word)) > 1.5f;
}

// Scales to a symmetric range: 0.5 becomes 16384, -1.0 becomes -32767 and 1.2 is clamped to 32767.
// Infinity and NaN become silence, since converting them to an integer has no defined result.
std::int16_t float_to_pcm(std::uint32_t word) {
    const float f = std::bit_cast<float>(word);
    if (!std::isfinite(f)) return 0;
    const double scaled = std::round(static_cast<double>(std::clamp(f, -1.0f, 1.0f)) * 32767.0);
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

}  // namespace

// Decides whether new_text revises old_text or continues it. "hello wor" then "hello world" shares
// 9 of 9 characters, so the new text replaces the old. "abcde" then "abxyz" shares only 2 of 5, so
// the two are joined.
std::string SeedNormalizer::merge_text(std::string_view old_text, std::string_view new_text) {
    if (old_text.empty()) return std::string(new_text);
    if (new_text.empty()) return std::string(old_text);
    // Whole characters in common from the start.
    std::size_t shared = 0;
    std::size_t a = 0;
    std::size_t b = 0;
    while (a < old_text.size() && b < new_text.size()) {
        const std::size_t a0 = a;
        const std::size_t b0 = b;
        (void)unicode::next_scalar(old_text, a);
        (void)unicode::next_scalar(new_text, b);
        if (old_text.substr(a0, a - a0) != new_text.substr(b0, b - b0)) break;
        ++shared;
    }
    // The half is measured against the old text alone, so a much longer revision still replaces
    // it: "ab" then "abcdef" shares 2, and 4 >= 2.
    if (shared >= 1 && 2 * shared >= unicode::count_scalars(old_text)) return std::string(new_text);
    return std::string(old_text) + std::string(new_text);
}

// Current items are remembered by id rather than by pointer, because trim_ring may drop an item; a
// stale id then gives null here and callers open a new item.
SeedNormalizer::Item* SeedNormalizer::find_item(const std::optional<std::string>& id) {
    if (!id) return nullptr;
    auto it = std::ranges::find(items_, *id, &Item::id);
    return it == items_.end() ? nullptr : &*it;
}

SeedNormalizer::Item& SeedNormalizer::new_item(const std::string& speaker) {
    ++counter_;
    Item& item = items_.emplace_back();
    item.id = fmt::format("seed-{}", counter_);
    item.speaker = speaker_of(speaker);
    return item;
}

// An update or end that arrives with no open source item starts one itself, so a missing
// SourceStart loses no text.
SeedNormalizer::Item& SeedNormalizer::current_source_item(const std::string& speaker) {
    if (Item* item = find_item(current_source_)) return *item;
    Item& item = new_item(speaker);
    item.has_source = true;
    current_source_ = item.id;
    return item;
}

SeedNormalizer::Item& SeedNormalizer::current_target_item(const std::string& speaker) {
    // Items stand in order of creation, so this finds the oldest untranslated one. If seed-1 and
    // seed-2 have both been heard, the first translation goes to seed-1 and the next to seed-2.
    auto it = std::ranges::find_if(items_, [](const Item& i) { return i.has_source && !i.target_started && !i.final; });
    Item* item = nullptr;
    if (it != items_.end()) {
        item = &*it;
    } else {
        // A sentence known only by its translation.
        item = &new_item(speaker);
        // No source event will come for this item. Without the flag, TranslationEnd would not
        // finalize it and it would stay open until finish().
        item->source_ended = true;
    }
    item->target_started = true;
    current_target_ = item->id;
    if (speech_mode_) {
        speech_queue_.push_back(item->id);
        // Bounds the queue when translations start without matching speech; the oldest waiting id
        // is given up first.
        if (speech_queue_.size() > kSpeechQueueLimit) speech_queue_.pop_front();
    }
    return *item;
}

// Keeps later updates on the item chosen at the start; with none current, it chooses one exactly
// as TranslationStart would.
SeedNormalizer::Item& SeedNormalizer::target_for_update(const std::string& speaker) {
    if (Item* item = find_item(current_target_)) return *item;
    return current_target_item(speaker);
}

void SeedNormalizer::source_text_event(Item& item, bool stable, Events& out) {
    // Empty text alone does not announce an item. The announced flag is shared by both sides, so
    // once either has been shown, an empty text on the other is still sent.
    if (item.final || (item.source_text.empty() && !item.announced)) return;
    item.announced = true;
    out.emplace_back(ProviderEvent::SourceText{
        .item_id = item.id,
        .text = item.source_text,
        .speaker = item.speaker,
        .language = item.language != Language::Auto ? item.language : source_,
        .stable = stable,
    });
}

void SeedNormalizer::target_text_event(Item& item, bool stable, Events& out) {
    if (item.final || (item.target_text.empty() && !item.announced)) return;
    item.announced = true;
    out.emplace_back(ProviderEvent::TargetText{
        .item_id = item.id,
        .text = item.target_text,
        .speaker = item.speaker,
        .stable = stable,
    });
}

void SeedNormalizer::finalize_item(Item& item, Events& out) {
    if (item.final) return;
    item.final = true;
    // The consumer has never been told of an unannounced item, so it closes silently.
    if (item.announced) out.emplace_back(ProviderEvent::Final{item.id});
}

void SeedNormalizer::trim_ring() {
    while (items_.size() > kRingLimit && items_.front().final) items_.pop_front();
}

// Collects payload bytes, settles the sample format if it is still open, and returns the whole
// samples as 16-bit PCM. A sample split across payloads waits in pending_speech_ for its remaining
// bytes.
std::optional<ProviderEvent> SeedNormalizer::push_speech_payload(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    pending_speech_.insert(pending_speech_.end(), bytes.begin(), bytes.end());

    if (format_ == SpeechFormat::undecided) {
        std::size_t nonzero = 0;
        std::size_t implausible = 0;
        for (std::size_t at = 0; at + 4 <= pending_speech_.size(); at += 4) {
            const std::uint32_t word = word_at(pending_speech_, at);
            // Zero words look the same in both formats, so silence gives no evidence.
            if (word == 0) continue;
            ++nonzero;
            if (implausible_sample(word)) ++implausible;
        }
        // At least one nonzero word in 20 must be implausible: 1 of 20 decides for 16-bit, 1 of 21
        // does not. Pairs of 16-bit samples often make absurd floats; two samples of -1 form
        // 0xffffffff, which is NaN.
        if (implausible > 0 && 20 * implausible >= std::max<std::size_t>(nonzero, 1)) {
            format_ = SpeechFormat::pcm16;
        } else if (nonzero >= 128) {
            // Fewer than 128 nonzero words without such evidence leave the format undecided, and
            // the next payload is counted afresh. Once set, the format is kept for later speech as
            // well.
            format_ = SpeechFormat::f32;
        }
    }

    std::vector<std::uint8_t> pcm;
    std::size_t used = 0;
    if (format_ == SpeechFormat::pcm16) {
        if (!format_warned_) {
            format_warned_ = true;
            log::warn(kTarget, "TTS payload is 16-bit PCM, not the documented f32", {{"provider", "seed"}});
        }
        // Rounds down to whole 16-bit samples: of 7 bytes, 6 are used and one waits.
        used = pending_speech_.size() & ~std::size_t{1};
        pcm.assign(pending_speech_.begin(), pending_speech_.begin() + static_cast<std::ptrdiff_t>(used));
    } else {
        // An undecided format is also read as float here, so audio is not held back. Of 10 bytes,
        // 8 are used and give 4 bytes of PCM.
        used = pending_speech_.size() & ~std::size_t{3};
        pcm.reserve(used / 2);
        for (std::size_t at = 0; at < used; at += 4) {
            const auto sample = static_cast<std::uint16_t>(float_to_pcm(word_at(pending_speech_, at)));
            pcm.push_back(static_cast<std::uint8_t>(sample & 0xff));
            pcm.push_back(static_cast<std::uint8_t>(sample >> 8));
        }
    }
    pending_speech_.erase(pending_speech_.begin(), pending_speech_.begin() + static_cast<std::ptrdiff_t>(used));
    if (pcm.empty()) return std::nullopt;
    return ProviderEvent::Audio{current_speech_, std::move(pcm)};
}

void SeedNormalizer::on_other(const TranslateResponse& r, Events& out) {
    const std::int32_t status = r.response_meta ? r.response_meta->status_code : 0;
    if (status == 0 || status == kStatusOk) {
        log::debug(kTarget, "ignoring server event", {{"provider", "seed"}, {"event", r.event}});
        return;
    }
    // The message can be read without a check, because a nonzero status is only possible when
    // response_meta is present.
    out.emplace_back(ProviderEvent::Warning{
        fmt::format("seed: event {} status {}: {}", r.event, status, r.response_meta->message)});
}

std::vector<ProviderEvent> SeedNormalizer::handle(const TranslateResponse& r) {
    Events out;
    if (finished_) return out;
    const auto add_audio = [&](std::optional<ProviderEvent> audio) {
        if (audio) out.push_back(std::move(*audio));
    };
    // 51 reports a failed session like 153; 250 needs nothing, like 150.
    constexpr std::int32_t kFailed = 51;
    constexpr std::int32_t kQuiet = 250;
    const Event event = r.event == kFailed  ? Event::SessionFailed
                        : r.event == kQuiet ? Event::SessionStarted
                                            : static_cast<Event>(r.event);
    switch (event) {
        case Event::SessionStarted:
            break;
        case Event::SessionCanceled:
            return finish(ProviderError{Kind::SessionEnded, "session canceled by the service"}, "session canceled");
        case Event::SessionComplete:
            return finish(std::nullopt, "session finished");
        case Event::SessionFailed: {
            const std::int32_t code = r.response_meta ? r.response_meta->status_code : 0;
            return finish(classify_seed_error(code, r.response_meta ? r.response_meta->message : std::string()),
                          "session failed");
        }
        case Event::UsageReport:
            if (r.response_meta && r.response_meta->billing) {
                for (const auto& item : r.response_meta->billing->items) {
                    log::debug(kTarget, "usage",
                               {{"provider", "seed"},
                                {"unit", item.unit},
                                {"quantity", log::Display{fmt::format("{}", item.quantity)}}});
                }
            }
            break;
        case Event::SpeechStart:
            // Speech carries no item id of its own, so it is paired by order with the translations
            // that started. With an empty queue its audio goes out without an item.
            current_speech_.reset();
            if (!speech_queue_.empty()) {
                current_speech_ = std::move(speech_queue_.front());
                speech_queue_.pop_front();
            }
            // A partial sample left from earlier speech would shift every sample that follows.
            pending_speech_.clear();
            add_audio(push_speech_payload(r.data));
            break;
        case Event::SpeechEnd:
            // The last payload must be converted before the reset below, or its audio would lose
            // its item id.
            add_audio(push_speech_payload(r.data));
            pending_speech_.clear();
            current_speech_.reset();
            break;
        case Event::SpeechAudio:
            add_audio(push_speech_payload(r.data));
            break;
        case Event::SourceStart: {
            Item& item = new_item(r.speaker_id);
            item.has_source = true;
            current_source_ = item.id;
            break;
        }
        case Event::SourceUpdate: {
            Item& item = current_source_item(r.speaker_id);
            item.source_text = merge_text(item.source_text, r.text);
            source_text_event(item, false, out);
            break;
        }
        case Event::SourceEnd: {
            Item& item = current_source_item(r.speaker_id);
            const Language detected =
                r.detected_language ? qwen::parse_language_code(*r.detected_language) : Language::Auto;
            // The text of an end event replaces what was merged; an empty one keeps the merged
            // text.
            if (!r.text.empty()) item.source_text = r.text;
            item.source_ended = true;
            item.language = detected != Language::Auto ? detected : source_;
            current_source_.reset();
            if (!unicode::trim(item.source_text).empty()) {
                source_text_event(item, true, out);
                // The translation can end before its source, so whichever side ends last finalizes
                // the item.
                if (item.target_ended) finalize_item(item, out);
            } else {
                // A blank source is closed at once, which also stops current_target_item from
                // giving it a later translation.
                finalize_item(item, out);
            }
            break;
        }
        case Event::TranslationStart:
            (void)current_target_item(r.speaker_id);
            break;
        case Event::TranslationUpdate: {
            Item& item = target_for_update(r.speaker_id);
            item.target_text = merge_text(item.target_text, r.text);
            target_text_event(item, false, out);
            break;
        }
        case Event::TranslationEnd: {
            Item& item = target_for_update(r.speaker_id);
            if (!r.text.empty()) item.target_text = r.text;
            item.target_ended = true;
            current_target_.reset();
            target_text_event(item, true, out);
            if (item.source_ended) finalize_item(item, out);
            break;
        }
        default:
            on_other(r, out);
            break;
    }
    // Trimming waits until here because the cases above hold references into items_.
    trim_ring();
    return out;
}

// Ends the session exactly once. The order is fixed: Final for each open announced item, then the
// error if there is one, then Closed as the last event.
std::vector<ProviderEvent> SeedNormalizer::finish(std::optional<ProviderError> error, std::string reason) {
    Events out;
    if (finished_) return out;
    finished_ = true;
    for (Item& item : items_) {
        if (!item.final && item.announced) {
            item.final = true;
            out.emplace_back(ProviderEvent::Final{item.id});
        }
    }
    if (error) out.emplace_back(ProviderEvent::Error{std::move(*error)});
    out.emplace_back(ProviderEvent::Closed{std::move(reason)});
    return out;
}

}  // namespace qx::providers::seed

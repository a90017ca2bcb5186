/*
 * Turns the Qwen server's event stream into ProviderEvent values grouped by utterance. normalize()
 * passes an event to one handler, which finds or makes an item, updates it, and emits text,
 * boundaries or Final from it. An item joins one source text with its translations and normally
 * ends when the transcription is settled and all translations are done; newer items or finish()
 * can end it sooner. input_index_ and output_index_ map service ids to item ids, because a
 * continuation item has an id of its own. Errors that end the session and its normal end both go
 * through finish(), after which nothing more is emitted.
 */
#include "qx/providers/qwen/qwen_normalizer.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <type_traits>

#include <fmt/format.h>

#include "qx/base64.hpp"
#include "qx/unicode.hpp"
#include "qx/providers/qwen/language_code.hpp"

namespace qx::providers::qwen {
namespace {

// Changes only A to Z, whatever the locale, so the bytes of a non-ASCII message in UTF-8 pass
// through unaltered.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool contains_any(std::string_view haystack, std::span<const std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return haystack.find(w) != std::string_view::npos; });
}

// Entries must be lower case: classify_qwen_error lowers the text first, and the search itself is
// exact. They match anywhere in the text, also inside a longer word.
constexpr std::array<std::string_view, 10> kAuthWords = {
    "invalidapikey", "invalid_api_key", "invalid api-key", "invalid api key", "unauthorized",
    "not authorized", "accessdenied", "access_denied", "invalid access token", "authentication",
};

// "throttl" is a stem, so that it matches both "Throttling" and "throttled".
constexpr std::array<std::string_view, 11> kRateWords = {
    "throttl", "ratequota", "limit_requests", "limit_burst", "rate limit", "too many requests",
    "quota", "arrearage", "concurrency", "overloaded", "resourceexhausted",
};

}  // namespace

// The head is the code, else the type, else "error"; message and param follow only when they hold
// text. Code "c1", message "bad" and param "lang" give "c1: bad (param lang)".
std::string describe_qwen_error(const ErrorInfo& error) {
    std::string out = error.code ? *error.code : error.type ? *error.type : std::string("error");
    if (error.message && !error.message->empty()) {
        out += ": ";
        out += *error.message;
    }
    if (error.param && !error.param->empty()) {
        out += fmt::format(" (param {})", *error.param);
    }
    return out;
}

// Auth words are tried before rate words, so code "Throttling" with message "Unauthorized" is
// Auth. on_error ends the session for both of these kinds, so a word added to either table makes
// more errors fatal.
ProviderError classify_qwen_error(const ErrorInfo& error) {
    const std::string haystack = ascii_lower(fmt::format("{} {} {}", error.code.value_or(""),
                                                         error.type.value_or(""), error.message.value_or("")));
    ProviderError::Kind kind = ProviderError::Kind::Protocol;
    if (contains_any(haystack, kAuthWords)) {
        kind = ProviderError::Kind::Auth;
    } else if (contains_any(haystack, kRateWords)) {
        kind = ProviderError::Kind::RateLimited;
    } else if (error.type == "invalid_request_error") {
        // The type is compared exactly, case included, and a missing type does not match.
        kind = ProviderError::Kind::Unsupported;
    }
    return ProviderError{kind, describe_qwen_error(error)};
}

// The empty separator is for languages written without spaces between words. Both results are
// literals, so the returned view never dangles.
std::string_view QwenNormalizer::separator_for(Language target) noexcept {
    switch (target) {
        case Language::Zh:
        case Language::Ja:
        case Language::Yue:
        case Language::Th:
            return "";
        default:
            return " ";
    }
}

QwenNormalizer::QwenNormalizer(Language target) : separator_(separator_for(target)) {}

std::vector<ProviderEvent> normalize_qwen_event(QwenNormalizer& normalizer, ServerEvent event) {
    return normalizer.normalize(std::move(event));
}

// ---------------------------------------------------------------------------
// Items and their events

QwenNormalizer::Item* QwenNormalizer::find(std::string_view id) {
    for (Item& item : items_) {
        if (item.id == id) {
            return &item;
        }
    }
    return nullptr;
}

// New items go to the back, which keeps items_ oldest first. The loops that end older items, and
// evict(), rely on that order.
QwenNormalizer::Item& QwenNormalizer::push(std::string id) {
    Item& item = items_.emplace_back();
    item.id = std::move(id);
    return item;
}

// The service may give an input item and an output item one id; they are one utterance
// then, so each lookup also finds the item the other kind of event made (one item per id,
// one Final per item). An input whose first event comes after that output's item ended
// (the service reused the id) opens a continuation item there, so that its speech
// boundaries, its text and its translations all go to the one new item.
QwenNormalizer::Item& QwenNormalizer::item_for_input(const std::string& id) {
    // The index is tried before the plain id because the two can differ: once "a" has continued as
    // "a#1", later events for input "a" must reach "a#1" and not the ended "a".
    if (auto it = input_index_.find(id); it != input_index_.end()) {
        if (Item* item = find(it->second)) {
            return *item;
        }
    }
    Item* item = find(id);
    if (item == nullptr) {
        item = &push(id);
    } else if (item->final) {
        item = &continuation(*item);
    }
    input_index_.insert_or_assign(id, item->id);
    return *item;
}

QwenNormalizer::Item& QwenNormalizer::item_for_output(const std::string& id) {
    if (auto it = output_index_.find(id); it != output_index_.end()) {
        if (Item* item = find(it->second)) {
            return *item;
        }
    }
    Item* item = find(id);
    if (item != nullptr && item->final) {
        item = &continuation(*item);
    }
    if (item == nullptr) {
        // An output never announced (or announced for an item that has left the ring):
        // an item of its own, with no transcription to wait for.
        item = &push(id);
        item->source_done = true;
    }
    // An item found through its input id may not know this output yet. An entry already there is
    // kept, with its text and its done flag.
    if (translation(*item, id) == nullptr) {
        item->translations.push_back(Translation{id, {}, false});
    }
    output_index_.insert_or_assign(id, item->id);
    return *item;
}

// The item a transcription event for input `id` goes to. An item made for an output
// awaited no transcription: one that comes waits for its completion now, in the same
// item while that has not ended, else (the service reused the id of an output that
// has ended) in a continuation item, which later events for the input reach too.
QwenNormalizer::Item& QwenNormalizer::item_for_transcript(const std::string& id) {
    Item* item = &item_for_input(id);
    if (!item->transcribed) {
        if (item->final) {
            item = &continuation(*item);
            input_index_.insert_or_assign(id, item->id);
        }
        // Reopened so that on_transcription_delta accepts text again and complete_check holds
        // Final back until the transcription completes or fails.
        item->source_done = false;
        item->transcribed = true;
    }
    return *item;
}

// A translation that comes after its utterance ended gets an item of its own.
QwenNormalizer::Item& QwenNormalizer::continuation(const Item& ended) {
    // The counter is shared by all items and only goes up, which keeps the ids apart: the first
    // continuation of "a" is "a#1", and one made next from that item is "a#1#2".
    ++continuation_counter_;
    // Copied before push() adds to items_, so that nothing is read through `ended` after the
    // container has grown.
    std::optional<std::string> speaker = ended.speaker;
    Item& item = push(fmt::format("{}#{}", ended.id, continuation_counter_));
    // No transcription is awaited here, so the end of the translation alone can close the item.
    item.source_done = true;
    item.speaker = std::move(speaker);
    return item;
}

QwenNormalizer::Translation* QwenNormalizer::translation(Item& item, std::string_view output_id) {
    for (Translation& t : item.translations) {
        if (t.output_id == output_id) {
            return &t;
        }
    }
    return nullptr;
}

// Also true for an item without translations, as all_of is on an empty range. Callers for which
// that matters test translations.empty() themselves.
bool QwenNormalizer::all_done(const Item& item) {
    return std::all_of(item.translations.begin(), item.translations.end(),
                       [](const Translation& t) { return t.done; });
}

void QwenNormalizer::source_text_event(Item& item, bool stable, Events& out) {
    // An empty text is held back until the item has shown something. After that it is sent,
    // because each event carries the whole text so far and an empty final transcript must replace
    // what was shown before.
    if (item.final || (item.source_text.empty() && !item.shown)) {
        return;
    }
    item.shown = true;
    out.emplace_back(ProviderEvent::SourceText{
        .item_id = item.id,
        .text = item.source_text,
        .speaker = item.speaker,
        .language = item.language,
        .stable = stable,
    });
}

void QwenNormalizer::target_text_event(Item& item, Events& out) {
    if (item.final) {
        return;
    }
    // Joins the trimmed translations in the order they were attached and skips blank ones, so no
    // doubled separator appears. " Hello " and "there" become "Hello there" with a space
    // separator, "Hellothere" with the empty one. The result is stable only when every output is
    // done, as an open one could still change it.
    std::string joined;
    bool first = true;
    for (const Translation& t : item.translations) {
        const std::string_view text = qx::unicode::trim(t.text);
        if (text.empty()) {
            continue;
        }
        if (!first) {
            joined += separator_;
        }
        joined += text;
        first = false;
    }
    if (joined.empty() && !item.shown) {
        return;
    }
    item.shown = true;
    out.emplace_back(ProviderEvent::TargetText{
        .item_id = item.id,
        .text = std::move(joined),
        .speaker = item.speaker,
        .stable = all_done(item),
    });
}

void QwenNormalizer::final_event(Item& item, Events& out) {
    if (item.final) {
        return;
    }
    // Set even when no event is sent: evict() drops only final items, and the text events check
    // this flag to stay quiet after the end.
    item.final = true;
    // An item that never showed text ends silently.
    if (item.shown) {
        out.emplace_back(ProviderEvent::Final{item.id});
    }
}

void QwenNormalizer::complete_check(Item& item, Events& out) {
    // The test for empty is needed because all_done() holds without translations; an utterance
    // would otherwise end as soon as it was transcribed, before its translation is attached.
    if (item.source_done && !item.translations.empty() && all_done(item)) {
        final_event(item, out);
    }
}

// ---------------------------------------------------------------------------
// Server events

std::vector<ProviderEvent> QwenNormalizer::normalize(ServerEvent event) {
    if (closed_) {
        return {};
    }
    Events out;
    using E = ServerEvent;
    // The event is owned by this call, so handlers that take a non-const reference may move
    // strings out of it.
    std::visit(
        [&](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, E::SessionFinished>) {
                out = finish(std::nullopt, "session finished");
            } else if constexpr (std::is_same_v<T, E::Error>) {
                on_error(e.error, out);
            } else if constexpr (std::is_same_v<T, E::SpeechStarted>) {
                on_speech_started(e, out);
            } else if constexpr (std::is_same_v<T, E::SpeechStopped>) {
                on_speech_stopped(e, out);
            } else if constexpr (std::is_same_v<T, E::TranscriptionDelta>) {
                on_transcription_delta(e, out);
            } else if constexpr (std::is_same_v<T, E::TranscriptionCompleted>) {
                on_transcription_completed(e, out);
            } else if constexpr (std::is_same_v<T, E::TranscriptionFailed>) {
                on_transcription_failed(e, out);
            } else if constexpr (std::is_same_v<T, E::ItemCreated>) {
                on_item_created(e, out);
            } else if constexpr (std::is_same_v<T, E::TranslationDelta>) {
                on_translation_delta(e, out);
            } else if constexpr (std::is_same_v<T, E::TextDone>) {
                on_translation_done(e.item_id, std::move(e.text), out);
            } else if constexpr (std::is_same_v<T, E::AudioTranscriptDone>) {
                on_translation_done(e.item_id, std::move(e.transcript), out);
            } else if constexpr (std::is_same_v<T, E::ResponseDone>) {
                on_response_done(e, out);
            } else if constexpr (std::is_same_v<T, E::AudioDelta>) {
                on_audio_delta(e, out);
            }
            // SessionCreated, SessionUpdated and Other change nothing.
        },
        event.value);
    // Runs after the handler has returned, since handlers hold references into items_ that
    // eviction could invalidate.
    evict();
    return out;
}

void QwenNormalizer::on_error(const ErrorInfo& error, Events& out) {
    ProviderError classified = classify_qwen_error(error);
    if (classified.kind == ProviderError::Kind::Auth || classified.kind == ProviderError::Kind::RateLimited) {
        // Replacing `out` loses nothing, as this handler has added no events yet. Errors of other
        // kinds only warn, and the stream goes on.
        out = finish(std::move(classified), "session failed");
        return;
    }
    out.emplace_back(ProviderEvent::Warning{fmt::format("qwen: {}", classified.message)});
}

void QwenNormalizer::on_speech_started(ServerEvent::SpeechStarted& e, Events& out) {
    if (!e.item_id) {
        return;
    }
    Item& item = item_for_input(*e.item_id);
    // A number or a non-empty string counts as a speaker; with anything else the speaker known
    // before stays.
    if (e.speaker_id) {
        const SpeakerIdValue& speaker = *e.speaker_id;
        if (speaker.kind == SpeakerIdValue::Kind::Number ||
            (speaker.kind == SpeakerIdValue::Kind::String && !speaker.text.empty())) {
            item.speaker = std::move(e.speaker_id->text);
        }
    }
    // Assigned even when the event has no start time, so that on_speech_stopped cannot pair a new
    // end with the start of earlier speech.
    item.start = e.audio_start_ms;
    if (item.start) {
        out.emplace_back(ProviderEvent::SpeechBoundary{.item_id = item.id, .start_ms = *item.start});
    }
}

void QwenNormalizer::on_speech_stopped(const ServerEvent::SpeechStopped& e, Events& out) {
    if (!e.item_id || !e.audio_end_ms) {
        return;
    }
    Item& item = item_for_input(*e.item_id);
    // A boundary needs a start, so a stop without a known one emits nothing.
    if (item.start) {
        out.emplace_back(
            ProviderEvent::SpeechBoundary{.item_id = item.id, .start_ms = *item.start, .end_ms = *e.audio_end_ms});
    }
}

void QwenNormalizer::on_transcription_delta(const ServerEvent::TranscriptionDelta& e, Events& out) {
    Item& item = item_for_transcript(e.item_id);
    // A late delta would be appended to a transcript that is already complete.
    if (item.source_done) {
        return;
    }
    item.source_text += e.delta;
    source_text_event(item, false, out);
}

void QwenNormalizer::on_transcription_completed(ServerEvent::TranscriptionCompleted& e, Events& out) {
    Item& item = item_for_transcript(e.item_id);
    // The full transcript replaces the joined deltas: "Hel" and "lo" followed by "Hello." leave
    // "Hello.".
    item.source_text = std::move(e.transcript);
    item.source_done = true;
    item.language = e.language ? parse_language_code(*e.language) : Language::Auto;
    // The text must go out before complete_check(), which may end the item; an ended item emits no
    // more text.
    source_text_event(item, true, out);
    complete_check(item, out);
    // Older utterances whose translations are all done but whose transcription never
    // completed end here.
    for (Item& older : items_) {
        // Items behind this one are newer, and their transcription may still come.
        if (&older == &item) {
            break;
        }
        if (!older.final && !older.source_done && !older.translations.empty() && all_done(older)) {
            final_event(older, out);
        }
    }
}

void QwenNormalizer::on_transcription_failed(const ServerEvent::TranscriptionFailed& e, Events& out) {
    Item& item = item_for_input(e.item_id);
    item.source_done = true;
    // Keeps a later transcription event for this input from reopening the item in
    // item_for_transcript(). Text gathered from deltas before the failure is sent below as stable.
    item.transcribed = true;
    out.emplace_back(ProviderEvent::Warning{
        fmt::format("qwen: transcription failed ({})", e.error ? describe_qwen_error(*e.error) : "unknown")});
    source_text_event(item, true, out);
    complete_check(item, out);
}

void QwenNormalizer::on_item_created(const ServerEvent::ItemCreated& e, Events& out) {
    if (e.item.role != "assistant") {
        return;
    }
    const std::string& output_id = e.item.id;
    Item* attach = nullptr;
    Item* boundary = nullptr;  // older items are those before this one
    if (!e.previous_item_id) {
        attach = &item_for_output(output_id);
        boundary = attach;
    } else {
        Item& input = item_for_input(*e.previous_item_id);
        // The continuation is pushed while `input` and `boundary` still point into items_, so the
        // container must leave existing elements in place when it grows at the back.
        boundary = &input;
        // An utterance that already ended gives its late translation an item of its own.
        attach = input.final ? &continuation(input) : &input;
        if (translation(*attach, output_id) == nullptr) {
            attach->translations.push_back(Translation{output_id, {}, false});
        }
        output_index_.insert_or_assign(output_id, attach->id);
    }

    // Older utterances that will get no translation end now.
    for (Item& older : items_) {
        if (&older == boundary) {
            break;
        }
        // With "a" and "b" both transcribed, the announcement of a translation for "b" ends "a" if
        // it has none. An item still waiting for its transcription is spared.
        if (!older.final && older.source_done && older.translations.empty()) {
            final_event(older, out);
        }
    }
}

void QwenNormalizer::on_translation_delta(const ServerEvent::TranslationDelta& e, Events& out) {
    Item& item = item_for_output(e.item_id);
    Translation* t = translation(item, e.item_id);
    if (t == nullptr || t->done) {
        return;
    }
    t->text += e.delta;
    target_text_event(item, out);
}

void QwenNormalizer::on_translation_done(const std::string& output_id, std::optional<std::string> text,
                                         Events& out) {
    Item* item = nullptr;
    if (auto it = output_index_.find(output_id); it != output_index_.end()) {
        item = find(it->second);
    }
    if (item == nullptr) {
        // An output that is unknown and closes without text has nothing to show, so no item is
        // made for it.
        if (!text) {
            return;
        }
        item = &item_for_output(output_id);
    }
    Translation* t = translation(*item, output_id);
    // TextDone, AudioTranscriptDone and ResponseDone can each close the same output. The first one
    // counts and the others stop here, which prevents a second stable text.
    if (t == nullptr || t->done) {
        return;
    }
    // Without a text, the deltas gathered so far stand as the translation.
    if (text) {
        t->text = std::move(*text);
    }
    t->done = true;
    target_text_event(*item, out);
    if (item->source_done && all_done(*item)) {
        final_event(*item, out);
    }
}

void QwenNormalizer::on_response_done(const ServerEvent::ResponseDone& e, Events& out) {
    // Any other status only adds a warning. The outputs are still closed below, since an item left
    // open would hold back its Final and block evict().
    if (e.response.status && *e.response.status != "completed") {
        out.emplace_back(
            ProviderEvent::Warning{fmt::format("qwen: translation response ended with status {}", *e.response.status)});
    }
    for (const OutputItem& output : e.response.output) {
        if (output.id) {
            on_translation_done(*output.id, std::nullopt, out);
        }
    }
}

void QwenNormalizer::on_audio_delta(const ServerEvent::AudioDelta& e, Events& out) {
    auto pcm = qx::base64::decode(e.delta);
    if (!pcm) {
        out.emplace_back(ProviderEvent::Warning{"qwen: undecodable audio delta"});
        return;
    }
    std::optional<std::string> item_id;
    // Only looks the output up and never makes an item: audio of an unknown output goes out
    // without an item id. Audio that comes after the item's Final is still passed on.
    if (e.item_id) {
        if (auto it = output_index_.find(*e.item_id); it != output_index_.end()) {
            item_id = it->second;
        }
    }
    out.emplace_back(ProviderEvent::Audio{.item_id = std::move(item_id), .pcm = std::move(*pcm)});
}

void QwenNormalizer::evict() {
    // Stops at the first item that has not ended, so items_ can grow past kRingSize behind a
    // long-open utterance.
    while (items_.size() > kRingSize && items_.front().final) {
        // `id` refers into the front item, so both indexes must be cleaned before pop_front()
        // destroys it.
        const std::string& id = items_.front().id;
        std::erase_if(input_index_, [&](const auto& entry) { return entry.second == id; });
        std::erase_if(output_index_, [&](const auto& entry) { return entry.second == id; });
        items_.pop_front();
    }
}

// ---------------------------------------------------------------------------
// End of the stream

std::vector<ProviderEvent> QwenNormalizer::finish(std::optional<ProviderError> error, std::string reason) {
    if (closed_) {
        return {};
    }
    // Makes a second call return nothing, so Closed is emitted once. The order below is fixed: the
    // Finals of open items, then the error if there is one, then Closed as the last event.
    closed_ = true;
    Events out;
    for (Item& item : items_) {
        final_event(item, out);
    }
    if (error) {
        out.emplace_back(ProviderEvent::Error{std::move(*error)});
    }
    out.emplace_back(ProviderEvent::Closed{std::move(reason)});
    return out;
}

}  // namespace qx::providers::qwen

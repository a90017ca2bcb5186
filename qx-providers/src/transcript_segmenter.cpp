/*
 * Cuts two streams of transcript text, source and target, into sentences and gives matching
 * sentences of the two the same item id. segment_transcript adds a fragment to its kind's pending
 * text, find_sentence_end looks for cuts, close_sentence numbers what was cut, and finalize_ready
 * reports an item as final once both kinds have moved past its number. Text without a clear end is
 * closed by time: the caller asks next_deadline and then calls take_due. No clock is read here, so
 * all timing comes from the `now` arguments. finish settles everything that is still open.
 */
#include "qx/providers/transcript_segmenter.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "qx/unicode.hpp"

namespace qx::providers {
namespace {

using unicode::next_scalar;
using unicode::trim;

// Terminators that end a sentence only when white space follows.
bool is_weak_terminator(char32_t c) {
    return c == U'!' || c == U'.' || c == U'?' || c == U'\u061F' || c == U'\u0964';
}

// Terminators that end a sentence whatever follows (CJK punctuation has no space after it).
bool is_strong_terminator(char32_t c) {
    return c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F' || c == U'\uFF61';
}

bool is_terminator(char32_t c) { return is_weak_terminator(c) || is_strong_terminator(c); }

// Closing quotation marks and brackets that belong to the sentence before them.
bool is_closer(char32_t c) {
    switch (c) {
        case U'"':
        case U'\'':
        case U')':
        case U']':
        case U'\u00BB':
        case U'\u2019':
        case U'\u201D':
        case U'\u203A':
        case U'\u300D':
        case U'\u300F':
        case U'\u3011':
        case U'\uFF09': return true;
        default: return false;
    }
}

// What is stripped from the start of a word before the abbreviation check.
bool is_word_trim(char32_t c) { return is_closer(c) || c == U'(' || c == U'\u201C'; }

// Compared with the lower-cased word before a full stop.
constexpr std::array<std::string_view, 24> kAbbreviations = {
    "mr", "ms", "dr", "sr", "jr", "st", "vs", "co", "no", "hr", "fr", "mrs",
    "etc", "inc", "ltd", "e.g", "i.e", "u.s", "a.m", "p.m", "sra", "dra", "prof", "srta",
};

}  // namespace

TranscriptSegmenter::TranscriptSegmenter(std::string id_prefix) : id_prefix_(std::move(id_prefix)) {}

// Both kinds build their ids here, so equal numbers give the same item.
std::string TranscriptSegmenter::item_id(std::uint64_t number) const { return fmt::format("{}-{}", id_prefix_, number); }

std::optional<std::string> TranscriptSegmenter::target_item_in_progress() const {
    // The id is the one the pending text will get when it closes; white space alone doesn't count
    // as text.
    if (trim(target_.text).empty()) return std::nullopt;
    return item_id(target_.next_number);
}

// Emits nothing: it shortens the text delay of both kinds until finish or the idle step of
// take_due clears it.
void TranscriptSegmenter::mark_utterance_ended() { utterance_ended_ = true; }

void TranscriptSegmenter::set_source_language(Language language) { source_language_ = language; }

// ---------------------------------------------------------------------------------------
// Cutting rules

bool TranscriptSegmenter::is_abbreviation(std::string_view text_before_stop) {
    // The last white-space-separated word.
    const std::string_view text = unicode::trim_end(text_before_stop);
    std::size_t word_start = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (unicode::is_white_space(next_scalar(text, i))) word_start = i;
    }
    std::string_view word = text.substr(word_start);

    // Without opening brackets and quotes: "(e.g" is "e.g".
    while (!word.empty()) {
        std::size_t next = 0;
        if (!is_word_trim(next_scalar(word, next))) break;
        word.remove_prefix(next);
    }
    if (word.empty()) return false;

    // An initial, as in "J. Smith".
    std::size_t first_end = 0;
    const char32_t first = next_scalar(word, first_end);
    // A single capital letter is enough, so "Plan B. Then" isn't cut after the B.
    if (first_end == word.size() && unicode::is_alphabetic(first) && unicode::is_uppercase(first)) return true;

    // The list holds no final stop, because the caller cuts the text before it: "e.g." arrives as
    // "e.g".
    const std::string lower = unicode::to_lower(word);
    return std::find(kAbbreviations.begin(), kAbbreviations.end(), lower) != kAbbreviations.end();
}

// Gives the byte offset just after the first certain sentence end, or nothing while more text is
// needed. "Hi there. How" gives 9; "Hi there." gives nothing yet.
std::optional<std::size_t> TranscriptSegmenter::find_sentence_end(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t c = next_scalar(text, i);
        if (!is_terminator(c)) continue;

        // The run: the terminator and every terminator or closer right after it.
        bool strong = is_strong_terminator(c);
        // Only a lone full stop can belong to an abbreviation; "..." or ".)" can't.
        bool single_stop = c == U'.';
        std::size_t cut = i;
        while (cut < text.size()) {
            std::size_t after = cut;
            const char32_t d = next_scalar(text, after);
            if (!is_terminator(d) && !is_closer(d)) break;
            strong = strong || is_strong_terminator(d);
            single_stop = false;
            cut = after;
        }

        if (!strong) {
            // What follows a weak run decides, so wait until it is known.
            if (cut == text.size()) return std::nullopt;
            std::size_t after = cut;
            if (!unicode::is_white_space(next_scalar(text, after))) {
                i = cut;  // "3.5", "U.S": not an end
                continue;
            }
            if (single_stop && is_abbreviation(text.substr(0, start))) {
                i = cut;
                continue;
            }
        }

        // Cut only once the next sentence has begun.
        if (trim(text.substr(cut)).empty()) return std::nullopt;
        return cut;
    }
    return std::nullopt;
}

// Looks at the end alone and knows no abbreviations, so "Dr." counts as ended. That affects how
// soon text closes, in text_deadline and close_target_turn, not where segment_transcript cuts.
bool TranscriptSegmenter::ends_sentence(std::string_view text) {
    // The last character that is not a closer, after trailing white space is gone.
    const std::string_view trimmed = unicode::trim_end(text);
    std::optional<char32_t> last;
    for (std::size_t i = 0; i < trimmed.size();) {
        const char32_t c = next_scalar(trimmed, i);
        if (!is_closer(c)) last = c;
    }
    // `last` is the final character of the text once its trailing closers are removed.
    return last.has_value() && is_terminator(*last);
}

// ---------------------------------------------------------------------------------------
// Sentences and items

ProviderEvent TranscriptSegmenter::piece(TranscriptKind kind, std::uint64_t number, std::string text,
                                         bool stable) const {
    if (kind == TranscriptKind::Source) {
        return ProviderEvent::SourceText{
            .item_id = item_id(number), .text = std::move(text), .language = source_language_, .stable = stable};
    }
    return ProviderEvent::TargetText{.item_id = item_id(number), .text = std::move(text), .stable = stable};
}

void TranscriptSegmenter::close_sentence(TranscriptKind kind, std::string_view sentence, Instant now,
                                         std::vector<ProviderEvent>& events) {
    KindState& st = state(kind);
    // Cleared even for an empty sentence, which takes no number and emits nothing.
    st.turn_complete = false;
    if (sentence.empty()) return;
    const std::uint64_t n = st.next_number++;
    st.waiting.push_back(Waiting{n, now});
    open_items_.insert(n);
    events.push_back(piece(kind, n, std::string(sentence), true));
}

void TranscriptSegmenter::finalize_ready(std::vector<ProviderEvent>& events) {
    // A number is final when both kinds are past it. With source at 5 and target at 3 the cut is
    // 3: items below 3 become final, while source sentences 3 and 4 stay open and go on waiting.
    const std::uint64_t cut = std::min(source_.next_number, target_.next_number);
    const auto end = open_items_.lower_bound(cut);
    for (auto it = open_items_.begin(); it != end; ++it) events.push_back(ProviderEvent::Final{item_id(*it)});
    open_items_.erase(open_items_.begin(), end);

    // A closed sentence stops waiting once the other kind has passed its number.
    std::erase_if(source_.waiting, [&](const Waiting& w) { return w.number < target_.next_number; });
    std::erase_if(target_.waiting, [&](const Waiting& w) { return w.number < source_.next_number; });
}

std::vector<ProviderEvent> TranscriptSegmenter::segment_transcript(TranscriptKind kind, std::string_view fragment,
                                                                   Instant now) {
    std::vector<ProviderEvent> events;
    // An empty fragment doesn't count as activity and postpones no deadline.
    if (fragment.empty()) return events;

    KindState& st = state(kind);
    last_activity_at_ = now;
    st.text.append(fragment);
    st.last_text_at = now;

    while (const auto cut = find_sentence_end(st.text)) {
        // A copy, because the erase below would spoil a view into st.text.
        const std::string sentence = st.text.substr(0, *cut);
        st.text.erase(0, *cut);  // the white space after the cut stays pending
        close_sentence(kind, trim(sentence), now, events);
    }
    finalize_ready(events);

    const std::string_view pending = trim(st.text);
    // Sent again in full for each fragment, under the number the sentence will keep when it
    // closes.
    if (!pending.empty()) {
        open_items_.insert(st.next_number);
        events.push_back(piece(kind, st.next_number, std::string(pending), false));
    }
    return events;
}

std::vector<ProviderEvent> TranscriptSegmenter::close_target_turn(Instant now) {
    std::vector<ProviderEvent> events;
    if (trim(target_.text).empty()) return events;
    // A turn that ends in a terminator closes at once. Otherwise the flag only shortens the delay,
    // and another fragment restarts it.
    if (ends_sentence(target_.text)) {
        const std::string text = std::exchange(target_.text, std::string());
        close_sentence(TranscriptKind::Target, trim(text), now, events);
        finalize_ready(events);
        return events;
    }
    target_.turn_complete = true;  // closes after the short delay
    return events;
}

// ---------------------------------------------------------------------------------------
// Timed steps

std::optional<TranscriptSegmenter::Instant> TranscriptSegmenter::text_deadline(TranscriptKind kind) const {
    const KindState& st = state(kind);
    if (trim(st.text).empty() || !st.last_text_at) return std::nullopt;
    // Any one of these picks the short delay. It runs from the last fragment, so each new one
    // pushes the deadline back.
    const bool soon = st.turn_complete || utterance_ended_ || ends_sentence(st.text);
    return *st.last_text_at + (soon ? kShortDelay : kLongDelay);
}

// When `kind` stops waiting to produce partners for sentences only the other kind has. If source
// has closed 3 and target's next number is 3 with no text pending, the wait runs kLongDelay from
// the closing of 3, or from target's last text if that is later.
std::optional<TranscriptSegmenter::Instant> TranscriptSegmenter::pairing_deadline(TranscriptKind kind) const {
    const KindState& st = state(kind);
    if (!trim(st.text).empty()) return std::nullopt;  // still producing its sentence
    const auto& waiting = other(kind).waiting;
    // Sentences are appended in rising order, so the first match is the one that has waited
    // longest.
    const auto partner_missing =
        std::find_if(waiting.begin(), waiting.end(), [&](const Waiting& w) { return w.number >= st.next_number; });
    if (partner_missing == waiting.end()) return std::nullopt;
    Instant deadline = partner_missing->completed_at + kLongDelay;
    if (st.last_text_at && *st.last_text_at + kLongDelay > deadline) deadline = *st.last_text_at + kLongDelay;
    return deadline;
}

bool TranscriptSegmenter::idle_condition() const {
    if (!trim(source_.text).empty() || !trim(target_.text).empty()) return false;
    // Something must be left to settle: uneven numbers, open items or the utterance flag. A
    // take_due that runs the idle step ends with all three cleared, so this deadline doesn't come
    // straight back.
    return source_.next_number != target_.next_number || !open_items_.empty() || utterance_ended_;
}

std::optional<TranscriptSegmenter::Instant> TranscriptSegmenter::idle_deadline() const {
    if (!idle_condition() || !last_activity_at_) return std::nullopt;
    return *last_activity_at_ + kIdleDelay;
}

// The answer moves with each fragment and flag, so it must be asked for again after every call;
// nothing is returned when no delay is running.
std::optional<TranscriptSegmenter::Instant> TranscriptSegmenter::next_deadline() const {
    std::optional<Instant> earliest;
    for (const auto& d : {text_deadline(TranscriptKind::Source), text_deadline(TranscriptKind::Target),
                          pairing_deadline(TranscriptKind::Source), pairing_deadline(TranscriptKind::Target),
                          idle_deadline()}) {
        if (d && (!earliest || *d < *earliest)) earliest = d;
    }
    return earliest;
}

std::vector<ProviderEvent> TranscriptSegmenter::take_due(Instant now) {
    std::vector<ProviderEvent> events;
    constexpr std::array kKinds = {TranscriptKind::Source, TranscriptKind::Target};

    // Pending text whose delay ran out becomes a sentence, terminated or not.
    for (const auto kind : kKinds) {
        // This comes first because the pairing and idle steps apply only to a kind without pending
        // text.
        const auto deadline = text_deadline(kind);
        if (deadline && *deadline <= now) {
            const std::string text = std::exchange(state(kind).text, std::string());
            close_sentence(kind, trim(text), now, events);
        }
    }

    // A kind that never produced the partners of the other kind's sentences gives them up
    // and numbers its next sentence after them.
    for (const auto kind : kKinds) {
        const auto deadline = pairing_deadline(kind);
        if (!deadline || *deadline > now) continue;
        KindState& st = state(kind);
        std::optional<std::uint64_t> given_up;
        for (const Waiting& w : other(kind).waiting) {
            // Gives up only those whose own wait has run out. With target at 2 and source
            // sentences 2 (overdue) and 3 (recent) waiting, given_up is 2 and target goes on at 3,
            // still able to pair with 3.
            if (w.number >= st.next_number && w.completed_at + kLongDelay <= now) {
                given_up = std::max(given_up.value_or(0), w.number);
            }
        }
        if (given_up) st.next_number = *given_up + 1;
    }

    // After a long silence everything outstanding is settled; numbering goes on from the
    // larger number.
    if (const auto deadline = idle_deadline(); deadline && *deadline <= now) {
        // The larger number avoids reusing an id: 5 and 3 both become 5, and finalize_ready then
        // reports 3 and 4 as final though they have no partner.
        const std::uint64_t common = std::max(source_.next_number, target_.next_number);
        for (KindState* st : {&source_, &target_}) {
            st->next_number = common;
            st->text.clear();
            st->turn_complete = false;
            st->waiting.clear();
        }
        utterance_ended_ = false;
    }

    finalize_ready(events);
    return events;
}

std::vector<ProviderEvent> TranscriptSegmenter::finish(Instant now) {
    std::vector<ProviderEvent> events;
    for (const auto kind : {TranscriptKind::Source, TranscriptKind::Target}) {
        const std::string text = std::exchange(state(kind).text, std::string());
        // Closes the rest without waiting for a delay or a terminator; empty text takes no number.
        close_sentence(kind, trim(text), now, events);
    }
    // The same settling as in the idle step, so open items get their final event below and a later
    // fragment would start both kinds at one number.
    const std::uint64_t common = std::max(source_.next_number, target_.next_number);
    for (KindState* st : {&source_, &target_}) {
        st->next_number = common;
        st->turn_complete = false;
        st->waiting.clear();
    }
    utterance_ended_ = false;
    finalize_ready(events);
    return events;
}

}  // namespace qx::providers

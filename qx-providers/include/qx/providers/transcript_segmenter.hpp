#pragma once

// Cuts the two streamed transcripts of a provider session (what was said, and its
// translation) into numbered sentences. Sentence n of both transcripts gets the item id
// "{prefix}-{n}", so the engine joins them into one subtitle line.
//
//   TranscriptSegmenter seg("openai-5c0d9e21");
//   seg.segment_transcript(TranscriptKind::Target, "Hello world.", t0);
//   //   TargetText{unstable, "openai-5c0d9e21-0", "Hello world."}
//   seg.segment_transcript(TranscriptKind::Target, " How are", t1);
//   //   TargetText{stable, "...-0", "Hello world."}, TargetText{unstable, "...-1", "How are"}
//   if (auto at = seg.next_deadline()) { /* at *at: */ seg.take_due(*at); }
//
// It keeps no clock: every call is given the current monotonic instant, and the owner
// runs the timer that next_deadline() asks for. One owner, no locking.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qx/clock.hpp"
#include "qx/model/language.hpp"
#include "qx/providers/provider_event.hpp"

namespace qx::providers {

// The two transcripts: the recognised speech and its translation.
enum class TranscriptKind : std::uint8_t {
    Source = 0,  // reported as SourceText
    Target = 1,  // reported as TargetText
};

class TranscriptSegmenter {
public:
    using Instant = Clock::Instant;
    using Duration = std::chrono::milliseconds;

    // Pending text that ends a sentence, or whose turn or utterance has ended, is closed
    // this long after its last fragment.
    static constexpr Duration kShortDelay{900};
    // Any other pending text is closed this long after its last fragment; also how long
    // a closed sentence waits for its partner in the other transcript.
    static constexpr Duration kLongDelay{2500};
    // After this long without any fragment, everything outstanding is finalized.
    static constexpr Duration kIdleDelay{3000};

    explicit TranscriptSegmenter(std::string id_prefix);

    // Adds one fragment: the sentences it completes (stable pieces), the items that
    // became final, then the still growing rest (an unstable piece), in that order.
    [[nodiscard]] std::vector<ProviderEvent> segment_transcript(TranscriptKind kind, std::string_view fragment,
                                                                Instant now);

    // The service reports that the translation's turn is complete: pending target text
    // that ends a sentence is closed now; any other is closed after the short delay.
    [[nodiscard]] std::vector<ProviderEvent> close_target_turn(Instant now);

    // The speaker's utterance has ended: pending text closes after the short delay.
    void mark_utterance_ended();

    // The language written into every later SourceText (Auto: none known).
    void set_source_language(Language language);

    // The earliest instant at which take_due() has work; none when nothing is due.
    [[nodiscard]] std::optional<Instant> next_deadline() const;

    // Does every timed step due at `now`: closes pending text whose delay ran out, gives
    // up waiting for missing partners, and finalizes everything after the idle delay.
    [[nodiscard]] std::vector<ProviderEvent> take_due(Instant now);

    // The end of the session: closes both pending texts and finalizes every open item.
    [[nodiscard]] std::vector<ProviderEvent> finish(Instant now);

    // "{prefix}-{n}".
    [[nodiscard]] std::string item_id(std::uint64_t number) const;
    [[nodiscard]] const std::string& id_prefix() const noexcept { return id_prefix_; }

    // The item id of the translated sentence still being written (the target's next
    // number) while pending target text exists; translated speech is attributed to it.
    [[nodiscard]] std::optional<std::string> target_item_in_progress() const;

    // Whether the text, without trailing white space and closing quotes or brackets, ends
    // with a sentence terminator.
    [[nodiscard]] static bool ends_sentence(std::string_view text);

    // The byte offset just after the first sentence end of the text that is followed by
    // more (non-space) text; none when there is no such end yet.
    [[nodiscard]] static std::optional<std::size_t> find_sentence_end(std::string_view text);

    // Whether the word that ends `text_before_stop` makes the full stop after it part of
    // an abbreviation ("Dr", "e.g", an initial such as "J") rather than a sentence end.
    [[nodiscard]] static bool is_abbreviation(std::string_view text_before_stop);

private:
    struct Waiting {
        std::uint64_t number;
        Instant completed_at;
    };

    struct KindState {
        std::string text;             // fragments since the last cut
        std::deque<Waiting> waiting;  // closed sentences whose partner is missing, oldest first
        std::optional<Instant> last_text_at;
        std::uint64_t next_number = 0;
        bool turn_complete = false;
    };

    KindState& state(TranscriptKind kind) { return kind == TranscriptKind::Source ? source_ : target_; }
    const KindState& state(TranscriptKind kind) const { return kind == TranscriptKind::Source ? source_ : target_; }
    const KindState& other(TranscriptKind kind) const { return kind == TranscriptKind::Source ? target_ : source_; }

    ProviderEvent piece(TranscriptKind kind, std::uint64_t number, std::string text, bool stable) const;
    void close_sentence(TranscriptKind kind, std::string_view sentence, Instant now, std::vector<ProviderEvent>& events);
    void finalize_ready(std::vector<ProviderEvent>& events);
    [[nodiscard]] std::optional<Instant> text_deadline(TranscriptKind kind) const;
    [[nodiscard]] std::optional<Instant> pairing_deadline(TranscriptKind kind) const;
    [[nodiscard]] bool idle_condition() const;
    [[nodiscard]] std::optional<Instant> idle_deadline() const;

    std::string id_prefix_;
    KindState source_;
    KindState target_;
    std::optional<Instant> last_activity_at_;
    std::set<std::uint64_t> open_items_;
    bool utterance_ended_ = false;
    Language source_language_ = Language::Auto;
};

}  // namespace qx::providers

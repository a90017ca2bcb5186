#pragma once

// The session's subtitle lines. A provider reports recognised and translated text in
// small increments, each tagged with its own item id; the piece store keeps one live
// piece per (stream, item), holding the Segment the user interface shows, and hands
// back a copy whenever the user should see a change. Final lines are also kept for the
// end of the session and sent to the segment store writer.
//
// One store per session, shared by the stream tasks, the polish task, the speaker
// labeller, the snapshot and the stop through a SharedPieceStore. PieceStore itself is
// not synchronised: every operation runs with the shared store's mutex held, does only
// in-memory work and a non-blocking queue send, and returns copies that the caller
// emits after the mutex is released.
//
//     auto pieces = std::make_shared<SharedPieceStore>(clock, session_terms);
//     auto seg = pieces->with([&](PieceStore& s) {
//         return s.upsert_source(Channel::Them, "3:abc", text, speaker, detected, Language::En);
//     });
//     if (seg) sink.emit(UiEvent::segment(*seg));   // after the lock is released
//
// Bounds: at most 100 live pieces (the oldest is evicted; its item keeps its id) and 100
// pending speaker keys. The item map and the final lines grow with the session: per line
// the item map holds the item key and the piece's number, the final list one segment
// (with no spare room kept ahead of later lines) and the final list one place number;
// so do the lines evicted before they became final (kept until their item's next event).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qx/clock.hpp"
#include "qx/model/channel.hpp"
#include "qx/model/glossary_term.hpp"
#include "qx/model/language.hpp"
#include "qx/model/segment.hpp"
#include "qx/rt/mpsc.hpp"

namespace qx::engine {

class PieceStore {
public:
    // Live pieces kept at most; the oldest beyond this is evicted.
    static constexpr std::size_t kMaxPieces = 100;
    // Speaker keys held for items not seen yet at most; one more empties the map first.
    static constexpr std::size_t kMaxPendingSpeakers = 100;
    // A piece's changes are handed out at most once per this many milliseconds.
    static constexpr std::int64_t kEmitIntervalMs = 50;

    // An empty store whose time zero (of startMs and endMs) is `clock.now()`, matching
    // hits against `glossary` (the session term list), without a writer. `clock` must
    // outlive the store.
    PieceStore(const Clock& clock, std::vector<GlossaryTerm> glossary);

    // Final segments (and later changes to them) go to `writer` from now on; an earlier
    // sender is dropped.
    void set_writer(rt::MpscSender<Segment> writer);
    // Replaces the term list used for the hits of later final and polished lines.
    void set_glossary(std::vector<GlossaryTerm> glossary);

    // New recognised text for an item: replaces its sourceText, takes the declared
    // source language (the latest wins) and empties the translation when the source
    // language equals the target. A copy when the change is to be shown (throttled).
    std::optional<Segment> upsert_source(Channel channel, std::string_view item_id, std::string text,
                                         std::optional<std::string_view> speaker_name,
                                         std::optional<Language> source_lang, Language target_lang);
    // New translated text for an item: replaces its targetText unless the item's source
    // language equals its target. A copy when the change is to be shown (throttled).
    std::optional<Segment> upsert_target(Channel channel, std::string_view item_id, std::string text,
                                         std::optional<std::string_view> speaker_name, Language target_lang);
    // Makes the item's line final (an unseen item gives an empty line created now):
    // end time, glossary hits, one entry per line in the final list (a repeated final
    // updates it in place), a copy to the writer. Returns the final line.
    Segment finalize(Channel channel, std::string_view item_id, Language target_lang);
    // False only when the item's piece exists and its known source language equals
    // its target language (translated speech would repeat the original).
    [[nodiscard]] bool wants_translation(Channel channel, std::optional<std::string_view> item_id) const;
    // Marks the item's piece (without an id: the channel's newest live piece) as
    // spoken, here and on its final entry. A copy the first time only.
    std::optional<Segment> mark_spoken(Channel channel, std::optional<std::string_view> item_id);
    // The labeller's speaker key for an item. Held until the item's piece appears when
    // the item is unknown; otherwise set (label none) on the piece and its final entry,
    // which is sent to the writer. A copy when the live piece changed.
    std::optional<Segment> assign_speaker(Channel channel, std::string_view item_id, std::string_view speaker_key);
    // The polished translation of a live piece, with hits recomputed on it; also set on
    // its final entry, which is sent to the writer. Nothing when the piece is gone or is
    // a stand-in for an evicted line.
    std::optional<Segment> apply_polish(std::string_view piece_id, std::string polished);

    // Copies of the live pieces' segments in creation order (at most kMaxPieces).
    [[nodiscard]] std::vector<Segment> recent_segments() const;
    // Copies of the final segments, one per line, in the order they first became final.
    [[nodiscard]] std::vector<Segment> finals() const;
    // The segment of a live piece as recent_segments lists it, without copying; null
    // when the piece is gone or unknown.
    // Valid while the shared store's mutex is held and the store is not changed.
    [[nodiscard]] const Segment* live_segment(std::string_view piece_id) const;
    // The final segments as finals() lists them, without copying (same validity).
    [[nodiscard]] const std::deque<Segment>& final_segments() const { return finals_; }
    // Where the final line of `piece_id` stands in final_segments(); none when that
    // piece has not become final.
    [[nodiscard]] std::optional<std::size_t> final_position(std::string_view piece_id) const;

private:
    struct Piece {
        Segment segment;
        std::uint64_t number = 0;  // the counter value in the piece's id
        std::optional<Clock::Instant> last_emitted;  // when a copy was last handed out
        bool stand_in = false;  // re-created after eviction; not in order_, never evicted
    };
    using ItemKey = std::pair<Channel, std::string>;
    // Orders item keys; also compares them with (Channel, string_view) for lookups.
    struct ItemLess {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            if (a.first != b.first) return a.first < b.first;
            return std::string_view(a.second) < std::string_view(b.second);
        }
    };

    // Milliseconds from started_ to now, 0 when the clock reads earlier.
    [[nodiscard]] std::uint64_t elapsed_ms() const;
    // The item's piece, created (and older pieces evicted) when the item is new.
    Piece& piece_mut(Channel channel, std::string_view item_id, std::optional<Language> source_lang,
                     Language target_lang);
    // The live piece of an item; null when the item is unknown or its piece evicted.
    [[nodiscard]] Piece* find_item(Channel channel, std::string_view item_id);
    [[nodiscard]] const Piece* find_item(Channel channel, std::string_view item_id) const;
    // The final entry of a piece's line; null before it became final.
    [[nodiscard]] Segment* final_entry(const Piece& piece);
    // A copy to hand out unless the piece was handed out less than kEmitIntervalMs ago.
    std::optional<Segment> throttled_copy(Piece& piece);
    // Sends a copy to the writer, if any; a closed queue drops it.
    void send_to_writer(const Segment& segment);

    const Clock& clock_;
    Clock::Instant started_;                                // the session's time zero
    std::uint64_t counter_ = 0;                             // last piece number handed out
    std::map<ItemKey, std::uint64_t, ItemLess> item_ids_;   // (stream, item) -> piece number; never shrinks
    std::unordered_map<std::string, Piece> pieces_;         // live pieces by id
    std::deque<std::string> order_;                         // evictable piece ids, oldest first
    // The segments of pieces evicted before they became final, until a late event of
    // their item makes a stand-in from them.
    std::unordered_map<std::string, Segment> evicted_partials_;
    std::map<ItemKey, std::string, ItemLess> pending_speakers_;  // labeller keys of unseen items
    // Marks a piece number whose line is not final yet in final_at_.
    static constexpr std::uint32_t kNotFinal = std::numeric_limits<std::uint32_t>::max();
    std::deque<Segment> finals_;                            // one per final line, first-final order
    std::vector<std::uint32_t> final_at_;                   // piece number - 1 -> index in finals_
    std::vector<GlossaryTerm> glossary_;                    // the session term list
    std::optional<rt::MpscSender<Segment>> writer_;         // the segment store writer's queue
};

// The session's one PieceStore behind its mutex, shared by reference count.
class SharedPieceStore {
public:
    SharedPieceStore(const Clock& clock, std::vector<GlossaryTerm> glossary)
        : store_(clock, std::move(glossary)) {}
    SharedPieceStore(const SharedPieceStore&) = delete;
    SharedPieceStore& operator=(const SharedPieceStore&) = delete;

    // Runs `fn(PieceStore&)` under the mutex and returns its result. Return copies;
    // never wait, emit or take a lock inside except the session term list's read lock.
    template <class Fn>
    decltype(auto) with(Fn&& fn) {
        std::lock_guard lock(mutex_);
        return std::forward<Fn>(fn)(store_);
    }

private:
    std::mutex mutex_;
    PieceStore store_;  // guarded by mutex_
};

}  // namespace qx::engine

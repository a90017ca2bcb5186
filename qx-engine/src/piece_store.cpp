#include "qx/engine/piece_store.hpp"

#include <charconv>

#include <chrono>
#include <utility>

#include "qx/engine/glossary.hpp"
#include "qx/unicode.hpp"

namespace qx::engine {

namespace {

// A provider's speaker name is shown as a label only when it reads like a name: at
// least one letter and at least four characters.
bool is_label(std::string_view name) {
    if (unicode::count_scalars(name) < 4) return false;
    for (std::size_t pos = 0; pos < name.size();) {
        if (unicode::is_alphabetic(unicode::next_scalar(name, pos))) return true;
    }
    return false;
}

// The speaker a provider names for a line of the meeting's stream; the user's own
// stream and an empty name leave the speaker as it is.
void apply_provider_speaker(Segment& segment, Channel channel, std::optional<std::string_view> name) {
    if (channel != Channel::Them || !name || name->empty()) return;
    segment.speaker = Speaker{.id = std::string(*name),
                              .label = is_label(*name) ? std::optional<std::string>(*name) : std::nullopt};
}

// The hits of a line: in its polished translation when it has one, else in its draft.
std::vector<GlossaryHit> hits_of(const Segment& segment, const std::vector<GlossaryTerm>& glossary) {
    return Glossary::apply(segment.polished_target ? *segment.polished_target : segment.target_text, glossary);
}

// A piece's id: its stream's word, a hyphen and its number.
std::string piece_id(Channel channel, std::uint64_t number) {
    return std::string(channel_word(channel)) + "-" + std::to_string(number);
}

}  // namespace

PieceStore::PieceStore(const Clock& clock, std::vector<GlossaryTerm> glossary)
    : clock_(clock), started_(clock.now()), glossary_(std::move(glossary)) {}

void PieceStore::set_writer(rt::MpscSender<Segment> writer) { writer_ = std::move(writer); }

void PieceStore::set_glossary(std::vector<GlossaryTerm> glossary) { glossary_ = std::move(glossary); }

std::uint64_t PieceStore::elapsed_ms() const {
    const auto now = clock_.now();
    if (now < started_) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - started_).count());
}

PieceStore::Piece& PieceStore::piece_mut(Channel channel, std::string_view item_id,
                                         std::optional<Language> source_lang, Language target_lang) {
    const std::pair<Channel, std::string_view> key{channel, item_id};
    if (auto known = item_ids_.find(key); known != item_ids_.end()) {
        const std::uint64_t number = known->second;
        std::string id = piece_id(channel, number);
        if (auto live = pieces_.find(id); live != pieces_.end()) return live->second;
        // The item's piece was evicted: a stand-in under the same id, outside the
        // eviction order, so that late events still have a line to change. A line
        // evicted before it became final starts from what it had.
        Piece stand_in;
        if (auto partial = evicted_partials_.find(id); partial != evicted_partials_.end()) {
            stand_in.segment = std::move(partial->second);
            evicted_partials_.erase(partial);
        } else {
            stand_in.segment.id = id;
            stand_in.segment.stream = channel;
            stand_in.segment.target_lang = target_lang;
        }
        stand_in.number = number;
        stand_in.stand_in = true;
        return pieces_.emplace(std::move(id), std::move(stand_in)).first->second;
    }

    const std::uint64_t number = ++counter_;
    std::string id = piece_id(channel, number);
    item_ids_.emplace(ItemKey{channel, std::string(item_id)}, number);
    final_at_.push_back(kNotFinal);

    Piece piece;
    piece.number = number;
    Segment& seg = piece.segment;
    seg.id = id;
    seg.stream = channel;
    if (auto pending = pending_speakers_.find(key); pending != pending_speakers_.end()) {
        seg.speaker = Speaker{.id = std::move(pending->second), .label = std::nullopt};
        pending_speakers_.erase(pending);
    }
    seg.source_lang = source_lang;
    seg.target_lang = target_lang;
    seg.start_ms = elapsed_ms();
    Piece& inserted = pieces_.emplace(id, std::move(piece)).first->second;

    order_.push_back(std::move(id));
    while (order_.size() > kMaxPieces) {
        auto evicted = pieces_.find(order_.front());
        if (evicted->second.segment.stability != Stability::Final) {
            evicted_partials_.emplace(evicted->first, std::move(evicted->second.segment));
        }
        pieces_.erase(evicted);
        order_.pop_front();
    }
    return inserted;
}

const PieceStore::Piece* PieceStore::find_item(Channel channel, std::string_view item_id) const {
    auto known = item_ids_.find(std::pair<Channel, std::string_view>{channel, item_id});
    if (known == item_ids_.end()) return nullptr;
    auto live = pieces_.find(piece_id(channel, known->second));
    return live == pieces_.end() ? nullptr : &live->second;
}

PieceStore::Piece* PieceStore::find_item(Channel channel, std::string_view item_id) {
    return const_cast<Piece*>(std::as_const(*this).find_item(channel, item_id));
}

Segment* PieceStore::final_entry(const Piece& piece) {
    const std::uint32_t at = final_at_[piece.number - 1];
    return at == kNotFinal ? nullptr : &finals_[at];
}

std::optional<Segment> PieceStore::throttled_copy(Piece& piece) {
    const auto now = clock_.now();
    if (piece.last_emitted) {
        if (now < *piece.last_emitted) return std::nullopt;
        if (now - *piece.last_emitted < std::chrono::milliseconds(kEmitIntervalMs)) return std::nullopt;
    }
    piece.last_emitted = now;
    return piece.segment;
}

void PieceStore::send_to_writer(const Segment& segment) {
    if (writer_) (void)writer_->try_send(segment);
}

std::optional<Segment> PieceStore::upsert_source(Channel channel, std::string_view item_id, std::string text,
                                                 std::optional<std::string_view> speaker_name,
                                                 std::optional<Language> source_lang, Language target_lang) {
    Piece& piece = piece_mut(channel, item_id, source_lang, target_lang);
    Segment& seg = piece.segment;
    seg.source_text = std::move(text);
    if (source_lang) seg.source_lang = source_lang;
    if (seg.source_lang && *seg.source_lang == seg.target_lang) seg.target_text.clear();
    apply_provider_speaker(seg, channel, speaker_name);
    return throttled_copy(piece);
}

std::optional<Segment> PieceStore::upsert_target(Channel channel, std::string_view item_id, std::string text,
                                                 std::optional<std::string_view> speaker_name, Language target_lang) {
    Piece& piece = piece_mut(channel, item_id, std::nullopt, target_lang);
    Segment& seg = piece.segment;
    if (seg.source_lang && *seg.source_lang == seg.target_lang) return std::nullopt;
    seg.target_text = std::move(text);
    apply_provider_speaker(seg, channel, speaker_name);
    return throttled_copy(piece);
}

Segment PieceStore::finalize(Channel channel, std::string_view item_id, Language target_lang) {
    const std::uint64_t end_ms = elapsed_ms();
    Piece& piece = piece_mut(channel, item_id, std::nullopt, target_lang);
    Segment& seg = piece.segment;
    seg.stability = Stability::Final;
    seg.end_ms = end_ms;
    seg.glossary_hits = hits_of(seg, glossary_);
    piece.last_emitted = clock_.now();

    Segment* entry = final_entry(piece);
    if (entry == nullptr) {
        final_at_[piece.number - 1] = static_cast<std::uint32_t>(finals_.size());
        finals_.push_back(seg);
        send_to_writer(seg);
        return seg;
    }
    if (piece.stand_in) {
        // A late final for a line evicted after it became final: the stand-in knows
        // none of the line's text, so the recorded line stays as it is.
        return *entry;
    }
    // A repeated final: the line's one entry takes its current state.
    *entry = seg;
    send_to_writer(seg);
    return seg;
}

bool PieceStore::wants_translation(Channel channel, std::optional<std::string_view> item_id) const {
    if (!item_id) return true;
    const Piece* piece = find_item(channel, *item_id);
    if (piece == nullptr) return true;
    const Segment& seg = piece->segment;
    return !(seg.source_lang && *seg.source_lang == seg.target_lang);
}

std::optional<Segment> PieceStore::mark_spoken(Channel channel, std::optional<std::string_view> item_id) {
    Piece* piece = nullptr;
    if (item_id) {
        piece = find_item(channel, *item_id);
    } else {
        for (auto id = order_.rbegin(); id != order_.rend(); ++id) {
            Piece& candidate = pieces_.at(*id);
            if (candidate.segment.stream == channel) {
                piece = &candidate;
                break;
            }
        }
    }
    if (piece == nullptr || piece->segment.spoken) return std::nullopt;
    piece->segment.spoken = true;
    // The stop writes the final entry; the writer is not told.
    if (Segment* entry = final_entry(*piece)) entry->spoken = true;
    return piece->segment;
}

std::optional<Segment> PieceStore::assign_speaker(Channel channel, std::string_view item_id,
                                                  std::string_view speaker_key) {
    const std::pair<Channel, std::string_view> key{channel, item_id};
    if (!item_ids_.contains(key)) {
        if (pending_speakers_.size() >= kMaxPendingSpeakers) pending_speakers_.clear();
        pending_speakers_.insert_or_assign(ItemKey{channel, std::string(item_id)}, std::string(speaker_key));
        return std::nullopt;
    }
    Piece* piece = find_item(channel, item_id);
    if (piece == nullptr) return std::nullopt;
    Segment& seg = piece->segment;
    if (seg.speaker && seg.speaker->id == speaker_key) return std::nullopt;
    seg.speaker = Speaker{.id = std::string(speaker_key), .label = std::nullopt};
    if (Segment* entry = final_entry(*piece)) {
        entry->speaker = seg.speaker;
        send_to_writer(*entry);
    }
    return seg;
}

std::optional<Segment> PieceStore::apply_polish(std::string_view piece_id, std::string polished) {
    // A line evicted while its polish was under way is not polished, also when a late
    // event has made a stand-in under its id since.
    auto live = pieces_.find(std::string(piece_id));
    if (live == pieces_.end() || live->second.stand_in) return std::nullopt;
    Segment& seg = live->second.segment;
    seg.glossary_hits = Glossary::apply(polished, glossary_);
    seg.polished_target = std::move(polished);
    if (Segment* entry = final_entry(live->second)) {
        entry->polished_target = seg.polished_target;
        entry->glossary_hits = seg.glossary_hits;
        send_to_writer(*entry);
    }
    return seg;
}

std::vector<Segment> PieceStore::recent_segments() const {
    std::vector<Segment> out;
    out.reserve(order_.size());
    for (const std::string& id : order_) out.push_back(pieces_.at(id).segment);
    return out;
}

std::vector<Segment> PieceStore::finals() const { return {finals_.begin(), finals_.end()}; }

std::optional<std::size_t> PieceStore::final_position(std::string_view piece_id) const {
    // A piece's id ends in its number, after the last hyphen.
    const auto dash = piece_id.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::uint64_t number = 0;
    const auto digits = piece_id.substr(dash + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc{} || end != digits.data() + digits.size() || number == 0 || number > final_at_.size()) {
        return std::nullopt;
    }
    const std::uint32_t at = final_at_[number - 1];
    if (at == kNotFinal || finals_[at].id != piece_id) return std::nullopt;
    return at;
}

const Segment* PieceStore::live_segment(std::string_view piece_id) const {
    // A stand-in for an evicted line is not one of the live lines recent_segments lists.
    auto live = pieces_.find(std::string(piece_id));
    return live == pieces_.end() || live->second.stand_in ? nullptr : &live->second.segment;
}

}  // namespace qx::engine

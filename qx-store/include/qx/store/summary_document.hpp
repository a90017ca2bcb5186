#pragma once

// Readers of the server's summary document (kept in meetings.summary). None of them
// fails: whatever does not fit is skipped.
//
// Terms: a *text* is a JSON string trimmed of White_Space and not empty (anything
// else counts as absent). A *line reference* is a string "L" followed by a decimal
// number in the unsigned 32-bit range (an optional "+" allowed, nothing else); line n
// is the meeting's segment with seq n. A *speaker reference* is a text naming a
// speaker by its upload key (see speaker_key): "me", "them", or a speaker id, of
// which the first 16 characters count; "unknown" reads as "them".
//
//     LineMap lines = ...;                      // line number -> start ms
//     auto decisions = read_decisions(doc["decisions"], lines);

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "qx/model/meeting_recap.hpp"

namespace qx::store {

// A transcript line a summary item points at: the segment's seq and start time.
// JSON {"seq":n,"startMs":n}.
struct LineRef {
    std::uint32_t seq = 0;
    std::uint64_t start_ms = 0;
    friend bool operator==(const LineRef&, const LineRef&) = default;
};

// Line number -> start time (ms) of the meeting's segment with that seq.
using LineMap = std::map<std::uint32_t, std::uint64_t>;

// A resolved speaker reference. JSON {"key":..., "me":bool, "name": string or null}.
struct SpeakerRef {
    std::string key;                    // the reference as written
    bool me = false;                    // the reference "me"
    std::optional<std::string> name;    // display name, when known
    friend bool operator==(const SpeakerRef&, const SpeakerRef&) = default;
};

// Upload speaker key -> display name.
using SpeakerNames = std::map<std::string, std::string, std::less<>>;

// One speaker of a meeting, in order of first appearance. JSON {"key", "label", "me"}.
struct SpeakerEntry {
    std::string key;                    // "me", a speaker id or "unknown"
    std::optional<std::string> label;   // the label of the speaker's earliest final segment
    bool me = false;
    friend bool operator==(const SpeakerEntry&, const SpeakerEntry&) = default;
};

enum class DecisionStatus : std::uint8_t { Agreed, Open, Disagreed };

// JSON {"text", "status" ("agreed"/"open"/"disagreed"), "line"}.
struct SummaryDecision {
    std::string text;
    DecisionStatus status = DecisionStatus::Agreed;
    std::optional<LineRef> line;
    friend bool operator==(const SummaryDecision&, const SummaryDecision&) = default;
};

// JSON {"task", "owner", "due", "line", "recapIndex", "done"}.
struct SummaryActionItem {
    std::string task;
    std::optional<SpeakerRef> owner;
    std::optional<std::string> due;
    std::optional<LineRef> line;
    std::optional<std::uint32_t> recap_index;  // the recap item at the same position with the same text
    bool done = false;                         // that recap item's tick
    friend bool operator==(const SummaryActionItem&, const SummaryActionItem&) = default;
};

// JSON {"text", "askedBy", "line"}.
struct SummaryQuestion {
    std::string text;
    std::optional<SpeakerRef> asked_by;
    std::optional<LineRef> line;
    friend bool operator==(const SummaryQuestion&, const SummaryQuestion&) = default;
};

// JSON {"title", "line", "points"}.
struct SummaryChapter {
    std::string title;
    std::optional<LineRef> line;
    std::vector<std::string> points;
    friend bool operator==(const SummaryChapter&, const SummaryChapter&) = default;
};

// A text: a string trimmed of White_Space, none when not a string or blank.
[[nodiscard]] std::optional<std::string> summary_text(const nlohmann::json& value);
// For an array: each element that is a text, or an object whose `text` is a text.
[[nodiscard]] std::vector<std::string> summary_texts(const nlohmann::json& value);
// The elements of the document's `action_items` that have an action text.
[[nodiscard]] std::vector<const nlohmann::json*> summary_action_items(const nlohmann::json& document);
// `task` when a text, else `text` when a text.
[[nodiscard]] std::optional<std::string> action_text(const nlohmann::json& element);
// The first of `due_text`, `due_date`, `due` that is a text.
[[nodiscard]] std::optional<std::string> action_due(const nlohmann::json& element);

// The number of a line reference (the string is not trimmed).
[[nodiscard]] std::optional<std::uint32_t> parse_line_ref(std::string_view text);
// The line numbers of an element's `lines`, in order (duplicates kept).
[[nodiscard]] std::vector<std::uint32_t> line_refs(const nlohmann::json& element);
// The line number of a chapter's `start_line`, trimmed first.
[[nodiscard]] std::optional<std::uint32_t> start_line_ref(const nlohmann::json& chapter);
// The first of an element's line references that the map holds.
[[nodiscard]] std::optional<LineRef> first_known_line(const nlohmann::json& element, const LineMap& lines);

// The display names of a meeting's speakers: first each speaker's label (trimmed,
// when not blank), then the document's `speaker_hints` {key, name} for keys no label
// named. Keys are "them" for "unknown", else the first 16 characters.
[[nodiscard]] SpeakerNames speaker_names(const std::vector<SpeakerEntry>& speakers, const nlohmann::json& document);
// Resolves a trimmed speaker reference: "me" is the user (no name); any other text
// is looked up under its key.
[[nodiscard]] SpeakerRef resolve_speaker(const SpeakerNames& names, std::string_view reference);

[[nodiscard]] std::vector<SummaryDecision> read_decisions(const nlohmann::json& decisions, const LineMap& lines);
[[nodiscard]] std::vector<SummaryQuestion> read_questions(const nlohmann::json& questions, const SpeakerNames& names,
                                                          const LineMap& lines);
[[nodiscard]] std::vector<SummaryActionItem> read_action_items(const nlohmann::json& document,
                                                               const std::optional<MeetingRecap>& recap,
                                                               const SpeakerNames& names, const LineMap& lines);
[[nodiscard]] std::vector<SummaryChapter> read_chapters(const nlohmann::json& chapters, const LineMap& lines);

// The local recap built from a summary: bullets from `tldr` then `decisions`; one
// action item per summary action item, its owner the user's own label for "me" or
// the resolved name, and its tick taken over from the first unmatched old item with
// the same text.
[[nodiscard]] MeetingRecap recap_from_summary(const nlohmann::json& document, std::string_view own_label,
                                              const SpeakerNames& names, const std::optional<MeetingRecap>& old);

void to_json(nlohmann::ordered_json& j, const LineRef& value);
void to_json(nlohmann::ordered_json& j, const SpeakerRef& value);
void to_json(nlohmann::ordered_json& j, const SpeakerEntry& value);
void to_json(nlohmann::ordered_json& j, const SummaryDecision& value);
void to_json(nlohmann::ordered_json& j, const SummaryActionItem& value);
void to_json(nlohmann::ordered_json& j, const SummaryQuestion& value);
void to_json(nlohmann::ordered_json& j, const SummaryChapter& value);

}  // namespace qx::store

#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qx::store {

// A meeting's summary state as the user interface sees it. Words: "none", "pending",
// "running", "ready", "failed", "skipped". The store also keeps "requested" (asked
// for, not yet sent), which is shown as pending; "running" is read, never written.
enum class SummaryState : std::uint8_t { None, Pending, Running, Ready, Failed, Skipped };

[[nodiscard]] std::string_view summary_state_word(SummaryState state);

// The six words above; "requested" and any other text give none.
[[nodiscard]] std::optional<SummaryState> parse_summary_state(std::string_view word);

// The state shown for a stored word: "requested" is pending; a known word is itself,
// except "none"; "none" and unknown words are pending while the meeting belongs to an
// account and its latest header is not uploaded, else none.
[[nodiscard]] SummaryState displayed_summary_state(std::string_view stored, bool has_account, bool header_synced);

}  // namespace qx::store

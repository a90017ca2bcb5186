/*
 * Turns summary states into words and back, and derives the state to show for a meeting from its
 * stored word and sync facts.
 */
#include "qx/store/summary_state.hpp"

namespace qx::store {

std::string_view summary_state_word(SummaryState state) {
    switch (state) {
        case SummaryState::None: return "none";
        case SummaryState::Pending: return "pending";
        case SummaryState::Running: return "running";
        case SummaryState::Ready: return "ready";
        case SummaryState::Failed: return "failed";
        case SummaryState::Skipped: return "skipped";
    }
    return "none";
}

std::optional<SummaryState> parse_summary_state(std::string_view word) {
    for (auto s : {SummaryState::None, SummaryState::Pending, SummaryState::Running, SummaryState::Ready,
                   SummaryState::Failed, SummaryState::Skipped}) {
        if (summary_state_word(s) == word) return s;
    }
    return std::nullopt;
}

SummaryState displayed_summary_state(std::string_view stored, bool has_account, bool header_synced) {
    // This word has no enum value, so it must be caught before parsing, which would treat it as
    // unknown.
    if (stored == "requested") return SummaryState::Pending;
    if (auto s = parse_summary_state(stored); s && *s != SummaryState::None) return *s;
    // Reached for "none" and for unknown words: an account with an unsynced header shows as
    // pending.
    return has_account && !header_synced ? SummaryState::Pending : SummaryState::None;
}

}  // namespace qx::store

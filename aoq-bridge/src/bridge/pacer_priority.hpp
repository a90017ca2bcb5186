#pragma once

#include <string_view>

namespace qx::aoq::detail {

// What the pacer thread was granted when it asked to be scheduled ahead of ordinary
// threads.
enum class PacerPriority {
    round_robin,  // the round-robin real-time class at its lowest priority
    nice,         // the ordinary class with the raised nice value kPacerNice
    ordinary,     // neither was permitted: the thread stays as it was made
};

inline constexpr int kPacerNice = -10;

// Asks for the round-robin real-time class at its lowest priority for the calling thread,
// else for the nice value kPacerNice; a refusal of either is not an error.
[[nodiscard]] PacerPriority raise_pacer_priority() noexcept;

// "round-robin 1", "nice -10" or "ordinary", as logged.
[[nodiscard]] std::string_view pacer_priority_text(PacerPriority priority) noexcept;

}  // namespace qx::aoq::detail

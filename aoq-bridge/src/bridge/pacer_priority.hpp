#pragma once

#include <string>

namespace qx::aoq::detail {

// What the pacer thread was granted when it asked to be scheduled ahead of ordinary
// threads.
enum class PacerPriority {
    realtime,  // the real-time priority of qx/realtime_priority.hpp
    nice,      // the ordinary class with the raised nice value kPacerNice
    ordinary,  // neither was permitted: the thread stays as it was made
};

struct PacerGrant {
    PacerPriority priority = PacerPriority::ordinary;
    int error = 0;  // why the nice value was refused, when ordinary
};

inline constexpr int kPacerNice = -10;

// Asks for real-time priority for the calling thread (qx::raise_to_realtime_priority),
// else for the nice value kPacerNice; a refusal of either is not an error.
[[nodiscard]] PacerGrant raise_pacer_priority() noexcept;

// "real-time 10", "nice -10" or "ordinary", as logged.
[[nodiscard]] std::string pacer_priority_text(PacerPriority priority);

}  // namespace qx::aoq::detail

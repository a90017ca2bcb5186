/*
 * Renders durations and API errors as readable text. A duration is split with integer arithmetic
 * into a whole and a fraction of the largest unit it reaches, so no digit is lost to rounding. An
 * error is dispatched on its variant alternative, and a server error's optional retry delay goes
 * through the duration formatter.
 */
#include "qx/account/api_error.hpp"

#include <fmt/format.h>

#include "qx/log_file.hpp"

namespace qx::account {
namespace {

// "{whole}.{fraction}" with the fraction's trailing zeros (and a bare dot) left out.
std::string decimal(std::uint64_t whole, std::uint64_t fraction, int digits) {
    std::string text = std::to_string(whole);
    if (fraction == 0) return text;
    // Padding to the unit's width keeps each digit's place: 1'050'000 ns splits into 1 and 50'000,
    // which pads to "050000" and trims to "05", giving "1.05ms".
    std::string frac = fmt::format("{:0{}}", fraction, digits);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return text + "." + frac;
}

}  // namespace

std::string describe_duration(std::chrono::nanoseconds d) {
    const std::int64_t count = d.count();
    if (count == 0) return "0ns";
    // The magnitude as unsigned, so that the most negative count has one too.
    const std::uint64_t ns = count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
    const std::string sign = count < 0 ? "-" : "";
    // The tests run from the largest unit down, so 999'999'999 ns is still shown in milliseconds,
    // as "999.999999ms".
    if (ns >= 1'000'000'000) return sign + decimal(ns / 1'000'000'000, ns % 1'000'000'000, 9) + "s";
    if (ns >= 1'000'000) return sign + decimal(ns / 1'000'000, ns % 1'000'000, 6) + "ms";
    if (ns >= 1'000) return sign + decimal(ns / 1'000, ns % 1'000, 3) + "µs";
    return sign + std::to_string(ns) + "ns";
}

std::string describe(const ApiError& error) {
    struct Visit {
        std::string operator()(const ApiError::SignedOut& e) const {
            return fmt::format("SignedOut {{ replaced: {} }}", e.replaced);
        }
        std::string operator()(const ApiError::Network& e) const { return "Network(" + log::quoted(e.message) + ")"; }
        std::string operator()(const ApiError::Server& e) const {
            const std::string retry = e.retry_after ? "Some(" + describe_duration(*e.retry_after) + ")" : "None";
            return fmt::format("Server {{ status: {}, code: {}, retry_after: {} }}", e.status, log::quoted(e.code), retry);
        }
    };
    return std::visit(Visit{}, error.value);
}

}  // namespace qx::account

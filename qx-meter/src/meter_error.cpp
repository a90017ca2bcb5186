/*
 * Sorts a failed account request into retry, final or heartbeat required, and works out how long
 * to wait before a retry. The heartbeat worker and the session end pass their failures through
 * classify_meter_error, log the result with describe and take their pauses from backoff_delay. No
 * state is kept here, so the callers count their own failures.
 */
#include "qx/meter/meter_error.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qx::meter {
namespace {

AppError error_of(std::string_view code, std::string message) { return AppError{std::string(code), std::move(message)}; }

std::string describe_app_error(const AppError& e) {
    return fmt::format("AppError {{ code: \"{}\", message: \"{}\" }}", e.code, e.message);
}

}  // namespace

// The first matching rule wins, so the specific codes must stay above the status ranges:
// session_closed is final even with a 503, and heartbeat_required with a 409 would otherwise end
// as a final 4xx refusal.
MeterError classify_meter_error(const account::ApiError& error) {
    using account::ApiError;
    if (std::holds_alternative<ApiError::SignedOut>(error.value)) {
        return {MeterError::Final{error_of(kSignedOutCode, "signed out")}};
    }
    if (const auto* network = std::get_if<ApiError::Network>(&error.value)) {
        return {MeterError::Retry{error_of(kUnavailableCode, network->message), std::nullopt}};
    }
    // std::get throws on another alternative, so a new kind of ApiError needs its own branch
    // above.
    const auto& server = std::get<ApiError::Server>(error.value);
    if (server.code == "session_closed") return {MeterError::Final{error_of(kUnavailableCode, server.code)}};
    if (server.code == "update_required" || server.status == 426) {
        return {MeterError::Final{error_of(kUpdateRequiredCode, server.code)}};
    }
    if (server.code == "heartbeat_required") return {MeterError::HeartbeatRequired{}};
    // A refusal of the request itself; a time-out (408) and a rate limit (429) may pass.
    if (server.status >= 400 && server.status <= 499 && server.status != 408 && server.status != 429) {
        return {MeterError::Final{error_of(kUnavailableCode, server.code)}};
    }
    // Whatever is left is retried, even a success status with an unreadable body: 204 and "decode:
    // empty" become "204 decode: empty".
    return {MeterError::Retry{error_of(kUnavailableCode, fmt::format("{} {}", server.status, server.code)),
                              server.retry_after}};
}

std::string describe(const MeterError& error) {
    if (const auto* retry = std::get_if<MeterError::Retry>(&error.value)) {
        const std::string after =
            retry->retry_after ? fmt::format("Some({})", account::describe_duration(*retry->retry_after)) : "None";
        return fmt::format("Retry({}, {})", describe_app_error(retry->error), after);
    }
    if (const auto* final_error = std::get_if<MeterError::Final>(&error.value)) {
        return fmt::format("Final({})", describe_app_error(final_error->error));
    }
    return "HeartbeatRequired";
}

std::chrono::seconds backoff_delay(std::uint32_t n) noexcept {
    constexpr std::uint32_t kLongest = 30;
    // Clamping before the shift keeps a huge n from shifting past the 32 bits, and makes 0 count
    // as 1.
    const std::uint32_t exponent = std::clamp<std::uint32_t>(n, 1, 5);  // 2^5 = 32 is past the cap
    return std::chrono::seconds(std::min<std::uint32_t>(1U << exponent, kLongest));
}

std::chrono::nanoseconds backoff_delay(std::uint32_t n, std::optional<std::chrono::nanoseconds> retry_after) noexcept {
    const std::chrono::nanoseconds base = backoff_delay(n);
    // The 30 s cap binds only our own delay: for n = 3, a server's 120 s gives 120 s, while 1 s
    // gives 8 s.
    return retry_after ? std::max(base, *retry_after) : base;
}

}  // namespace qx::meter

#pragma once

// What a failed request of the meter means. Every request of the meter (open,
// heartbeat, end, credentials) that fails is classified once, from the API client's
// ApiError, into one of three answers:
//
//   Retry              a failure that may pass (no reply, 5xx, 408, 429, a 2xx reply
//                      that is not JSON): try again later, no sooner than retry_after;
//   Final              the server refused for good (signed out, update required, the
//                      session closed, any other 4xx): trying again cannot help;
//   HeartbeatRequired  the server wants a fresh heartbeat before it does what was asked.
//
// The AppError inside carries one of three codes: "account.signed_out",
// "app.update_required", and "translation.unavailable" for everything else.
//
//     classify_meter_error(ApiError::server(426, "x"))     // Final {app.update_required, "x"}
//     classify_meter_error(ApiError::server(503, "busy"))  // Retry {translation.unavailable, "503 busy"}
//     backoff_delay(3)                                     // 8 s

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qx/account/api_error.hpp"
#include "qx/app_error.hpp"

namespace qx::meter {

inline constexpr std::string_view kSignedOutCode = "account.signed_out";
inline constexpr std::string_view kUpdateRequiredCode = "app.update_required";
// Every other failure of the meter: for the user, the account service cannot be reached.
inline constexpr std::string_view kUnavailableCode = "translation.unavailable";

struct MeterError {
    struct Retry {
        AppError error;
        std::optional<std::chrono::nanoseconds> retry_after;
        friend bool operator==(const Retry&, const Retry&) = default;
    };
    struct Final {
        AppError error;
        friend bool operator==(const Final&, const Final&) = default;
    };
    struct HeartbeatRequired {
        friend bool operator==(const HeartbeatRequired&, const HeartbeatRequired&) = default;
    };

    std::variant<Retry, Final, HeartbeatRequired> value;

    friend bool operator==(const MeterError&, const MeterError&) = default;
};

// The classification, first matching rule: 401 (either kind) is Final signed out; no
// reply is Retry with the network text; then by the server's code, compared in full and
// case-sensitively: "session_closed" Final unavailable, "update_required" (or status
// 426) Final update required, "heartbeat_required" HeartbeatRequired; then by status:
// 4xx other than 408 and 429 Final unavailable with the code as message, anything else
// Retry with the message "{status} {code}" and the reply's retry-after.
[[nodiscard]] MeterError classify_meter_error(const account::ApiError& error);

// The diagnostic text: "Retry(AppError { code: \"...\", message: \"...\" }, Some(2s))",
// "Final(AppError { ... })", "HeartbeatRequired".
[[nodiscard]] std::string describe(const MeterError& error);

// The wait after the n-th failure in a row (n from 1): the smaller of 2^n and 30
// seconds (2, 4, 8, 16, 30, 30, ...). n = 0 is treated as 1.
[[nodiscard]] std::chrono::seconds backoff_delay(std::uint32_t n) noexcept;

// The back-off after the n-th failure with the server's retry-after: the larger of the
// two (the retry-after alone when it is longer).
[[nodiscard]] std::chrono::nanoseconds backoff_delay(std::uint32_t n,
                                                     std::optional<std::chrono::nanoseconds> retry_after) noexcept;

}  // namespace qx::meter

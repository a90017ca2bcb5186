#pragma once

// How a request to the product's server failed. Every request of the API client ends
// in a reply or in one of three failures:
//
//   SignedOut  the server answered 401: the sign-in token is not (or no longer) valid;
//              `replaced` when its error code was "session_replaced" (a newer sign-in
//              elsewhere took over);
//   Network    no reply: no HTTP client, the request could not be built, connect, TLS,
//              time-out or a broken transfer; the text says which;
//   Server     any other status outside 200-299 with the envelope's error code and the
//              Retry-After delay, or a 2xx reply that is not the expected JSON (code
//              "decode: ...").
//
// Callers decide what a failure means; the error itself is never shown to the user.
// Its diagnostic text (for log fields and error messages) names the variant and fields:
//
//     describe(ApiError::server(503, "no_transcript", 120s))
//         // Server { status: 503, code: "no_transcript", retry_after: Some(120s) }

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qx::account {

// The longest delay a Retry-After header can ask for.
inline constexpr std::chrono::seconds kMaxRetryAfter{3600};

struct ApiError {
    struct SignedOut {
        bool replaced = false;
        friend bool operator==(const SignedOut&, const SignedOut&) = default;
    };
    struct Network {
        std::string message;
        friend bool operator==(const Network&, const Network&) = default;
    };
    struct Server {
        std::uint16_t status = 0;
        std::string code;                                   // empty when the reply had none
        std::optional<std::chrono::nanoseconds> retry_after;  // at most kMaxRetryAfter
        friend bool operator==(const Server&, const Server&) = default;
    };

    std::variant<SignedOut, Network, Server> value;

    [[nodiscard]] static ApiError signed_out(bool replaced) { return {SignedOut{replaced}}; }
    [[nodiscard]] static ApiError network(std::string message) { return {Network{std::move(message)}}; }
    [[nodiscard]] static ApiError server(std::uint16_t status, std::string code,
                                         std::optional<std::chrono::nanoseconds> retry_after = std::nullopt) {
        return {Server{status, std::move(code), retry_after}};
    }

    friend bool operator==(const ApiError&, const ApiError&) = default;
};

// The Network text when the application has no HTTP client.
inline constexpr std::string_view kNoHttpClient = "no http client (tls setup failed)";

// The diagnostic text: "SignedOut { replaced: true }", "Network(\"connect failed\")",
// "Server { status: 500, code: \"\", retry_after: None }".
[[nodiscard]] std::string describe(const ApiError& error);

// A duration as seconds with up to nine decimals and no trailing zeros ("120s",
// "1.5s"); under a second in ms, µs or ns the same way ("250ms", "1.5µs"); "0ns".
[[nodiscard]] std::string describe_duration(std::chrono::nanoseconds d);

}  // namespace qx::account

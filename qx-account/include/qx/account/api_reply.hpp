#pragma once

// How a reply of the product server becomes a typed result: 2xx with exactly one JSON
// value is a reply; 401 is SignedOut; any other status is Server with the envelope's
// code and the Retry-After delay; a 2xx body that is not JSON, or not the expected
// record, is Server with the code "decode: ...".
//
// Reply types are nlohmann::json itself, Delivered (the reply is not used: any 2xx
// succeeds), or a record with
//     static std::expected<T, std::string> from_json(const nlohmann::json&);
// whose error text follows "decode: ".

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "qx/account/api_error.hpp"

namespace qx::net {
struct HttpResponse;
}

namespace qx::account {

// A 2xx reply read as one JSON value, with its status.
struct ApiReply {
    std::uint16_t status = 200;
    nlohmann::json body;
};

// The reply type of a request whose reply is not used: any 2xx means delivered,
// whatever its body (none, "OK", JSON).
struct Delivered {
    std::uint16_t status = 200;
};

// The code of a 2xx reply that does not read: "decode: {why}", with `why` cut to
// kMaxServerTextChars (a parser's description can quote much of the reply).
[[nodiscard]] std::string decode_failure(std::string_view why);

// The largest reply body of type T, in bytes: T::kMaxReplyBytes for a reply that can be
// larger than the server client's limit (one that carries a summary document); none
// (the client's limit) for every other.
template <class T>
[[nodiscard]] constexpr std::optional<std::uint64_t> max_reply_bytes() {
    if constexpr (requires { T::kMaxReplyBytes; }) {
        return std::uint64_t{T::kMaxReplyBytes};
    } else {
        return std::nullopt;
    }
}

// Classifies a received reply; `now` is the wall-clock time for a Retry-After date.
[[nodiscard]] std::expected<ApiReply, ApiError> classify_reply(const net::HttpResponse& response,
                                                               std::chrono::system_clock::time_point now);

// The reply decoded as T; a record that does not read becomes Server {status,
// "decode: {why}"}.
template <class T>
[[nodiscard]] std::expected<T, ApiError> decode_reply(std::expected<ApiReply, ApiError> reply) {
    if constexpr (std::is_same_v<T, Delivered>) {
        if (reply) return Delivered{reply->status};
        // A success whose body is not JSON: classify_reply read it as a decode failure.
        const auto* server = std::get_if<ApiError::Server>(&reply.error().value);
        if (server != nullptr && server->status >= 200 && server->status <= 299) return Delivered{server->status};
        return std::unexpected(std::move(reply.error()));
    } else if (!reply) {
        return std::unexpected(std::move(reply.error()));
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        return std::move(reply->body);
    } else {
        auto value = T::from_json(reply->body);
        if (!value) return std::unexpected(ApiError::server(reply->status, decode_failure(value.error())));
        return std::move(*value);
    }
}

}  // namespace qx::account

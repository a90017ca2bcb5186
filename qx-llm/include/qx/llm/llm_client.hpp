#pragma once

// The chat-completions client of the translation polish: one POST per subtitle line to
// "{base_url}/chat/completions" with a bearer key, answered by the polished line. It
// knows nothing of sessions; the polish task calls it one line at a time. The request
// travels the application's HTTP client (TLS verified, the HTTPS proxy when one is set)
// and is bounded as a whole by the configuration's timeout on the runtime clock.
//
//     auto client = qx::llm::LlmClient::build(LlmConfig::for_vendor(LlmVendor::OpenAi, Secret(key)),
//                                             {.proxy = net.https_proxy});
//     if (!client) return;                               // no polish: blank key, no HTTP client
//     auto text = co_await client->polish(request);      // the polished line, or an LlmError
//
// Nothing is retried and no other vendor is tried; the caller logs the error.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qx/llm/llm_config.hpp"
#include "qx/llm/llm_error.hpp"
#include "qx/llm/polish_request.hpp"
#include "qx/net/http_client.hpp"

namespace qx::llm {

// The largest reply body read, in bytes: a polished line is at most a few hundred
// tokens, so a longer reply is refused as too large before it is parsed.
inline constexpr std::uint64_t kMaxReplyBytes = 1u << 20;
// The most of a failed reply's body kept in its Status error, in bytes: the text is
// logged with every line that fails.
inline constexpr std::size_t kMaxErrorDetailBytes = 1024;

// `base_url` without its trailing slashes, then "/chat/completions".
[[nodiscard]] std::string chat_completions_url(std::string_view base_url);

class LlmClient {
public:
    // Fails with NotConfigured when the key is empty or white space, with Http when the
    // HTTP client cannot be built (TLS setup, an unusable proxy). `http` carries the
    // proxy, and for tests the clock and TLS roots; its timeout is replaced by the
    // configuration's.
    [[nodiscard]] static std::expected<LlmClient, LlmError> build(LlmConfig config,
                                                                  net::HttpClientOptions http = {});

    // The polished text of one line. A blank source gives the draft without a request;
    // otherwise one HTTP exchange, whose failure is the error. Cancelling the awaiting
    // coroutine abandons the exchange. The exchange keeps what it needs: the client may
    // go before it ends.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::string, LlmError>> polish(PolishRequest request) const;

    [[nodiscard]] const LlmConfig& config() const { return config_; }

private:
    LlmClient(LlmConfig config, net::HttpClient http) : config_(std::move(config)), http_(std::move(http)) {}

    LlmConfig config_;
    net::HttpClient http_;
};

}  // namespace qx::llm

/*
 * Turns one polish request into a single HTTP POST, and the reply into cleaned text or an error.
 * The key check and HTTP setup happen once, in build; each polish then runs a free coroutine that
 * builds the body, sends it and passes a successful reply through parsing and cleaning.
 */
#include "qx/llm/llm_client.hpp"

#include <utility>

#include "qx/llm/chat_reply.hpp"
#include "qx/llm/polish_prompt.hpp"
#include "qx/unicode.hpp"

namespace qx::llm {

// A base of "v1//" becomes "v1/chat/completions"; an empty one gives the bare path.
std::string chat_completions_url(std::string_view base_url) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    return std::string(base_url) + "/chat/completions";
}

std::expected<LlmClient, LlmError> LlmClient::build(LlmConfig config, net::HttpClientOptions http) {
    // Checked first, so a blank key is NotConfigured even when the proxy is unusable too. Trimming
    // serves the check alone; the stored key stays as given.
    if (unicode::trim(config.api_key.expose()).empty()) return std::unexpected(LlmError::not_configured());
    http.timeout = config.timeout;
    auto client = net::HttpClient::build(std::move(http));
    if (!client) return std::unexpected(LlmError::http(std::move(client.error().message)));
    return LlmClient(std::move(config), std::move(*client));
}

namespace {

using Result = std::expected<std::string, LlmError>;

// The exchange holds its own copies, so the client may go before it ends.
boost::asio::awaitable<Result> polish_with(LlmConfig config, net::HttpClient http, PolishRequest request) {
    // Nothing was recognised: there is nothing to rewrite against.
    if (unicode::trim(request.source).empty()) co_return Result(std::move(request.draft));

    auto post = net::HttpRequest::post(chat_completions_url(config.base_url))
                    .bearer(config.api_key)
                    .body(chat_request_body(request, config.model, config.vendor), "application/json")
                    .timeout(config.timeout)
                    .max_body_bytes(kMaxReplyBytes);
    auto sending = http.send(std::move(post));
    auto reply = co_await std::move(sending);
    if (!reply) co_return Result(std::unexpect, LlmError::http(std::move(reply.error().message)));
    if (!reply->ok()) {
        // Only the start of an error page: the text goes into the warning of every line.
        std::string_view head = reply->body;
        // If a three-byte character starts at byte 1023, head[1024] is a continuation byte, so the
        // cut steps back to 1023 and drops that character whole.
        if (head.size() > kMaxErrorDetailBytes) {
            std::size_t cut = kMaxErrorDetailBytes;
            while (cut > 0 && (static_cast<unsigned char>(head[cut]) & 0xC0) == 0x80) --cut;  // a character's start
            head = head.substr(0, cut);
        }
        co_return Result(std::unexpect, LlmError::status_code(reply->status, unicode::to_well_formed(head)));
    }
    // An unreadable body is an error; only content that cleans down to nothing falls back to the
    // draft.
    auto content = read_chat_content(reply->body);
    if (!content) co_return Result(std::unexpect, std::move(content.error()));
    co_return Result(clean_reply(*content, request.draft));
}

}  // namespace

// Not a coroutine itself: the members are copied during the call, so `this` is not needed once it
// returns.
boost::asio::awaitable<Result> LlmClient::polish(PolishRequest request) const {
    return polish_with(config_, http_, std::move(request));
}

}  // namespace qx::llm

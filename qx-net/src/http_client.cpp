/*
 * Sends HTTP/1.1 requests and delivers the reply's body into memory or into a file. Both entry
 * points build a sink and run perform(), which checks the URL, picks a route, builds the request
 * and starts over for each redirect it follows. detail::use_stream opens the connection and runs
 * an Exchange on it; the Exchange sends, reads the head and feeds the body to the sink piece by
 * piece. Transport failures come back from use_stream, while failures of the HTTP conversation are
 * left in the Exchange, so perform() has to look at both.
 */
#include "qx/net/http_client.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "endpoint_url.hpp"
#include "qx/net/proxy_setting.hpp"
#include "qx/net/secure_url.hpp"
#include "stream_user.hpp"

namespace qx::net {

// What build() fixes once and the requests then read through a pointer to const, so that no
// request can change the settings of another. The clock is borrowed, not owned: one passed in the
// options has to outlive the client and the requests started from it.
struct HttpClient::State {
    std::string user_agent;
    rt::Duration timeout{};
    std::uint64_t max_body_bytes = 0;
    rt::RuntimeClock* clock = nullptr;
    std::shared_ptr<const TlsClientConfig> tls;
    std::optional<ProxyEndpoint> proxy;
};

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Kind = HttpError::Kind;
using Fail = std::unexpected<HttpError>;

// The largest body kept from a download's non-2xx reply, in bytes.
constexpr std::uint64_t kMaxErrorBodyBytes = 1u << 20;
// Why a plain http:// URL to another machine is not sent.
constexpr std::string_view kPlainHttpRefused = "plain http:// only to this machine (use https://)";
// The piece of body read at a time, in bytes.
constexpr std::size_t kReadChunk = 64u << 10;

HttpError error(Kind kind, std::string message) { return HttpError{kind, std::move(message)}; }
// A failure after the server's reply had begun.
HttpError answered_error(Kind kind, std::string message) { return HttpError{kind, std::move(message), true}; }

// A whole number of seconds is written as such: 30000 ms gives "30s", 1500 ms gives "1500ms".
// Fractions of a millisecond are dropped.
std::string duration_text(rt::Duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    return fmt::format("{}ms", ms);
}

// What a failed read of the reply means.
HttpError read_error(const boost::system::error_code& ec) {
    // The order matters: the HTTP library's limit and end-of-connection codes share a category
    // with its parse errors, so they have to be picked out before the category test below turns
    // the rest into protocol errors.
    if (ec == http::error::header_limit) return error(Kind::too_large, "reply head too large");
    if (ec == http::error::body_limit) return error(Kind::too_large, "reply body too large");
    if (ec == http::error::end_of_stream) return error(Kind::transfer, "connection closed before the reply");
    if (ec == http::error::partial_message || ec == asio::error::eof || ec == ssl::error::stream_truncated) {
        return error(Kind::transfer, "connection closed in the middle of the reply");
    }
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
        return error(Kind::protocol, "invalid reply: " + ec.message());
    }
    if (ec.category() == asio::error::get_ssl_category()) return error(Kind::transfer, "tls: " + ec.message());
    return error(Kind::transfer, "connection failed: " + ec.message());
}

// Plain http:// only reaches this machine: anything that leaves it goes over TLS.
bool usable_target(const detail::EndpointUrl& u) { return detail::is_secure_endpoint(u, SecureScheme::https, true); }

bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a reply's body goes.
class BodySink {
public:
    virtual ~BodySink() = default;
    // The reply's head has arrived; `length` is its announced body length.
    virtual std::optional<HttpError> begin(const HttpResponse& head, std::optional<std::uint64_t> length) = 0;
    // Called once per piece, in order. The bytes lie in a buffer that the next read overwrites, so
    // a sink has to use or copy them before it returns. An error returned from here or from
    // begin() ends the exchange.
    virtual std::optional<HttpError> write(std::string_view bytes) = 0;
};

// Keeps the body in a string, up to a limit.
class MemorySink final : public BodySink {
public:
    MemorySink(std::string& out, std::uint64_t limit) : out_(out), limit_(limit) {}

    std::optional<HttpError> begin(const HttpResponse&, std::optional<std::uint64_t> length) override {
        out_.clear();
        // An announced length over the limit fails before the body is read; without an
        // announcement, write() finds the excess as it arrives.
        if (length && *length > limit_) return read_error(http::error::body_limit);
        // The reservation stops at 1 MiB, whatever length the server announces: for a reply that
        // claims 500 MB, the string grows beyond that only as bytes come in.
        if (length) out_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kMaxErrorBodyBytes)));
        return std::nullopt;
    }
    std::optional<HttpError> write(std::string_view bytes) override {
        if (out_.size() + bytes.size() > limit_) return read_error(http::error::body_limit);
        out_.append(bytes);
        return std::nullopt;
    }

private:
    std::string& out_;
    std::uint64_t limit_;
};

// A 2xx body into "{path}.part" (renamed to `path` when complete), any other into memory.
class FileSink final : public BodySink {
public:
    // part_ is built from the member path_, not from the moved-from parameter, which relies on
    // path_ being declared first. Both names lie in one directory, so the final rename stays
    // within it.
    FileSink(std::filesystem::path path, DownloadProgress progress, std::string& error_body)
        : path_(std::move(path)), part_(path_.string() + ".part"), progress_(std::move(progress)),
          memory_(error_body, kMaxErrorBodyBytes) {}
    ~FileSink() override { abandon(); }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    std::optional<HttpError> begin(const HttpResponse& head, std::optional<std::uint64_t> length) override {
        abandon();
        to_file_ = head.ok();
        if (!to_file_) return memory_.begin(head, length);
        file_ = std::fopen(part_.c_str(), "wbe");  // close-on-exec
        if (file_ == nullptr) return file_error("cannot open download file");
        total_ = length;
        received_ = 0;
        return std::nullopt;
    }

    std::optional<HttpError> write(std::string_view bytes) override {
        if (!to_file_) return memory_.write(bytes);
        if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
            return file_error("cannot write download file");
        }
        received_ += bytes.size();
        if (progress_) progress_(received_, total_);
        return std::nullopt;
    }

    // Moves the complete file into place.
    std::optional<HttpError> finish() {
        if (!to_file_) return std::nullopt;
        // Buffered bytes can still fail to be written (a full disk, for example), so the flush is
        // checked before the rename. Its errno is saved because fclose() may change it.
        const bool flushed = std::fflush(file_) == 0;
        const int flush_errno = errno;
        std::fclose(file_);
        file_ = nullptr;
        if (!flushed) {
            errno = flush_errno;
            return file_error("cannot write download file");
        }
        std::error_code ec;
        // Replaces a file already at path_; until this point the old one is untouched. If the
        // rename fails, to_file_ stays true and the destructor removes the partial file.
        std::filesystem::rename(part_, path_, ec);
        if (ec) return error(Kind::file, "cannot move download file into place: " + ec.message());
        to_file_ = false;
        return std::nullopt;
    }

    // Closes and removes a partial file.
    void abandon() {
        // The file is closed before it is removed. Both steps check and clear their own state, so
        // calling this twice, or with nothing open, does no harm.
        if (file_ != nullptr) {
            std::fclose(file_);
            file_ = nullptr;
        }
        if (to_file_) {
            std::error_code ec;
            std::filesystem::remove(part_, ec);
            to_file_ = false;
        }
    }

private:
    // Reads errno, so it has to be called straight after the failing call, or with errno put back
    // first as finish() does.
    static HttpError file_error(std::string_view what) {
        return error(Kind::file, fmt::format("{}: {}", what, std::generic_category().message(errno)));
    }

    std::filesystem::path path_;
    std::filesystem::path part_;
    DownloadProgress progress_;
    MemorySink memory_;
    std::FILE* file_ = nullptr;
    bool to_file_ = false;
    std::optional<std::uint64_t> total_;
    std::uint64_t received_ = 0;
};

// One request and its reply on a connected stream.
class Exchange final : public detail::StreamUser {
public:
    // Keeps references to the request and the sink, so both have to live until run() has finished.
    Exchange(const http::request<http::string_body>& request, bool follow_redirect, BodySink& sink)
        : request_(request), follow_redirect_(follow_redirect), sink_(sink) {}

    asio::awaitable<void> run(tcp::socket& stream) override { co_await exchange(stream); }
    asio::awaitable<void> run(ssl::stream<tcp::socket>& stream) override { co_await exchange(stream); }

    // Results are left here because run() returns nothing. When failure is set, response may still
    // hold a head that was read before things broke.
    HttpResponse response;
    std::optional<HttpError> failure;

    // Whether any byte of the server's reply had arrived, readable or not (an interim
    // head, a head cut off, over its limit or not HTTP at all): the server had the request.
    [[nodiscard]] bool reply_begun() const {
        // The tests cover, in turn, a complete final head, an interim one, bytes received but not
        // yet parsed, and bytes the parser has already consumed.
        return response.status != 0 || interim_seen_ || buffer_.size() > 0 || (reading_ && reading_->got_some());
    }

private:
    template <class Stream>
    asio::awaitable<void> exchange(Stream& stream) {
        // Send the request.
        auto [wec, written] = co_await http::async_write(stream, request_, asio::as_tuple(asio::use_awaitable));
        if (wec) {
            failure = error(Kind::transfer, "send failed: " + wec.message());
            co_return;
        }
        // Read the head, within its limit. Interim replies (100 Continue, 103 Early Hints)
        // come before it and are passed over: the reply is the first head that is not one.
        auto& buffer = buffer_;
        auto& reading = reading_;
        for (;;) {
            // A parser handles one message, so each head gets a new one. The buffer is kept, since
            // it may already hold the start of the next head.
            auto& next = reading.emplace();
            next.header_limit(static_cast<std::uint32_t>(kMaxHttpHeadBytes));
            next.body_limit(boost::none);  // the sink keeps its own limit
            // A reply to HEAD may announce a length but carries no body; without this the parser
            // would wait for one.
            if (request_.method() == http::verb::head) next.skip(true);
            auto [hec, hn] = co_await http::async_read_header(stream, buffer, next, asio::as_tuple(asio::use_awaitable));
            if (hec) {
                failure = read_error(hec);
                co_return;
            }
            const unsigned status = next.get().result_int();
            // 101 ends the loop too, because no further HTTP head follows it. For the sequence
            // 100, 103, 200 the first two are passed over and 200 becomes the reply.
            if (status < 100 || status >= 200 || status == 101) break;
            interim_seen_ = true;
        }
        auto& parser = *reading;
        const auto& head = parser.get();
        response.status = static_cast<std::uint16_t>(head.result_int());
        response.reason = std::string(head.reason());
        for (const auto& field : head) {
            response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        // A redirect that will be followed: its body is of no use.
        if (follow_redirect_ && is_redirect(response.status) && response.header("location")) co_return;

        // Read the body piece by piece into the sink.
        std::optional<std::uint64_t> length;
        if (const auto announced = parser.content_length()) length = *announced;
        if (auto e = sink_.begin(response, length)) {
            failure = std::move(e);
            co_return;
        }
        std::vector<char> piece(kReadChunk);
        while (!parser.is_done()) {
            // The parser writes into piece and moves data and size past what it wrote, so both are
            // set again before each read.
            parser.get().body().data = piece.data();
            parser.get().body().size = piece.size();
            auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            // need_buffer means only that piece is full while more of the body is to come.
            if (ec == http::error::need_buffer) ec = {};
            // A TLS peer that ends a body delimited by the end of the connection without
            // its close_notify: the end of the body when the framing allows it.
            if (ec == ssl::error::stream_truncated) parser.put_eof(ec);
            // size is now the room left: with 1536 of 65536 bytes unused, 64000 were received.
            // They go to the sink before ec is acted on, so bytes that arrived together with an
            // error are still delivered.
            const std::size_t got = piece.size() - parser.get().body().size;
            if (got > 0) {
                if (auto e = sink_.write(std::string_view(piece.data(), got))) {
                    failure = std::move(e);
                    co_return;
                }
            }
            // After put_eof() the code is clear for a body that ends with the connection, and
            // partial_message for one whose announced length or last chunk did not arrive.
            if (ec) {
                failure = read_error(ec);
                co_return;
            }
        }
    }

    const http::request<http::string_body>& request_;
    const bool follow_redirect_;
    BodySink& sink_;
    // What has come of the reply so far, kept past a failure or the deadline's cut.
    beast::flat_buffer buffer_;
    std::optional<http::response_parser<http::buffer_body>> reading_;
    bool interim_seen_ = false;
};

HttpError from_transport(const detail::TransportError& e, rt::Duration limit) {
    using Step = detail::TransportError::Step;
    switch (e.step) {
        case Step::timeout:
            return error(Kind::timeout, "request timed out after " + duration_text(limit));
        case Step::connect:
            return error(Kind::connect, "connect failed: " + e.ws.message);
        case Step::handshake:
            if (e.ws.kind == WsError::Kind::tls) return error(Kind::tls, e.ws.text());
            if (e.ws.kind == WsError::Kind::reset) return error(Kind::tls, "tls: connection closed during the handshake");
            return error(Kind::tls, "tls: " + e.ws.message);
        default:
            return error(Kind::proxy, detail::connector_proxy_text(e));
    }
}

// The scheme, host and port a URL reaches.
std::string origin(const detail::EndpointUrl& u) {
    // The default port is filled in, so an https URL without a port and the same one with :443
    // have the same origin. The host is compared as written.
    const std::uint16_t port = u.port != 0 ? u.port : (u.scheme == "https" ? 443 : 80);
    return fmt::format("{}://{}:{}", u.scheme, u.host, port);
}

// The URL a redirect leads to; nullopt when its Location cannot be used.
std::optional<std::string> redirect_target(const std::string& from, std::string_view location) {
    // The Location may be relative and is resolved against the URL just requested: ../z seen from
    // the path /x/y leads to /z on the same server.
    const auto base = boost::urls::parse_uri(from);
    const auto ref = boost::urls::parse_uri_reference(location);
    if (!base || !ref) return std::nullopt;
    boost::urls::url dest;
    if (!boost::urls::resolve(*base, *ref, dest)) return std::nullopt;
    dest.remove_fragment();
    return std::string(dest.buffer());
}

// st is held by value, so the settings live as long as the coroutine; sink is a reference that the
// awaiting caller keeps alive. Each pass of the loop is one complete request with its own
// use_stream call.
asio::awaitable<std::expected<HttpResponse, HttpError>> perform(std::shared_ptr<const HttpClient::State> st,
                                                                 HttpRequest request, BodySink& sink) {
    if (request.problem()) co_return Fail(error(Kind::invalid_request, *request.problem()));
    rt::RuntimeClock& clock = *st->clock;
    const rt::Duration limit = request.timeout().value_or(st->timeout);
    // One deadline for the whole request, redirects included.
    const rt::Instant deadline = clock.now() + limit;
    // redirects counts the ones already followed: with a maximum of 2, up to three requests go out
    // and a third redirect is an error.
    for (unsigned redirects = 0;; ++redirects) {
        // Where the request goes.
        auto url = detail::parse_endpoint_url(request.url());
        if (!url) co_return Fail(error(Kind::invalid_request, "invalid URL: " + url.error()));
        if (url->scheme != "http" && url->scheme != "https") {
            co_return Fail(error(Kind::invalid_request, "URL scheme not supported"));
        }
        if (!usable_target(*url)) co_return Fail(error(Kind::invalid_request, std::string(kPlainHttpRefused)));
        detail::Endpoint ep;
        ep.tls = url->scheme == "https";
        ep.host = url->host;
        ep.port = url->port != 0 ? url->port : (ep.tls ? 443 : 80);
        std::optional<ProxyEndpoint> route;
        // A loopback host is reached directly even with a proxy configured: seen from the proxy,
        // the name would mean the proxy's own machine.
        if (st->proxy && !is_loopback_host(ep.host)) route = st->proxy;

        // The request as it goes on the wire.
        http::request<http::string_body> req;
        req.method_string(request.method());
        req.target(url->target);
        req.version(11);
        req.set(http::field::host, url->authority);
        // Set only when the caller gave none: insert() below adds fields without replacing, so
        // both would go out.
        if (!st->user_agent.empty() && !request.header_value("user-agent")) {
            req.set(http::field::user_agent, st->user_agent);
        }
        for (const auto& [name, value] : request.headers()) req.insert(name, value);
        req.body() = request.body();
        req.prepare_payload();

        // Connect, send, read the reply.
        const bool follow = request.max_redirects() > 0;
        // A new Exchange per pass keeps a redirect's head out of the next response. With
        // max_redirects() at 0, a redirect is delivered to the caller like any other reply.
        Exchange exchange(req, follow, sink);
        auto done = co_await detail::use_stream(std::move(ep), std::move(route), deadline, clock, st->tls, exchange);
        // Any byte of a reply means the server had the request before whatever broke.
        const bool answered = exchange.reply_begun();
        if (!done) {
            HttpError e = from_transport(done.error(), limit);
            e.answered = answered;
            co_return Fail(std::move(e));
        }
        if (exchange.failure) {
            exchange.failure->answered = answered;
            co_return Fail(std::move(*exchange.failure));
        }
        HttpResponse& res = exchange.response;

        // A redirect to follow.
        const auto location = res.header("location");
        if (!follow || !is_redirect(res.status) || !location) co_return std::move(res);
        // A redirect that cannot be followed was still the server's reply.
        if (redirects >= request.max_redirects()) co_return Fail(answered_error(Kind::redirect, "too many redirects"));
        auto next = redirect_target(request.url(), *location);
        std::optional<detail::EndpointUrl> next_url;
        if (next) {
            if (auto parsed = detail::parse_endpoint_url(*next)) next_url = std::move(*parsed);
        }
        // The next pass would refuse such a URL as an invalid request; testing it here reports it
        // as a redirect failure that the server had answered.
        if (!next_url || !usable_target(*next_url)) {
            co_return Fail(answered_error(Kind::redirect, "redirect to an unusable location"));
        }
        // Credentials stay with the server they were meant for.
        if (origin(*next_url) != origin(*url)) {
            // Once removed, the fields stay off for the later hops, even if one leads back to the
            // first server.
            request.remove_header("authorization");
            request.remove_header("cookie");
        }
        // A 303 is followed by GET whatever the method was, a 301 or 302 only after a POST. 307
        // and 308 repeat the method and the body unchanged.
        if (res.status == 303 || ((res.status == 301 || res.status == 302) && request.method() == "POST")) {
            request.become_get();
        }
        request.set_url(std::move(*next));
    }
}

}  // namespace

const char* http_error_kind_name(HttpError::Kind kind) {
    switch (kind) {
        case Kind::invalid_request:
            return "invalid_request";
        case Kind::tls_setup:
            return "tls_setup";
        case Kind::proxy:
            return "proxy";
        case Kind::connect:
            return "connect";
        case Kind::tls:
            return "tls";
        case Kind::timeout:
            return "timeout";
        case Kind::transfer:
            return "transfer";
        case Kind::protocol:
            return "protocol";
        case Kind::too_large:
            return "too_large";
        case Kind::redirect:
            return "redirect";
        case Kind::file:
            return "file";
    }
    return "transfer";
}

std::expected<HttpClient, HttpError> HttpClient::build(HttpClientOptions options) {
    auto st = std::make_shared<State>();
    // A failed TLS setup or an unusable proxy setting surfaces here, before a client exists, so
    // requests find both ready to use.
    const TlsClientConfig::Result& tls = options.tls ? *options.tls : tls_client_config();
    if (!tls) return Fail(error(Kind::tls_setup, tls.error()));
    st->tls = *tls;
    if (const auto setting = trimmed_proxy_setting(options.proxy)) {
        auto parsed = parse_proxy_setting(*setting);
        if (!parsed) return Fail(error(Kind::proxy, detail::proxy_setting_text(parsed.error())));
        st->proxy = std::move(*parsed);
    }
    st->user_agent = std::move(options.user_agent);
    st->timeout = options.timeout;
    st->max_body_bytes = options.max_body_bytes;
    st->clock = options.clock != nullptr ? options.clock : &rt::steady_runtime_clock();
    return HttpClient(std::move(st));
}

namespace {

// The coroutines own a reference to the client's state, so that a request outlives
// the HttpClient object it was started from.
asio::awaitable<std::expected<HttpResponse, HttpError>> send_request(std::shared_ptr<const HttpClient::State> st,
                                                                     HttpRequest request) {
    std::string body;
    // The request's own limit wins over the client's. The string and the sink live in this
    // coroutine's frame, which outlasts the awaited perform().
    MemorySink sink(body, request.max_body_bytes().value_or(st->max_body_bytes));
    auto res = co_await perform(st, std::move(request), sink);
    if (res) res->body = std::move(body);
    co_return res;
}

asio::awaitable<std::expected<HttpResponse, HttpError>> download_request(std::shared_ptr<const HttpClient::State> st,
                                                                         HttpRequest request,
                                                                         std::filesystem::path path,
                                                                         DownloadProgress progress) {
    std::string error_body;
    FileSink sink(std::move(path), std::move(progress), error_body);
    auto res = co_await perform(st, std::move(request), sink);
    if (!res) co_return res;
    if (auto e = sink.finish()) co_return Fail(std::move(*e));
    // Success means that the reply was complete, not that it was 2xx: with another status no file
    // is put at the path, and the body is returned in the response instead.
    res->body = std::move(error_body);
    co_return res;
}

}  // namespace

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) const {
    return send_request(state_, std::move(request));
}

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::download(HttpRequest request,
                                                                             std::filesystem::path path,
                                                                             DownloadProgress progress) const {
    return download_request(state_, std::move(request), std::move(path), std::move(progress));
}

std::optional<std::string> https_proxy_from_env() {
    for (const char* name : {"HTTPS_PROXY", "https_proxy"}) {
        // The first name that is set decides, even with an empty value; the lower-case one is read
        // only when the upper-case one is unset.
        if (const char* value = std::getenv(name)) return std::string(value);
    }
    return std::nullopt;
}

}  // namespace qx::net

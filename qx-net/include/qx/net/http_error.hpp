#pragma once

// Why an HTTP request produced no response. A reply with any status is a response,
// not an error; these are the requests that could not be made or whose reply could
// not be read to its end.

#include <cstdint>
#include <string>

namespace qx::net {

struct HttpError {
    enum class Kind : std::uint8_t {
        invalid_request,  // the URL, method or a header cannot be sent; nothing was sent
        tls_setup,        // the TLS configuration could not be built
        proxy,            // the proxy setting is unusable, or the proxy failed or refused the tunnel
        connect,          // resolving or connecting to the server failed
        tls,              // the TLS handshake failed (certificate, host name, protocol)
        timeout,          // the request's deadline passed
        transfer,         // the connection failed or ended while sending or reading
        protocol,         // the reply is not valid HTTP/1.x
        too_large,        // the reply's head or body is over its limit
        redirect,         // a redirect cannot be followed (too many, no usable Location)
        file,             // a download could not be written to its file
    };

    Kind kind = Kind::transfer;
    // A one-line description for logs and the user ("connect failed: Connection
    // refused"). It never holds the URL's query, a header value or a proxy password.
    std::string message;
    // The server had begun its reply when it broke: any byte of it had arrived (an
    // interim 1xx head, a head cut off, over its limit or not HTTP at all, a body over
    // its limit, cut off or timed out), or its reply was a redirect that could not be
    // followed. The request reached the server and may have been acted on, so sending it
    // again is not the same request. False only when nothing came back at all.
    bool answered = false;

    friend bool operator==(const HttpError&, const HttpError&) = default;
};

// "invalid_request", "tls_setup", ... (the enumerator's name).
[[nodiscard]] const char* http_error_kind_name(HttpError::Kind kind);

}  // namespace qx::net

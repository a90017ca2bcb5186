/*
 * Sorts an error code into a WsError kind, testing single codes before whole categories: closed
 * and stream_truncated also belong to categories tested further down and would otherwise come out
 * as protocol and tls.
 */
#include "ws_error_code.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

namespace qx::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;

WsError ws_error_from(const boost::system::error_code& ec) {
    if (ec == beast::websocket::error::closed) {
        return {WsError::Kind::closed, {}};
    }
    // The peer ended the TCP connection (or TLS without its close_notify) without the
    // closing handshake.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        return {WsError::Kind::reset, {}};
    }
    const auto& cat = ec.category();
    if (cat == asio::error::get_ssl_category() || cat == asio::ssl::error::get_stream_category()) {
        return {WsError::Kind::tls, ec.message()};
    }
    // Both categories are taken from a sample code; which code it is does not matter, since only
    // its category is compared.
    if (cat == beast::websocket::make_error_code(beast::websocket::error::closed).category() ||
        cat == beast::http::make_error_code(beast::http::error::end_of_stream).category()) {
        return {WsError::Kind::protocol, ec.message()};
    }
    return {WsError::Kind::io, ec.message()};
}

}  // namespace qx::net::detail

/*
 * Provides the tests with a blocking HTTP request over a fresh connection and with a minimal
 * hand-built Ogg page.
 */
#include "dev_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace qx::devserver::test {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

Reply call(std::uint16_t port, const std::string& method, const std::string& target, const std::string& body,
           const std::string& token) {
    // Connect, write and read throw on failure, which ends the calling test.
    boost::asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req(http::string_to_verb(method), target, 11);
    req.set(http::field::host, "127.0.0.1");
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    req.body() = body;
    // Sets Content-Length from the body, so it has to follow the body assignment.
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    // The reply is already complete, so an error while closing is ignored.
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    return Reply{res.result_int(), std::string(res[http::field::location]), res.body()};
}

std::string ogg_page(std::uint64_t granule, std::uint32_t sequence) {
    // The zero bytes are appended one by one because a C string literal would end at the first of
    // them.
    std::string page = "OggS";
    page.push_back('\0');
    page.push_back('\0');
    for (int i = 0; i < 8; ++i) page.push_back(static_cast<char>(granule >> (8 * i)));
    for (int i = 0; i < 4; ++i) page.push_back(static_cast<char>(i == 0 ? 7 : 0));  // serial
    for (int i = 0; i < 4; ++i) page.push_back(static_cast<char>(sequence >> (8 * i)));
    page.append(4, '\0');  // CRC
    // One segment of 3 bytes; a length below 255 ends the packet on this page.
    page.push_back('\x01');
    page.push_back('\x03');
    page += "abc";
    return page;
}

}  // namespace qx::devserver::test

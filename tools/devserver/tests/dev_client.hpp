#pragma once

// Blocking HTTP and WebSocket calls to the development server for its tests.

#include <cstdint>
#include <string>
#include <vector>

namespace qx::devserver::test {

struct Reply {
    unsigned status = 0;
    std::string location;  // the Location header, if any
    std::string body;
};

// One request to 127.0.0.1:port; `token` adds "Authorization: Bearer {token}".
Reply call(std::uint16_t port, const std::string& method, const std::string& target, const std::string& body = "",
           const std::string& token = "");

// An Ogg page with one packet and this granule position (the CRC is not filled in).
std::string ogg_page(std::uint64_t granule, std::uint32_t sequence);

}  // namespace qx::devserver::test

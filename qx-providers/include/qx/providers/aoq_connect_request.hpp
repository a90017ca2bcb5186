#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qx::providers {

// One relay endpoint of the vendor's real-time audio service.
struct AoqRelay {
    std::string endpoint;
    std::int32_t port = 0;
    std::int32_t tcp_port = 0;
    std::int32_t route_index = 0;

    friend bool operator==(const AoqRelay&, const AoqRelay&) = default;
};

// What opens one session of the vendor's real-time audio service. `token` is a
// secret: never log this record.
struct AoqConnectRequest {
    std::string token;              // client token
    std::string sid;                // provider session identifier
    std::string cert_fingerprint;   // relay certificate fingerprint, possibly empty
    std::string workspace_id_hash;  // hashed workspace identifier, possibly empty
    std::vector<AoqRelay> relays;   // in the order to pass on
    std::uint32_t playback_sample_rate = 24000;  // Hz of the playback frames

    friend bool operator==(const AoqConnectRequest&, const AoqConnectRequest&) = default;
};

}  // namespace qx::providers

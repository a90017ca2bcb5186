#pragma once

#include <boost/system/error_code.hpp>

#include "qx/net/ws_error.hpp"

namespace qx::net::detail {

// Classifies an error of the socket, TLS or WebSocket layers (not a refused upgrade,
// which needs the response).
[[nodiscard]] WsError ws_error_from(const boost::system::error_code& ec);

}  // namespace qx::net::detail

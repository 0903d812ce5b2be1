// The authorization of a tunnel upgrade in corlan-devcloud: the path names
// the device, the subprotocol is ra-proxy, the bearer token was minted for
// that device, and a sticky-proxy cookie must name this proxy.
#pragma once

#include "devcloud.h"

#include <string>

namespace devcloud {

// The answer to a WebSocket upgrade on the tunnel path: status 101 accepts it
// for camid; anything else is answered (or dropped) as the reply says.
http_reply check_tunnel_upgrade(app& a, const http_request& req, const std::string& subprotocols, long& camid);

}  // namespace devcloud

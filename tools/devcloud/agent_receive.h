// Messages from the agent in corlan-devcloud, seen chunk by chunk: DATA goes
// to its public connection as it arrives, a whole message is counted and
// logged, and the first text message is the hello whose forwards get public
// listeners.
#pragma once

#include "devcloud.h"

#include <cstddef>

namespace devcloud {

// One chunk of a message from the agent on tunnel s.
int on_ws_receive(app& a, tunnel_session& s, const unsigned char* data, size_t len);

}  // namespace devcloud

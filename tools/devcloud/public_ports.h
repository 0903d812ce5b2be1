// The public side's listeners and ports in corlan-devcloud: one listening
// socket per forward of a tunnel's hello (on the port the same forward of the
// same device had before, when it is free), and the accepting of public
// connections, each a new client of the tunnel with an id of its own.
#pragma once

#include "devcloud.h"

namespace devcloud {

// Opens a listener for every forward of the tunnel's hello and announces it
// on stdout.
void open_listeners(app& a, tunnel_session& s);
// Closes the listeners of a tunnel that went down; each then belongs to no
// tunnel.
void detach_listeners(app& a, const tunnel_session& s);

// The lws protocol callback of the public listeners.
int public_listener_callback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len);

}  // namespace devcloud

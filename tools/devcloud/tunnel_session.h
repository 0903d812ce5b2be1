// The life of a tunnel in corlan-devcloud: an accepted upgrade becomes a
// session when its WebSocket is established, a newer tunnel of the same
// device replaces the older one, and a tunnel that goes down takes its
// public connections and listeners with it. Sessions are looked up by id or
// by WebSocket, so a connection that lws closes later than its tunnel never
// reaches freed state.
#pragma once

#include "devcloud.h"

#include <string>
#include <vector>

namespace devcloud {

// "camid <n>", as log lines name a device.
std::string camid_text(long camid);
// Closes a connection from the loop's next pass.
void kill_async(struct lws* wsi);

// Remembers an accepted upgrade until its WebSocket is established.
void accept_tunnel_upgrade(app& a, struct lws* wsi, long camid);
// The session of an id (null when unknown), the same only while connected,
// and the session of a tunnel WebSocket.
tunnel_session* session_by_id(app& a, int id);
tunnel_session* connected_session(app& a, int id);
tunnel_session* session_of_ws(app& a, const struct lws* wsi);
// The connected tunnel for camid (0: the most recently established one).
tunnel_session* target_tunnel(app& a, long camid);
// The latest session of every camid, in camid order.
std::vector<const tunnel_session*> latest_sessions(const app& a);
// Stops (false) or restarts (true) reading the tunnel WebSocket, whatever the
// public sockets' queues say.
void hold_tunnel_reading(tunnel_session& s, bool enabled);
// Closes the tunnel WebSocket; the agent is expected to reconnect.
void drop_tunnel(app& a, tunnel_session& s);

// The lws protocol callback of the tunnel WebSocket ("ra-proxy" on the
// service vhost).
int tunnel_ws_callback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len);

}  // namespace devcloud

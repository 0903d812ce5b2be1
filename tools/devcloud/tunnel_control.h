// The control routes of corlan-devcloud's tunnel proxy.
#pragma once

#include "devcloud.h"

namespace devcloud {

// Each handler takes the shared app, whose tunnels member holds the proxy state kept by
// tunnel_proxy.cpp, together with one parsed request, and returns the whole reply as an http_reply
// value.
http_reply get_tunnels(app& a, const http_request& req);
http_reply post_tunnel_send(app& a, const http_request& req);
http_reply post_tunnel_probe(app& a, const http_request& req);
http_reply get_tunnel_probes(app& a, const http_request& req);
http_reply post_tunnel_drop(app& a, const http_request& req);
http_reply get_tunnel_messages(app& a, const http_request& req);
http_reply get_tunnel_stats(app& a, const http_request& req);
http_reply post_tunnel_reading(app& a, const http_request& req);
http_reply get_tunnel_clients(app& a, const http_request& req);

}  // namespace devcloud

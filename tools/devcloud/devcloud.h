// Process-wide configuration and state of corlan-devcloud: the record every
// role and room of the process reaches from a connection (app_of).
#pragma once

#include "config.h"
#include "http_exchange.h"
#include "log.h"
#include "registry.h"
#include "tls_edge.h"
#include "tunnel_state.h"

namespace devcloud {

struct app {
  config cfg;
  registry reg;
  exchange_table exchanges;
  tunnel_proxy tunnels;
  struct lws_vhost* service_vhost = nullptr;
  tls_edge_ptr edge;  // TLS for the service port, when its thread serves it
};

// The app attached as user pointer to the vhost of a connection.
app& app_of(struct lws* wsi);
// The exchanges of the "http" connections (every vhost's).
exchange_table& exchanges_of(struct lws* wsi);
// The app, as the role state of the "http" protocols.
void* app_state_of(struct lws* wsi);

}  // namespace devcloud

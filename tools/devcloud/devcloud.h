// Process-wide configuration and state of corlan-devcloud, shared by the
// roles (token service, proxy API, control) and the lws protocol tables.
#pragma once

#include "http_exchange.h"
#include "registry.h"
#include "tls_edge.h"
#include "tunnel_proxy.h"

#include <string>
#include <utility>
#include <vector>

namespace devcloud {

struct config {
  bool http = false;         // plain HTTP on the service vhost instead of TLS
  bool tls_in_loop = false;  // TLS in the lws loop itself, without the edge thread
  std::string listen = "127.0.0.1";
  int port = 0;
  int control_port = 0;
  std::string host = "localhost";
  std::string state_dir;
  std::string cert, key, ca;
  std::string token_path = "/v1/token";
  std::string proxy_api_path = "/api/ws-endpoint";
  std::vector<std::pair<std::string, std::string>> devices;  // serial, password
  std::string public_listen = "127.0.0.1";                   // where the tunnel's public ports listen
  int public_port_base = 0;                                  // first public port; 0: the system picks
  bool reuse_client_ids = false;                             // the lowest free client id, not the next one
  std::string ready_file;                                    // JSON announcement of the listeners; "" for none
};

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

// Answers a request on the service vhost (token service, proxy API, 404).
http_reply answer_service(void* app_ptr, const http_request& req);
// Accepts or refuses a WebSocket upgrade on the service vhost; the return
// value is what LWS_CALLBACK_HTTP_CONFIRM_UPGRADE expects.
int confirm_service_upgrade(app& a, struct lws* wsi);
// Answers a request on the control vhost.
http_reply answer_control(void* app_ptr, const http_request& req);

// lws protocol callbacks, one per vhost.
int service_http_callback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len);
int control_http_callback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len);
// Adopts the connections the TLS edge hands over (its pipe, watched by the loop).
int edge_handoff_callback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len);

// Writes one log line to stderr.
void log_line(const std::string& line);

}  // namespace devcloud

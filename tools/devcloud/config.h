// The configuration of corlan-devcloud, as the command line sets it.
#pragma once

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

}  // namespace devcloud

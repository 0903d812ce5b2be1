// Test support: runs a real corlan-devcloud for a test, reads its ready file
// and wraps the control interface (scripted answers, recorded requests,
// devices, minted tokens, the tunnel proxy) in plain calls.
#pragma once

#include "process.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

struct devcloud_options {
  bool http = false;
  std::string host = "localhost";
  std::vector<std::string> devices;  // "SERIAL:PASSWORD"
  std::vector<std::string> extra_args;
};

struct recorded_request {
  std::string service, method, path, authorization, cookie, host, origin;
  int status = 0;  // 0 when the devcloud closed the connection without answering
};

struct tunnel_forward {
  int index = 0;
  std::string name;
  int public_port = 0;
};

struct tunnel_info {
  int id = 0;  // session number, from 1
  long camid = 0;
  bool connected = false;
  std::string hello;  // compact JSON text of the hello, "" if none
  std::vector<tunnel_forward> forwards;
  int clients = 0;   // live public connections
  int sessions = 0;  // tunnels accepted so far for this camid
};

struct probe_result {
  bool answered = false;
  char reply_type = 0;
  size_t reply_length = 0;
  bool id_matches = false;
  double timestamp = 0;  // the agent's clock, seconds since the epoch
  double rate_mbps = 0;
};

// A message the agent sent on the tunnel (DATA bodies are not kept).
struct agent_message {
  char type = 0;  // the type byte; 't' for a text message
  size_t length = 0;
  int client_id = -1;
  std::string hex;  // its first 64 bytes at most
};

// A live public connection of the tunnel, as the devcloud sees it.
struct public_client {
  int client_id = 0;
  int forward = 0;
  bool realtime = false;
  uint64_t from_agent = 0;  // DATA bytes from the agent for it
  bool data_seen = false;
  uint64_t data_before_first = 0;  // DATA bytes the agent sent (any client) before this client's first
};

class devcloud {
 public:
  // Starts CORLAN_DEVCLOUD_BIN with a ready file in a directory of its own and
  // waits (30 s max: a loaded machine and a sanitizer build start slowly) for
  // that file; ADD_FAILURE with describe() on failure.
  explicit devcloud(const devcloud_options& options = {});
  ~devcloud();  // SIGTERM, wait, SIGKILL if needed; a non-zero exit is a test failure
  devcloud(const devcloud&) = delete;
  devcloud& operator=(const devcloud&) = delete;

  // SIGKILL, as a crash would end it; the destructor then expects nothing more.
  void crash();
  bool ready() const;                     // the ready file appeared and held the ports
  const std::string& ready_file() const;  // its path (removed by the devcloud when it exits)
  int port() const;
  int control_port() const;
  const std::string& ca_file() const;  // "" in --http mode
  const std::string& host() const;
  std::string service_url() const;  // "<scheme>://<host>:<port>", as in the ready line

  void script(const std::string& service, int status, const std::string& body = "", int count = 1, bool close = false);
  std::vector<recorded_request> requests(const std::string& service = "");
  std::string mint_token(const std::string& serial = "");
  void add_device(const std::string& serial, const std::string& password);
  void reset();
  child_process& proc();

  // The latest tunnel of every camid.
  std::vector<tunnel_info> tunnels();
  // Waits until a tunnel is connected and its hello has arrived (so its public
  // ports listen) and (if min_sessions>1) at least that many sessions were accepted for it.
  bool wait_for_tunnel(std::chrono::milliseconds timeout, int min_sessions = 1);
  int public_port(const std::string& forward_name);  // of the current connected tunnel; 0 if none
  // Sends bytes to the agent as one message, in frames of the given sizes (the
  // rest of the bytes, if any, in one more frame); false on non-200.
  bool send_raw(const std::string& bytes, const std::vector<size_t>& fragments = {}, bool text = false);
  // Sends binary messages to the agent back to back in one go; false on non-200.
  bool send_burst(const std::vector<std::string>& messages);
  int start_probe(const std::string& kind, uint64_t size, int fragments = 0);  // -1 on failure
  probe_result wait_for_probe(int probe, std::chrono::milliseconds timeout);   // answered=false on timeout
  void drop_tunnel();
  std::vector<agent_message> agent_messages(char type = 0);  // type 0: all
  // Stops (false) or restarts reading the tunnel WebSocket; false on non-200.
  bool set_tunnel_reading(bool enabled);
  std::vector<public_client> public_clients();  // of the current connected tunnel

 private:
  bool parse_ready_file();
  http_answer control(const std::string& method, const std::string& path, const std::string& body = "");

  temp_dir ready_dir_;
  std::unique_ptr<child_process> proc_;
  std::string host_, ready_file_, ca_file_, service_url_;
  int port_ = 0, control_port_ = 0;
  bool ready_ = false;
};

}  // namespace testsupport

// Test support: a small stand-in for the agent's tunnel side. It opens the
// tunnel WebSocket to a devcloud with the agent's handshake (subprotocol
// "ra-proxy", raw token in Authorization, optional sticky cookie), sends a
// hello, echoes or sinks DATA, answers both probes, and records what the
// proxy sent, frame by frame. One lws client context runs on its own thread.
// Fake agents over TLS should not overlap in time within one test process:
// lws 4.1 contexts that each set up OpenSSL leak its state when they overlap
// (plain fake agents do not set it up and may overlap freely).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

struct fake_forward {
  std::string name = "web";
  std::string protocol = "http";
  std::string host = "127.0.0.1";
  int port = 8080;
  bool realtime = false;
};

struct fake_agent_options {
  int port = 0;                    // devcloud service port
  std::string ca_file;             // TLS verified against this CA when set; plain ws otherwise
  std::string host = "localhost";  // connect address, Host and Origin
  std::string path;                // "/tunnel/<camid>"
  std::string token;               // Authorization value; none when empty
  std::string cookie;              // whole Cookie value, e.g. "QOR_PROXY_STICKY=devcloud-1"; none when empty
  std::string subprotocol = "ra-proxy";
  std::vector<fake_forward> forwards = {fake_forward{}};
  bool send_hello = true;
  bool echo = true;          // DATA from the proxy goes back on the same client
  bool honour_pause = true;  // streams stop on PAUSE until RESUME
};

// One message from the proxy as the agent received it.
struct proxy_message {
  bool text = false;
  size_t length = 0;
  std::string bytes;           // the whole message up to 4096 bytes, else its first 64 bytes
  std::vector<size_t> frames;  // sizes of the WebSocket frames it came in
};

// The hello the agent sends for these forwards (compact JSON).
std::string hello_json(const std::vector<fake_forward>& forwards);

class fake_agent {
 public:
  explicit fake_agent(const fake_agent_options& options);  // connects at once
  ~fake_agent();                                           // closes the connection and stops its thread
  fake_agent(const fake_agent&) = delete;
  fake_agent& operator=(const fake_agent&) = delete;

  // Waits for the answer to the upgrade; true when the tunnel is established.
  bool wait_established(std::chrono::milliseconds timeout);
  // Waits until the attempt failed or the established tunnel closed.
  bool wait_closed(std::chrono::milliseconds timeout);
  // 101 once established, else the status of the refusal (0: no answer yet, or dropped).
  int handshake_status();
  bool established();
  bool closed();

  void send(const std::string& bytes, bool text = false);       // one message to the proxy
  void send_data(uint16_t client, const std::string& payload);  // DATA in 64 KiB messages
  void close_client(uint16_t client);                           // CLOSE
  // Sends total bytes of pattern_byte(i) as DATA for client, paced by PAUSE/RESUME.
  void stream(uint16_t client, size_t total);
  size_t streamed(uint16_t client);  // bytes of a stream handed to lws so far
  void set_reading(bool on);         // stop or restart reading the WebSocket
  int socket_fd();                   // the tunnel's socket, for its TCP state; -1 when none

  std::vector<proxy_message> messages(char type = 0);  // type 0: all
  std::string client_data(uint16_t client);            // DATA payload received for client
  size_t client_bytes(uint16_t client);
  // Polls cond every few milliseconds until it holds or timeout.
  bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

  static unsigned char pattern_byte(size_t i) { return static_cast<unsigned char>((i * 31 + i / 4099) & 0xff); }

  struct state;

 private:
  std::unique_ptr<state> s_;
};

}  // namespace testsupport

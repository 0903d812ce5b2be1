// A TCP relay on 127.0.0.1 in front of a devcloud that makes the cloud slow
// where a test says. In front of a plain-HTTP devcloud: a request whose path
// starts with a rule's prefix is never answered, answered late, or answered
// with its body (or, for a head without body such as the upgrade's 101, its
// head) trickled one byte at a time. A rule without prefix applies to whole
// connections (also in front of TLS, whose handshake it then stalls): the
// connection after `skip` others gets no byte from the cloud, gets them late,
// or one at a time. Every other byte passes as it is, so the WebSocket after
// an upgrade works through it too.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

enum class stall { never, late, trickle };

struct stall_rule {
  std::string path_prefix;  // e.g. "/v1/token", "/api/ws-endpoint", "/tunnel/"
  stall behaviour = stall::never;
  std::chrono::milliseconds pause{0};  // late: before the request goes on; trickle: between two bytes
  int times = 1;                       // requests it applies to
  int skip = 0;                        // without prefix: connections left alone before it applies
};

class stall_relay {
 public:
  // http: requests are read for their paths; otherwise (TLS) only rules
  // without prefix apply and every byte passes at once.
  explicit stall_relay(int upstream_port, bool http = true);
  ~stall_relay();
  stall_relay(const stall_relay&) = delete;
  stall_relay& operator=(const stall_relay&) = delete;

  int port() const { return port_; }
  void add(const stall_rule& rule);
  // Requests that a rule applied to so far.
  int stalled() const { return stalled_; }
  // True while no rule is left to apply.
  bool rules_used_up();

 private:
  void accept_loop();
  void serve(int client);
  bool take_rule(const std::string& path, stall_rule& rule);
  bool take_connection_rule(stall_rule& rule);

  int upstream_port_;
  bool http_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> stalled_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<stall_rule> rules_;
  std::vector<std::thread> connections_;
  std::vector<int> open_fds_;
};

}  // namespace e2e

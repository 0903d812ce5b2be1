// Test support for traffic through the tunnel: a local TCP service on
// 127.0.0.1 (echo, source or sink, optionally stalling before it starts),
// public-side clients that stream a deterministic byte pattern and check
// what comes back by SHA-256, and the resident memory of a process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A deterministic byte stream: the same seed gives the same bytes.
class pattern {
 public:
  explicit pattern(uint32_t seed) : state_(seed * 2654435761u + 1) {}
  void fill(uint8_t* out, size_t n);

 private:
  uint32_t state_;
};

class sha256 {
 public:
  sha256();
  ~sha256();
  sha256(const sha256&) = delete;
  sha256& operator=(const sha256&) = delete;
  void update(const void* data, size_t n);
  std::string hex();  // finalises

 private:
  void* ctx_;
};

// SHA-256 of the first n bytes of pattern(seed).
std::string pattern_sha256(uint32_t seed, uint64_t n);

// What one connection of the local service saw.
struct connection_record {
  uint64_t received = 0;
  uint64_t sent = 0;
  std::string received_sha;  // of everything received, once the peer closed
  bool peer_closed = false;
  bool ended = false;  // the connection is over, whichever way (close, reset, failed write)
};

class tcp_service {
 public:
  enum class kind {
    echo,    // writes back what it reads
    source,  // writes source_bytes of pattern(seed), then closes
    sink,    // reads until the peer closes, hashing what it reads
    reset,   // reads source_bytes (0: none), then resets the connection (RST)
    silent,  // never reads and never writes; waits until the peer closes
  };
  struct options {
    kind mode = kind::echo;
    uint64_t source_bytes = 0;
    uint32_t seed = 1;
    std::chrono::milliseconds stall{0};  // per connection, before the first read or write
    size_t chunk = 64 * 1024;
    // When set, each connection also waits (stall at most) until it holds.
    std::function<bool()> start_when;
  };

  explicit tcp_service(const options& o);
  ~tcp_service();
  tcp_service(const tcp_service&) = delete;
  tcp_service& operator=(const tcp_service&) = delete;

  int port() const { return port_; }
  size_t accepted() const { return accepted_; }
  // A copy of the record of each connection, in the order accepted.
  std::vector<connection_record> records();
  uint64_t total_received();

 private:
  void serve_new(int fd);
  void serve(int fd, size_t index);

  options options_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;  // one per connection, in the order accepted
  std::vector<int> fds_;              // of each connection, -1 once it is over
  std::vector<size_t> finished_;      // connections whose thread has nothing left to do
  std::vector<connection_record> records_;
};

// A port on 127.0.0.1 that refuses connections (bound, never listened on).
class refused_port {
 public:
  refused_port();
  ~refused_port();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A TCP server on 127.0.0.1 that speaks no protocol: it accepts, reads what
// arrives for a moment (kept for inspection), writes `answer` (may be empty)
// and closes, once per connection.
class rude_server {
 public:
  explicit rude_server(std::string answer);
  ~rude_server();
  rude_server(const rude_server&) = delete;
  rude_server& operator=(const rude_server&) = delete;
  int port() const { return port_; }
  size_t accepted() const { return accepted_; }
  std::string received();  // everything read so far, all connections together
  std::vector<std::chrono::steady_clock::time_point> accept_times();

 private:
  void serve(int fd);

  std::string answer_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> accepted_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::string received_;
  std::vector<std::chrono::steady_clock::time_point> accept_times_;
};

// A port on 127.0.0.1 that was free a moment ago (bound to 0, then released).
int free_local_port();

// Number of open file descriptors of a process (entries of /proc/PID/fd), -1 when unreadable.
int open_fds(pid_t pid);

// Connects to 127.0.0.1:port; -1 on failure.
int connect_local(int port);

struct exchange_result {
  bool ok = false;  // everything sent and the expected byte count received in time
  uint64_t sent = 0;
  uint64_t received = 0;
  std::string received_sha;
  std::string error;
};

// Sends `bytes` of pattern(seed) on a fresh connection to port while reading
// what comes back until `expect` bytes arrived (or, with expect_eof, until
// the peer closes); then closes, once hold_open (when given) has returned
// true. stall delays the first read.
exchange_result stream_exchange(int port, uint32_t seed, uint64_t bytes, uint64_t expect, bool expect_eof,
                                std::chrono::milliseconds timeout, std::chrono::milliseconds stall = {},
                                const std::function<bool()>& hold_open = {});

// Streams pattern(seed) to an echo service on port and reads it back until
// stop() holds, then sends no more and reads the rest. ok when everything
// sent came back, in order (received_sha is that of the first `received`
// bytes of the pattern) and the peer did not close first.
exchange_result echo_until(int port, uint32_t seed, const std::function<bool()>& stop,
                           std::chrono::milliseconds timeout);

// Resident memory of a process in kB (VmRSS), 0 when unreadable.
long resident_kb(pid_t pid);

}  // namespace testsupport

// corlan-loadgen: the benchmark's load tool. "serve" is the device-side local
// service; the other commands are public-side clients that drive it through
// whatever sits between (nothing, a relay, an ssh forward or the tunnel).
// Each client connection starts with a 13-byte request: one op byte, the byte
// count (u64, big endian) and a read rate (u32 bytes/s, 0 = as fast as possible).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
constexpr size_t io_size = 128 * 1024;
constexpr size_t request_size = 13;

enum op : uint8_t { op_send = 'S', op_receive = 'R', op_echo = 'E' };

struct request {
  uint8_t kind = 0;
  uint64_t count = 0;
  uint32_t rate = 0;
};

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "corlan-loadgen: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

bool write_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, size_t len) {
  char* p = static_cast<char*>(data);
  while (len > 0) {
    ssize_t n = recv(fd, p, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

void set_nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Connects to 127.0.0.1:port; returns the socket or -1.
int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool send_request(int fd, const request& r) {
  uint8_t b[request_size];
  b[0] = r.kind;
  for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<uint8_t>(r.count >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) b[9 + i] = static_cast<uint8_t>(r.rate >> (24 - 8 * i));
  return write_all(fd, b, sizeof b);
}

bool receive_request(int fd, request& r) {
  uint8_t b[request_size];
  if (!read_all(fd, b, sizeof b)) return false;
  r.kind = b[0];
  r.count = 0;
  for (int i = 0; i < 8; ++i) r.count = (r.count << 8) | b[1 + i];
  r.rate = 0;
  for (int i = 0; i < 4; ++i) r.rate = (r.rate << 8) | b[9 + i];
  return true;
}

// Waits up to 50 ms for the socket to be ready; false when it is not.
bool ready(int fd, short events) {
  pollfd p{};
  p.fd = fd;
  p.events = events;
  return poll(&p, 1, 50) != 0;
}

// Sends count bytes (stops early when the peer goes away or the deadline
// passes, even while the peer reads nothing).
uint64_t pump_out(int fd, uint64_t count, double deadline_s = 0) {
  // Bytes that do not compress (dbclient compresses what it forwards): a
  // block of a simple generator, repeated further apart than zlib looks back.
  static const std::vector<char> block = [] {
    std::vector<char> b(io_size);
    uint32_t x = 2463534242u;
    for (char& c : b) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x >> 24);
    }
    return b;
  }();
  const auto start = clock_type::now();
  uint64_t sent = 0;
  while (sent < count) {
    if (deadline_s > 0 && !ready(fd, POLLOUT)) {
      if (seconds_since(start) > deadline_s) break;
      continue;
    }
    const size_t len = static_cast<size_t>(std::min<uint64_t>(io_size, count - sent));
    ssize_t n = send(fd, block.data(), len, MSG_NOSIGNAL | (deadline_s > 0 ? MSG_DONTWAIT : 0));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    sent += static_cast<uint64_t>(n);
    if (deadline_s > 0 && seconds_since(start) > deadline_s) break;
  }
  return sent;
}

// Reads count bytes, at most rate bytes per second when rate is not 0, or
// until the deadline passes.
uint64_t pump_in(int fd, uint64_t count, uint32_t rate, double deadline_s = 0) {
  std::vector<char> block(io_size);
  const auto start = clock_type::now();
  uint64_t got = 0;
  while (got < count) {
    size_t len = static_cast<size_t>(std::min<uint64_t>(io_size, count - got));
    if (rate > 0) {
      const double allowed = seconds_since(start) * rate - static_cast<double>(got);
      if (allowed < 1024) {
        usleep(10000);
        if (deadline_s > 0 && seconds_since(start) > deadline_s) break;
        continue;
      }
      len = std::min(len, static_cast<size_t>(allowed));
    }
    if (deadline_s > 0 && !ready(fd, POLLIN)) {
      if (seconds_since(start) > deadline_s) break;
      continue;
    }
    ssize_t n = recv(fd, block.data(), len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
    if (deadline_s > 0 && seconds_since(start) > deadline_s) break;
  }
  return got;
}

void echo_loop(int fd) {
  char block[4096];
  for (;;) {
    ssize_t n = recv(fd, block, sizeof block, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !write_all(fd, block, static_cast<size_t>(n))) return;
  }
}

void serve_connection(int fd) {
  request r;
  if (receive_request(fd, r)) {
    if (r.kind == op_send) {
      pump_out(fd, r.count);
    } else if (r.kind == op_receive) {
      if (pump_in(fd, r.count, r.rate) == r.count) write_all(fd, "K", 1);
    } else if (r.kind == op_echo) {
      set_nodelay(fd);
      echo_loop(fd);
    }
  }
  close(fd);
}

// serve: listens on 127.0.0.1 (port 0: the system picks), prints "port N",
// one thread per connection.
int cmd_serve(int port) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  if (listen(lfd, 4096) != 0) die("listen");
  socklen_t len = sizeof addr;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("port %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  for (;;) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        usleep(10000);
        continue;
      }
      die("accept");
    }
    std::thread(serve_connection, fd).detach();
  }
}

// One stream of a transfer: 'down' reads count bytes the service sends,
// 'up' sends count bytes and waits for the service's receipt.
bool run_stream(int port, bool down, uint64_t count) {
  int fd = connect_loopback(port);
  if (fd < 0) return false;
  request r;
  r.kind = down ? op_send : op_receive;
  r.count = count;
  bool ok = send_request(fd, r);
  if (ok && down) ok = pump_in(fd, count, 0) == count;
  if (ok && !down) {
    char k = 0;
    ok = pump_out(fd, count) == count && read_all(fd, &k, 1) && k == 'K';
  }
  close(fd);
  return ok;
}

// transfer PORT down|up STREAMS BYTES_PER_STREAM: prints "bytes B seconds S".
int cmd_transfer(int port, bool down, int streams, uint64_t count) {
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  const auto start = clock_type::now();
  for (int i = 0; i < streams; ++i)
    threads.emplace_back([&] {
      if (!run_stream(port, down, count)) ++failed;
    });
  for (auto& t : threads) t.join();
  const double s = seconds_since(start);
  if (failed > 0) {
    std::fprintf(stderr, "corlan-loadgen: %d of %d streams failed\n", failed.load(), streams);
    return 1;
  }
  std::printf("bytes %llu seconds %.6f\n", static_cast<unsigned long long>(count) * streams, s);
  return 0;
}

// blast PORT down|up STREAMS SECONDS [RATE]: streams that move data for a
// while (the load behind a latency measurement, or a slow reader / a slow
// local service when RATE is given), then close.
int cmd_blast(int port, bool down, int streams, double secs, uint32_t rate) {
  std::vector<std::thread> threads;
  std::atomic<uint64_t> moved{0};
  for (int i = 0; i < streams; ++i)
    threads.emplace_back([&] {
      int fd = connect_loopback(port);
      if (fd < 0) return;
      request r;
      r.kind = down ? op_send : op_receive;
      r.count = uint64_t(1) << 40;
      r.rate = down ? 0 : rate;
      if (send_request(fd, r)) moved += down ? pump_in(fd, r.count, rate, secs) : pump_out(fd, r.count, secs);
      close(fd);
    });
  for (auto& t : threads) t.join();
  std::printf("bytes %llu\n", static_cast<unsigned long long>(moved.load()));
  return 0;
}

// rtt PORT SIZE COUNT MAX_SECONDS: round trips of SIZE-byte messages through
// the echo service; prints "samples N p50_us X p99_us Y".
int cmd_rtt(int port, size_t size, int count, double max_s) {
  int fd = connect_loopback(port);
  if (fd < 0) die("connect");
  set_nodelay(fd);
  request r;
  r.kind = op_echo;
  if (!send_request(fd, r)) die("request");
  std::vector<char> out(size, 'p'), in(size);
  std::vector<double> us;
  const auto start = clock_type::now();
  for (int i = 0; i < count && seconds_since(start) < max_s; ++i) {
    const auto t0 = clock_type::now();
    if (!write_all(fd, out.data(), size) || !read_all(fd, in.data(), size)) die("echo");
    us.push_back(seconds_since(t0) * 1e6);
  }
  close(fd);
  if (us.empty()) return 1;
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) { return us[std::min(us.size() - 1, static_cast<size_t>(p * us.size()))]; };
  std::printf("samples %zu p50_us %.1f p99_us %.1f\n", us.size(), pct(0.50), pct(0.99));
  return 0;
}

// hold PORT N: opens N connections, makes one echo round trip on each so each
// is live end to end, prints "held N" and keeps them until stdin closes. The
// connections open in batches whose round trips overlap: a path that opens
// its far side slowly (an ssh channel each) still gets thousands in seconds.
int cmd_hold(int port, int n) {
  constexpr int batch = 64;
  std::vector<int> fds;
  for (int first = 0; first < n; first += batch) {
    const int count = std::min(batch, n - first);
    for (int i = 0; i < count; ++i) {
      int fd = connect_loopback(port);
      if (fd < 0) die("connect");
      request r;
      r.kind = op_echo;
      if (!send_request(fd, r) || !write_all(fd, "h", 1)) die("hold echo");
      fds.push_back(fd);
    }
    for (int i = first; i < first + count; ++i) {
      char c = 0;
      if (!read_all(fds[static_cast<size_t>(i)], &c, 1)) die("hold echo");
    }
  }
  std::printf("held %d\n", n);
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  for (int fd : fds) close(fd);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: corlan-loadgen serve [PORT]\n"
               "       corlan-loadgen transfer PORT down|up STREAMS BYTES\n"
               "       corlan-loadgen blast PORT down|up STREAMS SECONDS [RATE]\n"
               "       corlan-loadgen rtt PORT SIZE COUNT MAX_SECONDS\n"
               "       corlan-loadgen hold PORT N\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  auto arg = [&](int i) { return i < argc ? std::strtoull(argv[i], nullptr, 10) : 0ULL; };
  auto dir_down = [&](int i) { return i < argc && std::string(argv[i]) == "down"; };
  if (cmd == "serve") return cmd_serve(static_cast<int>(arg(2)));
  if (argc < 4) return usage();
  const int port = static_cast<int>(arg(2));
  if (cmd == "transfer" && argc == 6) return cmd_transfer(port, dir_down(3), static_cast<int>(arg(4)), arg(5));
  if (cmd == "blast" && argc >= 6)
    return cmd_blast(port, dir_down(3), static_cast<int>(arg(4)), std::strtod(argv[5], nullptr),
                     static_cast<uint32_t>(arg(6)));
  if (cmd == "rtt" && argc == 6)
    return cmd_rtt(port, static_cast<size_t>(arg(3)), static_cast<int>(arg(4)), std::strtod(argv[5], nullptr));
  if (cmd == "hold") return cmd_hold(port, static_cast<int>(arg(3)));
  return usage();
}

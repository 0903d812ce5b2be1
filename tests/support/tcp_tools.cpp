// Local TCP services and public-side clients for traffic tests.
#include "tcp_tools.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace testsupport {

// Each byte is one xorshift step on the 32-bit state, keeping bits 11 to 18; the state carries
// over between calls, so filling 3 bytes and then 5 gives the same 8 bytes as filling 8 at once.
void pattern::fill(uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; i++) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    out[i] = static_cast<uint8_t>(state_ >> 11);
  }
}

// The EVP context is owned by this object, created here and freed by the destructor; copying is
// deleted so it is freed once.
sha256::sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr); }

sha256::~sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void sha256::update(const void* data, size_t n) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n); }

// Finalises the context, so all updates belong before it; each digest byte becomes two lowercase
// hex digits, 64 characters for SHA-256.
std::string sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &len);
  std::string out;
  char two[3];
  for (unsigned int i = 0; i < len; i++) {
    std::snprintf(two, sizeof(two), "%02x", digest[i]);
    out += two;
  }
  return out;
}

// Hashes the pattern in 1 MiB pieces; because the pattern state runs on across fill calls, the
// result equals the hash of the same n bytes however a sender split them. n = 2.5 MiB takes steps
// of 1, 1 and 0.5 MiB; n = 0 hashes nothing.
std::string pattern_sha256(uint32_t seed, uint64_t n) {
  pattern p(seed);
  sha256 h;
  std::vector<uint8_t> buf(1 << 20);
  while (n) {
    size_t step = n < buf.size() ? static_cast<size_t>(n) : buf.size();
    p.fill(buf.data(), step);
    h.update(buf.data(), step);
    n -= step;
  }
  return h.hex();
}

namespace {

int listen_local(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The zeroed address leaves port 0, so the kernel picks a free port, read back with getsockname.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 512) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

bool write_all(int fd, const uint8_t* data, size_t n) {
  while (n) {
    // Blocking send loop; false on any error or zero-byte send, possibly after part of the data
    // went out.
    ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Listens on 127.0.0.1 and, on a thread of its own, hands every accepted
// connection to on_accept until stopping is set.
void start_listening(int& fd, int& port, std::thread& thread, const std::atomic<bool>& stopping,
                     std::function<void(int)> on_accept) {
  fd = listen_local(port);
  if (fd < 0) return;
  // The thread copies fd and on_accept; stopping is held by reference, which stop_listening keeps
  // valid by joining. on_accept runs on this thread, so a slow handler delays the next accept.
  thread = std::thread([fd, &stopping, on_accept] {
    while (!stopping) {
      const int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      // Any accept error other than EINTR or ECONNABORTED ends the loop, which is how the shutdown
      // in stop_listening stops it.
      if (conn >= 0) on_accept(conn);
      else if (errno != EINTR && errno != ECONNABORTED) return;
    }
  });
}

// Ends the accept loop (its accept fails once the socket is shut down) and closes the socket.
void stop_listening(std::atomic<bool>& stopping, int fd, std::thread& thread) {
  // The flag is set before shutdown wakes a blocked accept, and the socket is closed only after
  // the join, so the thread never uses a descriptor number that could be reused.
  stopping = true;
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  if (thread.joinable()) thread.join();
  if (fd >= 0) close(fd);
}

// One send of the pending bytes out[out_pos, out_len) on a non-blocking
// socket; false after a hard error, which is recorded in result.
bool send_pending(int fd, const std::vector<uint8_t>& out, size_t& out_pos, size_t out_len, exchange_result& result) {
  // A zero-byte send, EAGAIN or EINTR changes nothing and returns true, leaving the bytes for the
  // next round.
  const ssize_t w = send(fd, out.data() + out_pos, out_len - out_pos, MSG_NOSIGNAL);
  if (w > 0) {
    out_pos += static_cast<size_t>(w);
    result.sent += static_cast<uint64_t>(w);
  } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
    result.error = std::string("send: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// One receive into hash and result; eof at the end of the stream or an error.
void receive_some(int fd, std::vector<uint8_t>& in, sha256& hash, exchange_result& result, bool& eof) {
  const ssize_t r = recv(fd, in.data(), in.size(), 0);
  if (r > 0) {
    hash.update(in.data(), static_cast<size_t>(r));
    result.received += static_cast<uint64_t>(r);
  } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
    eof = true;
  }
}

}  // namespace

tcp_service::tcp_service(const options& o) : options_(o) {
  // The listener starts in the constructor; if it cannot be created, port_ stays 0 and no acceptor
  // thread runs.
  start_listening(listen_fd_, port_, acceptor_, stopping_, [this](int fd) { serve_new(fd); });
}

tcp_service::~tcp_service() {
  // Stopping the acceptor first means no worker is added meanwhile; shutting down each open
  // connection then makes blocked recv and send calls return so every worker can end and be
  // joined.
  stop_listening(stopping_, listen_fd_, acceptor_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_)
    if (w.joinable()) w.join();
}

void tcp_service::serve_new(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  // records_, fds_ and workers_ grow together under mutex_, so index names the same connection in
  // all three.
  size_t index = records_.size();
  records_.emplace_back();
  fds_.push_back(fd);
  accepted_++;
  // Threads of connections that are over are joined as new ones come, so a
  // long run with many short connections keeps few threads.
  for (size_t done : finished_) workers_[done].join();
  finished_.clear();
  workers_.emplace_back([this, fd, index] { serve(fd, index); });
}

void tcp_service::serve(int fd, size_t index) {
  if (options_.start_when) {
    // With start_when, the connection polls it every 10 ms for at most stall, giving up early when
    // stopping; without it, stall is a plain sleep.
    const auto until = std::chrono::steady_clock::now() + options_.stall;
    while (!options_.start_when() && !stopping_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } else if (options_.stall.count()) {
    std::this_thread::sleep_for(options_.stall);
  }
  std::vector<uint8_t> buf(options_.chunk);
  sha256 hash;
  auto note = [&](uint64_t received, uint64_t sent) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_[index].received += received;
    records_[index].sent += sent;
  };
  if (options_.mode == kind::source) {
    pattern p(options_.seed);
    uint64_t left = options_.source_bytes;
    while (left && !stopping_) {
      size_t step = left < buf.size() ? static_cast<size_t>(left) : buf.size();
      p.fill(buf.data(), step);
      if (!write_all(fd, buf.data(), step)) break;
      left -= step;
      note(0, step);
    }
    // Source mode half-closes after its bytes, so the peer sees end of file while this side
    // continues into the read loop below until the peer closes too.
    shutdown(fd, SHUT_WR);
  }
  if (options_.mode == kind::silent) {
    // POLLRDHUP reports the peer's close without reading; the loop wakes every 20 ms to check
    // stopping, and peer_closed stays false when stopping ended it.
    pollfd pfd{fd, POLLRDHUP, 0};
    while (!stopping_ && poll(&pfd, 1, 20) >= 0 && !(pfd.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    records_[index].peer_closed = (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
  for (uint64_t seen = 0; options_.mode != kind::silent;) {
    // Once at least source_bytes have arrived (at once when it is 0), SO_LINGER with a zero
    // timeout makes the close below send a reset; more than source_bytes may have been read, since
    // each recv takes up to chunk bytes.
    if (options_.mode == kind::reset && seen >= options_.source_bytes) {
      const linger abort_on_close{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
      break;
    }
    ssize_t r = recv(fd, buf.data(), buf.size(), 0);
    if (r < 0 && errno == EINTR) continue;
    // End of stream (0) sets peer_closed and an error leaves it false. received_sha is recorded
    // only here, so reset and silent connections and those ended by a failed echo keep it empty.
    if (r <= 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      records_[index].peer_closed = r == 0;
      records_[index].received_sha = hash.hex();
      break;
    }
    hash.update(buf.data(), static_cast<size_t>(r));
    seen += static_cast<uint64_t>(r);
    // Sink and source modes only hash and count here; echo writes each chunk back and ends the
    // connection when that write fails.
    bool echoed = options_.mode == kind::echo && write_all(fd, buf.data(), static_cast<size_t>(r));
    note(static_cast<uint64_t>(r), echoed ? static_cast<uint64_t>(r) : 0);
    if (options_.mode == kind::echo && !echoed) break;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // fds_ is cleared under the lock before the close, so the destructor never shuts down a
  // descriptor number already closed and possibly reused; the index in finished_ lets the next
  // serve_new join this thread.
  fds_[index] = -1;
  close(fd);
  records_[index].ended = true;
  finished_.push_back(index);
}

std::vector<connection_record> tcp_service::records() {
  // Workers update records_ concurrently, hence the lock and the copy.
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

uint64_t tcp_service::total_received() {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t total = 0;
  for (const auto& r : records_) total += r.received;
  return total;
}

refused_port::refused_port() {
  // Bound but never listened on, so connections to the port are refused while the socket keeps
  // other sockets off it; port_ stays 0 if socket or bind fails.
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port_ = ntohs(addr.sin_port);
}

refused_port::~refused_port() {
  if (fd_ >= 0) close(fd_);
}

int connect_local(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

exchange_result stream_exchange(int port, uint32_t seed, uint64_t bytes, uint64_t expect, bool expect_eof,
                                std::chrono::milliseconds timeout, std::chrono::milliseconds stall,
                                const std::function<bool()>& hold_open) {
  exchange_result result;
  int fd = connect_local(port);
  // The comma expression stores the error and then returns result.
  if (fd < 0) return result.error = "connect failed", result;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + timeout;
  // Reading stays off until read_from, so with a stall the peer's data backs up while sending goes
  // on.
  const auto read_from = start + stall;
  pattern p(seed);
  sha256 hash;
  std::vector<uint8_t> out(64 * 1024), in(256 * 1024);
  size_t out_len = 0, out_pos = 0;
  bool eof = false;
  while (std::chrono::steady_clock::now() < deadline) {
    // The next piece of the pattern is generated only after the previous one is fully sent, so
    // bytes go out in pattern order; the last piece is cut to what remains of bytes.
    if (out_pos == out_len && result.sent < bytes) {
      out_len = static_cast<size_t>(std::min<uint64_t>(out.size(), bytes - result.sent));
      p.fill(out.data(), out_len);
      out_pos = 0;
    }
    const bool want_write = out_pos < out_len;
    const bool reading = std::chrono::steady_clock::now() >= read_from;
    const bool done_reading = expect_eof ? eof : result.received >= expect;
    // The loop ends when everything is sent and reading is done, or early when the peer closed
    // before enough arrived.
    if (!want_write && done_reading) break;
    if (eof && !done_reading) break;
    // POLLOUT is asked only while bytes are pending and POLLIN only while reading is on; with
    // neither, poll just waits out its 20 ms.
    pollfd pfd{fd, static_cast<short>((want_write ? POLLOUT : 0) | (reading && !eof ? POLLIN : 0)), 0};
    poll(&pfd, 1, 20);
    if (want_write && (pfd.revents & (POLLOUT | POLLERR | POLLHUP)) && !send_pending(fd, out, out_pos, out_len, result))
      break;
    if (reading && !eof && (pfd.revents & (POLLIN | POLLHUP | POLLERR))) receive_some(fd, in, hash, result, eof);
  }
  // hold_open keeps the connection up after the exchange, checked every 10 ms until it holds or
  // the deadline passes.
  if (hold_open)
    while (!hold_open() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  close(fd);
  result.received_sha = hash.hex();
  const bool done_reading = expect_eof ? eof : result.received >= expect;
  // ok needs exact counts, also with expect_eof: against a source service of 5000 bytes, bytes =
  // 0, expect = 5000 and expect_eof true succeed only when 5000 bytes arrive and then end of file;
  // received_sha can be checked against pattern_sha256 for that seed and count.
  result.ok = result.sent == bytes && done_reading && result.received == expect;
  if (!result.ok && result.error.empty())
    result.error = "sent " + std::to_string(result.sent) + "/" + std::to_string(bytes) + ", received " +
                   std::to_string(result.received) + "/" + std::to_string(expect) + (eof ? " (eof)" : "");
  return result;
}

exchange_result echo_until(int port, uint32_t seed, const std::function<bool()>& stop,
                           std::chrono::milliseconds timeout) {
  exchange_result result;
  int fd = connect_local(port);
  if (fd < 0) return result.error = "connect failed", result;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pattern p(seed);
  sha256 hash;
  std::vector<uint8_t> out(16 * 1024), in(64 * 1024);
  size_t out_len = 0, out_pos = 0;
  bool stopping = false, eof = false;
  while (!eof && std::chrono::steady_clock::now() < deadline) {
    // stop() is latched once true and not called again.
    stopping = stopping || stop();
    // Writes go in full 16 KiB pieces of the pattern, the next only after the last is sent and
    // while not stopping.
    if (out_pos == out_len && !stopping) {
      p.fill(out.data(), out.size());
      out_len = out.size();
      out_pos = 0;
    }
    const bool want_write = out_pos < out_len;
    // Ends when nothing is pending and everything sent has come back; if stop() holds on the first
    // round, nothing is sent and the result is ok with zero bytes.
    if (!want_write && result.received == result.sent) break;
    pollfd pfd{fd, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0};
    poll(&pfd, 1, 20);
    if (want_write && (pfd.revents & POLLOUT) && !send_pending(fd, out, out_pos, out_len, result)) break;
    if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) receive_some(fd, in, hash, result, eof);
  }
  close(fd);
  result.received_sha = hash.hex();
  // A peer close, a send error, or a count mismatch when the deadline passes makes the result
  // fail.
  result.ok = result.error.empty() && !eof && result.received == result.sent;
  if (!result.ok && result.error.empty())
    result.error = "sent " + std::to_string(result.sent) + ", received " + std::to_string(result.received) +
                   (eof ? " (eof)" : " (timeout)");
  return result;
}

rude_server::rude_server(std::string answer) : answer_(std::move(answer)) {
  // Connections are served one after another on the accepting thread, so each can delay the next
  // by up to 200 ms plus the write.
  start_listening(listen_fd_, port_, thread_, stopping_, [this](int fd) { serve(fd); });
}

rude_server::~rude_server() { stop_listening(stopping_, listen_fd_, thread_); }

std::string rude_server::received() {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::vector<std::chrono::steady_clock::time_point> rude_server::accept_times() {
  std::lock_guard<std::mutex> lock(mutex_);
  return accept_times_;
}

void rude_server::serve(int fd) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    accept_times_.push_back(std::chrono::steady_clock::now());
  }
  accepted_++;
  // Whatever the client sends first (a TLS client hello, an HTTP request) arrives within this time on loopback.
  char buf[4096];
  pollfd pfd{fd, POLLIN, 0};
  // At most 200 ms of waiting and a single recv of up to 4096 bytes per connection; later bytes
  // are never read.
  if (poll(&pfd, 1, 200) > 0) {
    const ssize_t r = recv(fd, buf, sizeof(buf), 0);
    std::lock_guard<std::mutex> lock(mutex_);
    if (r > 0) received_.append(buf, static_cast<size_t>(r));
  }
  if (!answer_.empty()) write_all(fd, reinterpret_cast<const uint8_t*>(answer_.data()), answer_.size());
  close(fd);
}

// The port is released before returning, so another socket may take it before the caller binds; 0
// means no port could be bound.
int free_local_port() {
  int port = 0;
  const int fd = listen_local(port);
  if (fd < 0) return 0;
  close(fd);
  return port;
}

int open_fds(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return -1;
  int n = 0;
  while (const dirent* e = readdir(dir))
    if (e->d_name[0] != '.') n++;
  closedir(dir);
  return n;
}

long resident_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

}  // namespace testsupport

/*
 * Relays each TCP connection accepted on a kernel-chosen loopback port to an upstream loopback
 * port, while rules added by the test make chosen connections or requests stall: never answered,
 * answered late, or answered one byte per pause. An acceptor thread starts one thread per
 * connection running serve. Rules, open descriptors and connection threads are shared under one
 * mutex. Rules with no path prefix are taken as a connection arrives; path rules are taken only in
 * http mode, once the first request head is read. The destructor stops the acceptor, shuts down
 * every open socket so the serve threads wake, and joins them.
 */
#include "stall_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace e2e {
namespace {

using clock_type = std::chrono::steady_clock;

int connect_upstream(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A blocking connect; on failure the socket is closed and -1 returned.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const char* data, size_t length) {
  while (length) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. The loop
    // covers partial sends.
    const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Reads what is there; false when the peer closed or failed.
bool read_some(int fd, std::string& into) {
  char buffer[65536];
  // recv blocks, so callers poll first; each call takes at most 64 KiB.
  const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
  if (n <= 0) return false;
  into.append(buffer, static_cast<size_t>(n));
  return true;
}

// Returns the text between the first two spaces: "GET /api/x HTTP/1.1" gives "/api/x". It returns
// an empty string when there is no space, and the rest of the head when there is only one.
std::string request_path(const std::string& head) {
  const size_t start = head.find(' ');
  if (start == std::string::npos) return "";
  const size_t end = head.find(' ', start + 1);
  return head.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

}  // namespace

stall_relay::stall_relay(int upstream_port, bool http) : upstream_port_(upstream_port), http_(http) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // On any setup failure the constructor returns without starting the acceptor.
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listen_fd_, 64) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return;
  // The address was bound with port 0, so the kernel chose the port; getsockname reads it back.
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

stall_relay::~stall_relay() {
  // stopping_ and the listener shutdown end the acceptor within one 100 ms poll. Joining it before
  // taking connections_ means no thread is added afterwards.
  stopping_ = true;
  if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Shutting down each open socket makes blocked poll or recv calls return, so the serve threads
    // can finish and be joined.
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    threads.swap(connections_);
  }
  for (std::thread& t : threads) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

void stall_relay::add(const stall_rule& rule) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.push_back(rule);
}

bool stall_relay::rules_used_up() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Also true when there are no rules.
  for (const stall_rule& r : rules_)
    if (r.times > 0) return false;
  return true;
}

bool stall_relay::take_connection_rule(stall_rule& rule) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (stall_rule& r : rules_) {
    // Only the first rule with times left and no path prefix is considered. While its skip is
    // above zero, each connection decrements skip and goes unruled, even if later rules could
    // apply. With skip 2 and times 1, connections 1 and 2 pass and connection 3 stalls.
    if (r.times <= 0 || !r.path_prefix.empty()) continue;
    if (r.skip > 0) {
      r.skip--;
      return false;
    }
    r.times--;
    rule = r;
    stalled_++;
    return true;
  }
  return false;
}

bool stall_relay::take_rule(const std::string& path, stall_rule& rule) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (stall_rule& r : rules_)
    if (r.times > 0 && !r.path_prefix.empty() && path.compare(0, r.path_prefix.size(), r.path_prefix) == 0) {
      r.times--;
      rule = r;
      stalled_++;
      return true;
    }
  return false;
}

void stall_relay::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked under the mutex the destructor takes, so no thread starts after the destructor has
    // swapped the list.
    if (stopping_) {
      close(client);
      break;
    }
    open_fds_.push_back(client);
    connections_.emplace_back([this, client] { serve(client); });
  }
}

// One connection: the first request decides; then bytes pass both ways, the
// answer's trickled part one byte per pause.
void stall_relay::serve(int client) {
  std::string request, answer;
  bool head_read = false;
  stall_rule rule;
  bool ruled = false;
  int upstream = -1;
  clock_type::time_point next_byte = clock_type::now();
  bool head_judged = false;  // trickle: whether the answer's head goes at once (it has a body) or trickles too
  bool client_open = true;
  bool upstream_open = true;
  // A connection rule takes priority over reading a request; the connection is ruled before any
  // byte arrives.
  if (take_connection_rule(rule)) {
    // the whole connection: nothing read first, the answer's head not told apart
    ruled = head_read = head_judged = true;
    if (rule.behaviour == stall::late) std::this_thread::sleep_for(rule.pause);
    // For never, the client is drained until it closes. When stopping or the upstream connect
    // fails, the loop does not run and the connection just closes.
    if (rule.behaviour == stall::never || stopping_ || (upstream = connect_upstream(upstream_port_)) < 0) {
      std::string ignored;
      while (!stopping_ && rule.behaviour == stall::never) {
        pollfd q{client, POLLIN, 0};
        if (poll(&q, 1, 100) > 0 && !read_some(client, ignored)) break;
        ignored.clear();
      }
      client_open = false;
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      open_fds_.push_back(upstream);
    }
  } else if (!http_) {
    head_read = true;
    if ((upstream = connect_upstream(upstream_port_)) < 0) {
      client_open = false;
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      open_fds_.push_back(upstream);
    }
  }
  while (!stopping_ && client_open) {
    if (!head_read) {
      pollfd p{client, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      if (!read_some(client, request)) break;
      // Reads until the head's blank line; any body bytes already read go upstream with it.
      if (request.find("\r\n\r\n") == std::string::npos) continue;
      head_read = true;
      ruled = take_rule(request_path(request), rule);
      if (ruled && rule.behaviour == stall::never) {
        // read and drop everything until the client goes
        std::string ignored;
        while (!stopping_) {
          pollfd q{client, POLLIN, 0};
          if (poll(&q, 1, 100) > 0 && !read_some(client, ignored)) break;
          ignored.clear();
        }
        break;
      }
      // A late path rule keeps reading the client during the pause, so its bytes are forwarded
      // afterwards; a client that closes ends the connection.
      if (ruled && rule.behaviour == stall::late) {
        const auto until = clock_type::now() + rule.pause;
        bool gone = false;
        while (!stopping_ && !gone && clock_type::now() < until) {
          pollfd q{client, POLLIN, 0};
          std::string more;
          if (poll(&q, 1, 50) > 0) gone = !read_some(client, more), request += more;
        }
        if (gone) break;
      }
      upstream = connect_upstream(upstream_port_);
      if (upstream < 0) break;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        open_fds_.push_back(upstream);
      }
      if (!send_all(upstream, request.data(), request.size())) break;
      continue;
    }
    const bool trickling = ruled && rule.behaviour == stall::trickle;
    int timeout = 100;
    // While trickling with bytes pending, the poll wakes at the next byte's due time, capped at
    // 100 ms: a byte due in 30 ms gives a timeout of 30.
    if (trickling && !answer.empty()) {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_byte - clock_type::now()).count();
      timeout = wait < 0 ? 0 : static_cast<int>(std::min<long long>(wait, 100));
    }
    // poll ignores a negative descriptor, so a closed upstream is no longer watched.
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream_open ? upstream : -1, POLLIN, 0}};
    if (poll(fds, 2, timeout) < 0) break;
    if (fds[0].revents) {
      std::string bytes;
      if (!read_some(client, bytes)) client_open = false;
      else if (!send_all(upstream, bytes.data(), bytes.size())) break;
    }
    // Upstream bytes collect in answer. After the upstream closes, what is pending still goes out.
    if (fds[1].revents && !read_some(upstream, answer)) {
      upstream_open = false;
      if (answer.empty()) break;
    }
    if (!trickling) {
      if (!answer.empty() && !send_all(client, answer.data(), answer.size())) break;
      answer.clear();
      continue;
    }
    if (!head_judged) {
      const size_t end = answer.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      head_judged = true;
      // A 101 answer trickles whole, head included. Any other answer sends its head at once, and
      // the body's first byte waits one pause.
      if (answer.compare(0, 12, "HTTP/1.1 101") != 0) {
        // a head with a body: the head at once, the body trickled
        if (!send_all(client, answer.data(), end + 4)) break;
        answer.erase(0, end + 4);
        next_byte = clock_type::now() + rule.pause;
      }
    }
    // At most one byte per pass, and only once its pause has run out.
    if (!answer.empty() && clock_type::now() >= next_byte) {
      if (!send_all(client, answer.data(), 1)) break;
      answer.erase(0, 1);
      next_byte = clock_type::now() + rule.pause;
    }
    if (!upstream_open && answer.empty()) break;
  }
  // Descriptors leave open_fds_ under the mutex before they are closed, so the destructor never
  // shuts down a descriptor this thread has closed.
  std::lock_guard<std::mutex> lock(mutex_);
  for (int fd : {client, upstream})
    if (fd >= 0) {
      for (auto it = open_fds_.begin(); it != open_fds_.end(); ++it)
        if (*it == fd) {
          open_fds_.erase(it);
          break;
        }
      close(fd);
    }
}

}  // namespace e2e

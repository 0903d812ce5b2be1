// The TLS edge of the service port (tls_edge.h). One epoll loop on its own
// thread; each connection is pumped (every step that can make progress,
// until none can) whenever one of its two sockets reports something, and
// then asks only for the events that would let it go on: a full buffer
// stops reading on the side that fills it, so both directions stay bounded.
#include "tls_edge.h"

#include "base/kernel_queue.h"
#include "log.h"
#include "socket_port.h"
#include "tls_edge_conn.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <thread>
#include <vector>

namespace devcloud {

struct tls_edge {
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  int port = 0;
  int epoll_fd = -1;
  int handoff[2] = {-1, -1};  // pipe: [0] read by the loop, [1] written here
  int wake[2] = {-1, -1};     // pipe: written by stop, read here
  int64_t handshake_timeout_ms = edge_handshake_timeout_ms;
  std::list<edge_conn> conns;
  std::thread thread;
  bool running = false;
};

namespace {

constexpr int max_events = 64;
// What one read of the socket may bring: several records.
constexpr size_t edge_read_ahead = 64 * 1024;

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

int alpn_select(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  static const unsigned char ours[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, ours, sizeof ours, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

SSL_CTX* server_context(const std::string& cert, const std::string& key, std::string& error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return error = "cannot create the TLS context", nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
  SSL_CTX_set_alpn_select_cb(ctx, alpn_select, nullptr);
  // Records are read ahead, several per system call.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, edge_read_ahead);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    SSL_CTX_free(ctx);
    return error = "cannot load the service certificate and key", nullptr;
  }
  return ctx;
}

int listen_on(const std::string& addr, int port, std::string& error) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(addr.c_str(), service.c_str(), &hints, &found) != 0 || !found)
    return error = "cannot listen on the service address/port", -1;
  int fd = -1;
  for (addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) close_fd(fd);
  }
  freeaddrinfo(found);
  if (fd < 0) error = "cannot listen on the service address/port";
  return fd;
}

void watch(tls_edge& e, int fd, uint32_t& registered, uint32_t wanted, endpoint* ep) {
  if (fd < 0 || wanted == registered) return;
  epoll_event ev = {};
  ev.events = wanted;
  ev.data.ptr = ep;
  epoll_ctl(e.epoll_fd, registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
  registered = wanted;
}

// Asks for the events that let the connection go on, and no others.
void update_interest(tls_edge& e, edge_conn& c) {
  uint32_t tcp = 0, pair = 0;
  if (c.handshaking) {
    tcp = c.handshake_wants_write ? EPOLLOUT : EPOLLIN;
  } else {
    if (!c.tcp_eof && c.down.room() > 0) tcp |= EPOLLIN;
    if (c.tls_blocked) tcp |= EPOLLOUT;
    if (!c.pair_eof && !c.tls_blocked && c.up.room() > 0) pair |= EPOLLIN;
    if (!c.down.empty()) pair |= EPOLLOUT;
  }
  // A registered socket with nothing wanted keeps a zero mask (errors and
  // hang-ups are still reported, and wake the pump).
  if (!tcp && c.tcp_events) tcp = EPOLLET;
  if (!pair && c.pair_events) pair = EPOLLET;
  watch(e, c.tcp, c.tcp_events, tcp, &c.tcp_end);
  watch(e, c.pair, c.pair_events, pair, &c.pair_end);
}

// The socketpair to the loop: its end goes through the pipe, ours stays.
bool hand_off(tls_edge& e, edge_conn& c) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return false;
  const int ours = edge_to_loop_buffer, theirs = loop_to_edge_buffer;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &ours, sizeof ours);
  setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &theirs, sizeof theirs);
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &theirs, sizeof theirs);
  setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &ours, sizeof ours);
  if (write(e.handoff[1], &sv[1], sizeof sv[1]) != static_cast<ssize_t>(sizeof sv[1])) {
    close(sv[0]);
    close(sv[1]);
    return false;
  }
  c.pair = sv[0];
  return true;
}

void handshake(tls_edge& e, edge_conn& c) {
  ERR_clear_error();
  const int r = SSL_do_handshake(c.ssl);
  if (r == 1) {
    c.handshaking = false;
    if (!buffer_writes(c.ssl) || !hand_off(e, c)) c.dead = true;
    return;
  }
  const int err = SSL_get_error(c.ssl, r);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    c.handshake_wants_write = err == SSL_ERROR_WANT_WRITE;
    return;
  }
  c.dead = true;  // a client that does not speak TLS, or gave up
}
void pump(tls_edge& e, edge_conn& c) {
  if (c.handshaking) handshake(e, c);
  if (c.dead || c.handshaking) return;
  pump_bytes(c);
}

void release(tls_edge& e, edge_conn& c) {
  if (c.tcp >= 0) epoll_ctl(e.epoll_fd, EPOLL_CTL_DEL, c.tcp, nullptr);
  if (c.pair >= 0) epoll_ctl(e.epoll_fd, EPOLL_CTL_DEL, c.pair, nullptr);
  SSL_free(c.ssl);
  c.ssl = nullptr;
  close_fd(c.tcp);
  close_fd(c.pair);
}

void accept_clients(tls_edge& e) {
  for (;;) {
    const int fd = accept4(e.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    const int one = 1, receive = agent_receive_buffer;  // as small as the loop's own
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive);
    SSL* ssl = SSL_new(e.ctx);
    if (!ssl || SSL_set_fd(ssl, fd) != 1) {
      SSL_free(ssl);
      close(fd);
      continue;
    }
    SSL_set_accept_state(ssl);
    e.conns.emplace_back();
    edge_conn& c = e.conns.back();
    c.tcp = fd;
    c.ssl = ssl;
    c.deadline_ms = now_ms() + e.handshake_timeout_ms;
    kernel_queue_start(c.kernel_queue, fd);
    pump(e, c);
    if (!c.dead) update_interest(e, c);
  }
}

// Marks the connections whose deadline has passed (the handshake's, or the
// last bytes' once the loop closed); the time until the next (-1: none).
int expire_handshakes(tls_edge& e) {
  const int64_t now = now_ms();
  int64_t next = -1;
  for (edge_conn& c : e.conns) {
    if (!(c.handshaking || c.pair_eof) || c.dead) continue;
    if (c.deadline_ms <= now) {
      if (c.handshaking)
        log_line("a client's TLS handshake timed out after " + std::to_string(e.handshake_timeout_ms) + " ms");
      c.dead = true;
      continue;
    }
    next = next < 0 ? c.deadline_ms - now : std::min(next, c.deadline_ms - now);
  }
  return next < 0 ? -1 : static_cast<int>(std::min<int64_t>(next + 1, 60000));
}

void sweep(tls_edge& e) {
  for (auto it = e.conns.begin(); it != e.conns.end();) {
    if (!it->dead) {
      ++it;
      continue;
    }
    release(e, *it);
    it = e.conns.erase(it);
  }
}

void run(tls_edge& e) {
  epoll_event events[max_events];
  for (;;) {
    const int timeout = expire_handshakes(e);
    sweep(e);  // the overdue ones, before the wait
    const int n = epoll_wait(e.epoll_fd, events, max_events, timeout);
    if (n < 0 && errno != EINTR) break;
    bool stop = false;
    for (int i = 0; i < n; i++) {
      if (events[i].data.ptr == &e.listen_fd) {
        accept_clients(e);
        continue;
      }
      if (events[i].data.ptr == &e.wake[0]) {
        stop = true;
        continue;
      }
      auto* ep = static_cast<endpoint*>(events[i].data.ptr);
      edge_conn& c = *ep->conn;
      if (c.dead) continue;
      const uint32_t got = events[i].events;
      if (ep->tcp && (got & EPOLLOUT)) c.tls_blocked = false;
      // An error or hang-up is found by the next read.
      if (got & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) (ep->tcp ? c.tcp_readable : c.pair_readable) = true;
      pump(e, c);
      if (!c.dead) update_interest(e, c);
    }
    sweep(e);
    if (stop) break;
  }
  for (edge_conn& c : e.conns) release(e, c);
  e.conns.clear();
}

void close_all(tls_edge& e) {
  for (int* fd : {&e.listen_fd, &e.epoll_fd, &e.handoff[1], &e.wake[0], &e.wake[1]}) close_fd(*fd);
  int fd = -1;
  while (tls_edge_take(e, fd)) close(fd);
  close_fd(e.handoff[0]);
  SSL_CTX_free(e.ctx);
  e.ctx = nullptr;
}

}  // namespace

void tls_edge_deleter::operator()(tls_edge* e) const {
  if (!e) return;
  tls_edge_stop(*e);
  close_all(*e);
  delete e;
}

tls_edge_ptr tls_edge_open(const std::string& listen, int port, const std::string& cert, const std::string& key,
                           int64_t handshake_timeout_ms, std::string& error) {
  tls_edge_ptr e(new tls_edge);
  e->handshake_timeout_ms = handshake_timeout_ms;
  e->ctx = server_context(cert, key, error);
  if (!e->ctx) return nullptr;
  e->listen_fd = listen_on(listen, port, error);
  if (e->listen_fd < 0) return nullptr;
  e->port = bound_port(e->listen_fd);
  e->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (e->epoll_fd < 0 || pipe2(e->handoff, O_NONBLOCK | O_CLOEXEC) != 0 || pipe2(e->wake, O_NONBLOCK | O_CLOEXEC) != 0)
    return error = "cannot set up the TLS edge", nullptr;
  epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.ptr = &e->listen_fd;
  epoll_ctl(e->epoll_fd, EPOLL_CTL_ADD, e->listen_fd, &ev);
  ev.data.ptr = &e->wake[0];
  epoll_ctl(e->epoll_fd, EPOLL_CTL_ADD, e->wake[0], &ev);
  return e;
}

int tls_edge_port(const tls_edge& e) { return e.port; }

int tls_edge_handoff_fd(const tls_edge& e) { return e.handoff[0]; }

bool tls_edge_take(const tls_edge& e, int& fd) {
  if (e.handoff[0] < 0) return false;
  return read(e.handoff[0], &fd, sizeof fd) == static_cast<ssize_t>(sizeof fd);
}

bool tls_edge_start(tls_edge& e) {
  if (e.running) return true;
  e.thread = std::thread([&e] { run(e); });
  pthread_setname_np(e.thread.native_handle(), "tls-edge");
  e.running = true;
  return true;
}

void tls_edge_stop(tls_edge& e) {
  if (!e.running) return;
  const char one = 1;
  if (write(e.wake[1], &one, 1) < 0) {
    // the pipe is never full: one byte is ever written
  }
  e.thread.join();
  e.running = false;
}

}  // namespace devcloud

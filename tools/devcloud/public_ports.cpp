/*
 * Opens one public TCP listener per forward of a tunnel session, hands it and each accepted socket
 * to the public libwebsockets vhost, and turns each accepted connection into a numbered client of
 * that session. Ports are remembered per (camid, forward index), so a tunnel that comes back gets
 * its old port when it is still free. The listener map ties each listener to its session and
 * forward; detach_listeners clears that session and kills the listeners, and the close callback
 * then erases the entries. A new client first gets an id, then an open message queued to the
 * agent, behind a fence probe when the id was closed before.
 */
#include "public_ports.h"

#include "agent_writer.h"
#include "probes.h"
#include "public_side.h"
#include "socket_port.h"
#include "tunnel_session.h"
#include "wire/tunnel_codec.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace devcloud {
namespace {

const char* const listener_protocol = "corlan-public-listen";
const char* const conn_protocol = "corlan-public";

// An IPv6 literal contains ':', so it is bracketed to print unambiguously before ":port".
std::string bracketed(const std::string& addr) { return addr.find(':') == std::string::npos ? addr : "[" + addr + "]"; }

bool allocate_client_id(const app& a, tunnel_session& s, uint16_t& id) {
  // Ids run 1..65535 and 0 is never handed out, so 65535 clients leave none free; below that count
  // both searches below find an id and end.
  if (s.clients.size() >= 65535) return false;
  if (a.cfg.reuse_client_ids) {
    // With reuse, the lowest free id wins: clients {1, 2, 4} give 3.
    for (id = 1; s.clients.count(id); id++) {
    }
    return true;
  }
  for (;;) {
    id = s.next_client;
    // Without reuse, ids go round-robin from next_client, wrapping from 65535 to 1 and skipping
    // ids still in use.
    s.next_client = s.next_client == 65535 ? 1 : static_cast<uint16_t>(s.next_client + 1);
    if (!s.clients.count(id)) return true;
  }
}

// Hands fd to the public vhost as a connection of protocol (a socket, or a
// listener watched as a raw descriptor); null when lws refuses it.
struct lws* adopt_public(app& a, int fd, lws_adoption_type type, const char* protocol) {
  lws_adopt_desc_t desc = {};
  desc.vh = a.tunnels.public_vhost;
  desc.type = type;
  // The socket bit of type decides which member of the descriptor union carries fd.
  if (type & LWS_ADOPT_SOCKET) desc.fd.sockfd = fd;
  else desc.fd.filefd = fd;
  desc.vh_prot_name = protocol;
  return lws_adopt_descriptor_vhost_via_info(&desc);
}

void accept_public(app& a, const public_listener& l, int fd) {
  tunnel_session* s = connected_session(a, l.session);
  uint16_t id = 0;
  // With no connected session or no free id, the accepted socket is closed and the client never
  // exists.
  if (!s || !allocate_client_id(a, *s, id)) {
    if (s) log_line("tunnel " + camid_text(s->camid) + ": no free client id, public connection refused");
    close(fd);
    return;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto conn = std::make_unique<public_conn>();
  conn->session = s->id;
  conn->client_id = id;
  conn->forward = l.forward;
  conn->realtime = s->forwards[static_cast<size_t>(l.forward)].realtime;
  struct lws* wsi = adopt_public(a, fd, LWS_ADOPT_SOCKET, conn_protocol);
  if (!wsi) return log_line("cannot adopt a public connection");  // lws closed fd
  conn->wsi = wsi;
  s->clients[id] = wsi;
  public_conn& c = add_public_conn(a, wsi, std::move(conn));
  // A new connection joins a session whose public reads are paused already paused itself.
  if (s->public_reads_paused) lws_rx_flow_control(wsi, 0);
  // An id this session closed before gets a minimal bw probe in the connection's lane first, so
  // the open message below queues behind that fence.
  if (s->closed_ids.erase(id)) c.fence_probe = send_probe(a, *s, "bw", probe_head_len, 0, lane_of(c));
  outgoing_message open;
  open.head.assign(open_message_len, '\0');
  put_open_message(reinterpret_cast<uint8_t*>(&open.head[0]), id, static_cast<uint8_t>(l.forward));
  enqueue(*s, std::move(open), lane_of(c));
  log_line("tunnel " + camid_text(s->camid) + ": client " + std::to_string(id) + " opened on forward " +
           s->forwards[static_cast<size_t>(l.forward)].name);
}

int on_listener_readable(app& a, struct lws* wsi) {
  auto it = a.tunnels.ports.listeners.find(wsi);
  if (it == a.tunnels.ports.listeners.end()) return -1;
  const public_listener l = it->second;
  const int listen_fd = lws_get_socket_fd(wsi);
  // Accepts until accept4 fails, draining every pending connection per readiness event; EINTR and
  // ECONNABORTED retry, and any other error (such as EAGAIN) ends the round while keeping the
  // listener.
  for (;;) {
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      accept_public(a, l, fd);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return 0;
  }
}

int open_listen_socket(const std::string& addr, int port) {
  sockaddr_storage ss = {};
  socklen_t ss_len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // IPv4 is tried first; a string that parses as neither family gives -1 before any socket is
  // made.
  if (inet_pton(AF_INET, addr.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    ss_len = sizeof *v4;
  } else if (inet_pton(AF_INET6, addr.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    ss_len = sizeof *v6;
  } else {
    return -1;
  }
  const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // IPV6_V6ONLY keeps an IPv6 listener from also taking IPv4 connections on the same port.
  if (ss.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), ss_len) == 0 && listen(fd, 64) == 0) return fd;
  close(fd);
  return -1;
}

// A listening socket for forward index of camid: the port it had before when
// that port is still free, else the next port from the base, else any port.
int listen_for_forward(app& a, long camid, int index, int& port) {
  tunnel_proxy& t = a.tunnels;
  const std::string& addr = a.cfg.public_listen;
  const auto key = std::make_pair(camid, index);
  auto known = t.ports.by_forward.find(key);
  // A port remembered for this (camid, forward) is tried first; if it cannot be bound, a new one
  // is chosen and replaces it in the map.
  if (known != t.ports.by_forward.end()) {
    const int fd = open_listen_socket(addr, known->second);
    if (fd >= 0) return port = known->second, fd;
    log_line("public port " + std::to_string(known->second) + " of " + camid_text(camid) + " is taken; using another");
  }
  int fd = -1;
  if (a.cfg.public_port_base > 0) {
    // next_base only moves upward and persists across calls, so each try, failed or not, uses up
    // that port number: with base 9000 and 9000 already assigned, the search starts at 9001.
    t.ports.next_base = std::max(t.ports.next_base, a.cfg.public_port_base);
    while (fd < 0 && t.ports.next_base <= 65535) {
      const int candidate = t.ports.next_base++;
      if (t.ports.assigned.count(candidate)) continue;
      fd = open_listen_socket(addr, candidate);
    }
  }
  // Port 0 lets the kernel choose, and bound_port then reads back the real number.
  if (fd < 0) fd = open_listen_socket(addr, 0);
  if (fd < 0) return -1;
  port = bound_port(fd);
  t.ports.by_forward[key] = port;
  // Recording the port in assigned keeps later base searches from offering it to another forward.
  t.ports.assigned.insert(port);
  return fd;
}

}  // namespace

void open_listeners(app& a, tunnel_session& s) {
  for (forward_info& f : s.forwards) {
    int port = 0;
    const int fd = listen_for_forward(a, s.camid, f.index, port);
    // A forward whose listener fails keeps its previous public_port, and the other forwards are
    // still opened.
    if (fd < 0) {
      log_line("tunnel " + camid_text(s.camid) + ": cannot listen for forward " + f.name + ": " + std::strerror(errno));
      continue;
    }
    struct lws* wsi = adopt_public(a, fd, LWS_ADOPT_RAW_FILE_DESC, listener_protocol);
    if (!wsi) {
      log_line("cannot adopt the listener of forward " + f.name);
      continue;
    }
    // This entry is how on_listener_readable finds the session and forward for each accept.
    a.tunnels.ports.listeners[wsi] = public_listener{s.id, f.index, port};
    s.listeners.push_back(wsi);
    f.public_port = port;
    std::printf("corlan-devcloud forward: camid=%ld name=%s public=%s:%d -> %s:%d\n", s.camid, f.name.c_str(),
                bracketed(a.cfg.public_listen).c_str(), port, f.host.c_str(), f.port);
    // Flushed so a process reading stdout sees each forward line at once.
    std::fflush(stdout);
  }
}

void detach_listeners(app& a, const tunnel_session& s) {
  for (struct lws* l : s.listeners) {
    auto it = a.tunnels.ports.listeners.find(l);
    // The entry stays until lws closes the listener, but no longer names this session.
    if (it != a.tunnels.ports.listeners.end()) it->second.session = 0;
    kill_async(l);
  }
}

int public_listener_callback(struct lws* wsi, enum lws_callback_reasons reason, void*, void*, size_t) {
  switch (reason) {
    case LWS_CALLBACK_RAW_RX_FILE:
      return on_listener_readable(app_of(wsi), wsi);
    case LWS_CALLBACK_RAW_CLOSE_FILE:
      // Close is where listener entries leave the map, after detach_listeners or any other close.
      app_of(wsi).tunnels.ports.listeners.erase(wsi);
      return 0;
    default:
      return 0;
  }
}

}  // namespace devcloud

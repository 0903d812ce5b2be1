/*
 * Keeps the table of tunnel sessions: an upgrade remembered by accept_tunnel_upgrade becomes a
 * session only when lws reports its WebSocket established, and every older session of the same
 * camid is torn down and erased first. Sessions live in by_id under ascending ids and are reached
 * from a WebSocket only through by_wsi, so a callback for a connection whose entry is gone finds
 * nothing and returns -1. tunnel_down empties everything tied to the live socket but leaves the
 * session in by_id as a disconnected record. Receive and writeable callbacks are handed on to
 * on_ws_receive and on_ws_writeable.
 */
#include "tunnel_session.h"

#include "agent_receive.h"
#include "agent_writer.h"
#include "public_ports.h"
#include "public_side.h"

#include <sys/socket.h>

namespace devcloud {
namespace {

using steady = std::chrono::steady_clock;

void tunnel_down(app& a, tunnel_session& s) {
  tunnel_proxy& t = a.tunnels;
  // Clients and listeners are detached before their containers are cleared, and the log line reads
  // the client count before the clear on the next lines.
  detach_clients(a, s);
  detach_listeners(a, s);
  log_line("tunnel " + camid_text(s.camid) + " closed (session " + std::to_string(s.id) + ", " +
           std::to_string(s.clients.size()) + " public connection(s) closed)");
  s.clients.clear();
  s.listeners.clear();
  // The by_wsi entry must be erased with the old wsi before it is nulled, or it would be left
  // pointing at this session.
  t.sessions.by_wsi.erase(s.wsi);
  s.wsi = nullptr;
  s.write_buffer = nullptr;  // freed with the connection's TLS session
  s.urgent.clear();
  s.realtime_queue.clear();
  s.queue.clear();
  s.current = outgoing_message{};
  s.writing = false;
  s.queued_bytes = 0;
  s.public_reads_paused = false;
  s.stalled_clients.clear();
  s.ws_reads_stalled = false;
  s.in = incoming_message{};
}

// Returns -1 for a WebSocket with no pending upgrade, which makes lws close it.
int on_established(app& a, struct lws* wsi) {
  tunnel_proxy& t = a.tunnels;
  auto pending = t.sessions.pending.find(wsi);
  if (pending == t.sessions.pending.end()) return -1;
  const long camid = pending->second;
  t.sessions.pending.erase(pending);
  // A newer tunnel replaces an older one of the same device, which is closed.
  for (auto it = t.sessions.by_id.begin(); it != t.sessions.by_id.end();) {
    tunnel_session& old = *it->second;
    if (old.camid != camid) {
      ++it;
      continue;
    }
    if (old.connected()) {
      // tunnel_down nulls old.wsi, so the pointer is kept to kill the connection afterwards; its
      // later close finds no by_wsi entry.
      struct lws* old_wsi = old.wsi;
      log_line("tunnel " + camid_text(camid) + ": replaced by a new tunnel");
      tunnel_down(a, old);
      kill_async(old_wsi);
    }
    it = t.sessions.by_id.erase(it);
  }
  auto s = std::make_unique<tunnel_session>();
  s->id = t.sessions.next++;
  s->camid = camid;
  s->wsi = wsi;
  s->started = steady::now();
  s->write_buffer = buffer_tls_writes(wsi);
  if (!t.behind_edge) {  // else the edge looks after the TCP socket
    kernel_queue_start(s->kernel_queue, lws_get_socket_fd(wsi));
    // setsockopt takes the option by address, hence the local copy.
    const int receive_buffer = agent_receive_buffer;
    setsockopt(lws_get_socket_fd(wsi), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  // Counts tunnels accepted for the device; replacing a session does not lower it.
  t.sessions.count_by_camid[camid]++;
  t.sessions.by_wsi[wsi] = s->id;
  log_line("tunnel " + camid_text(camid) + " established (session " + std::to_string(s->id) + ")");
  // The log line and by_wsi read s->id, so moving s into by_id comes last.
  t.sessions.by_id[s->id] = std::move(s);
  return 0;
}

}  // namespace

std::string camid_text(long camid) { return "camid " + std::to_string(camid); }

void kill_async(struct lws* wsi) { lws_set_timeout(wsi, PENDING_TIMEOUT_KILLED_BY_PARENT, LWS_TO_KILL_ASYNC); }

void accept_tunnel_upgrade(app& a, struct lws* wsi, long camid) { a.tunnels.sessions.pending[wsi] = camid; }

tunnel_session* session_by_id(app& a, int id) {
  auto it = a.tunnels.sessions.by_id.find(id);
  return it == a.tunnels.sessions.by_id.end() ? nullptr : it->second.get();
}

tunnel_session* connected_session(app& a, int id) {
  tunnel_session* s = session_by_id(a, id);
  return s && s->connected() ? s : nullptr;
}

tunnel_session* session_of_ws(app& a, const struct lws* wsi) {
  auto it = a.tunnels.sessions.by_wsi.find(wsi);
  return it == a.tunnels.sessions.by_wsi.end() ? nullptr : session_by_id(a, it->second);
}

tunnel_session* target_tunnel(app& a, long camid) {
  tunnel_session* best = nullptr;
  for (auto& entry : a.tunnels.sessions.by_id) {
    tunnel_session& s = *entry.second;
    // With connected sessions 3 (camid 7) and 5 (camid 9), camid 0 yields session 5 and camid 7
    // yields session 3.
    if (s.connected() && (camid == 0 || s.camid == camid)) best = &s;  // ids ascend: the last is the newest
  }
  return best;
}

std::vector<const tunnel_session*> latest_sessions(const app& a) {
  std::map<long, const tunnel_session*> latest;
  // by_id iterates in ascending id, so a later session of the same camid overwrites an earlier
  // one, connected or not.
  for (const auto& entry : a.tunnels.sessions.by_id) latest[entry.second->camid] = entry.second.get();
  std::vector<const tunnel_session*> out;
  for (const auto& entry : latest) out.push_back(entry.second);
  return out;
}

void hold_tunnel_reading(tunnel_session& s, bool enabled) {
  s.reading_held = !enabled;
  // Reading resumes only when neither this hold nor a stall past public_stall_mark is in force.
  lws_rx_flow_control(s.wsi, s.reading_held || s.ws_reads_stalled ? 0 : 1);
  log_line("tunnel " + camid_text(s.camid) + ": reading the WebSocket " + (enabled ? "restarted" : "stopped") +
           " on request");
}

void drop_tunnel(app&, tunnel_session& s) {
  log_line("tunnel " + camid_text(s.camid) + ": dropped on request");
  s.drop_requested = true;
  // Sets the flag and asks for a writeable callback; the one-second timeout below closes the
  // connection if none comes.
  lws_callback_on_writable(s.wsi);
  // An agent that reads nothing never makes the socket writeable: close anyway.
  lws_set_timeout(s.wsi, PENDING_TIMEOUT_USER_OK, 1);
}

int tunnel_ws_callback(struct lws* wsi, enum lws_callback_reasons reason, void*, void* in, size_t len) {
  switch (reason) {
    case LWS_CALLBACK_ESTABLISHED:
      return on_established(app_of(wsi), wsi);
    case LWS_CALLBACK_RECEIVE: {
      app& a = app_of(wsi);
      tunnel_session* s = session_of_ws(a, wsi);
      return s ? on_ws_receive(a, *s, static_cast<const unsigned char*>(in), len) : -1;
    }
    case LWS_CALLBACK_SERVER_WRITEABLE: {
      app& a = app_of(wsi);
      tunnel_session* s = session_of_ws(a, wsi);
      return s ? on_ws_writeable(a, *s) : -1;
    }
    case LWS_CALLBACK_CLOSED: {
      app& a = app_of(wsi);
      tunnel_session* s = session_of_ws(a, wsi);
      // While the context is being destroyed no teardown runs; by_wsi is cleared either way so
      // later callbacks for this wsi find no session.
      if (s && !a.tunnels.stopping) tunnel_down(a, *s);
      a.tunnels.sessions.by_wsi.erase(wsi);
      return 0;
    }
    default:
      return 0;
  }
}

}  // namespace devcloud

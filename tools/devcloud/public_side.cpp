/*
 * Moves bytes between public sockets and a tunnel. deliver_data appends the agent's DATA to a
 * per-connection queue of chunks, each with LWS_PRE bytes of headroom, and then either asks for a
 * writeable callback at once or defers it into a batch. on_public_writeable drains that queue, and
 * as it falls below the marks it sends RESUME and restarts reading the WebSocket. Bytes read from
 * a public socket are cut into DATA messages and enqueued on the tunnel. A public_conn is found by
 * its wsi in the table that owns it, and by client id through the session's clients map.
 */
#include "public_side.h"

#include "agent_writer.h"
#include "probes.h"
#include "tunnel_session.h"
#include "wire/tunnel_codec.h"

#include <algorithm>

namespace devcloud {
namespace {

// Stops WebSocket reads while any client is in stalled_clients and restarts them when none is. It
// acts only when that state changes and the tunnel is connected, and reads stay off while
// reading_held is set.
void update_ws_reads(tunnel_session& s) {
  const bool stall = !s.stalled_clients.empty();
  if (stall == s.ws_reads_stalled || !s.connected()) return;
  s.ws_reads_stalled = stall;
  lws_rx_flow_control(s.wsi, stall || s.reading_held ? 0 : 1);
  log_line("tunnel " + camid_text(s.camid) + ": reading the WebSocket " + (stall ? "stopped" : "restarted") +
           " (a public socket's queue " + (stall ? "passed" : "is back under") + " its limit)");
}

// Queue drained: RESUME the client and let the WebSocket be read again.
void after_public_drain(app& a, public_conn& c) {
  tunnel_session* s = connected_session(a, c.session);
  if (!s) return;
  // RESUME needs the queue under public_resume_mark (256 KiB), well below the 1 MiB pause mark, so
  // that a queue near 1 MiB does not flip between PAUSE and RESUME on every write; a client the
  // agent has closed gets no RESUME.
  if (c.paused_agent && c.queued < public_resume_mark && !c.agent_closed) {
    c.paused_agent = false;
    send_client_message(a, *s, RESUME, c.client_id, lane::urgent);
  }
  // erase returns 1 only for a client that was stalled, so update_ws_reads runs only on a real
  // change, once the queue is back to 1 MiB or less.
  if (c.queued <= public_pause_mark && s->stalled_clients.erase(c.client_id)) update_ws_reads(*s);
}

// Returns -1 to have lws close the socket in three cases: the socket belongs to no tunnel, a write
// fails, or the agent closed the client and every byte is written.
int on_public_writeable(app& a, public_conn& c) {
  if (!c.session) return -1;
  // Payloads start after the LWS_PRE headroom. Example: a chunk of LWS_PRE + 1000 bytes writes
  // 1000 and lowers queued by 1000.
  while (!c.out.empty() && !lws_send_pipe_choked(c.wsi)) {
    std::string& chunk = c.out.front();
    const size_t size = chunk.size() - LWS_PRE;
    if (lws_write(c.wsi, reinterpret_cast<unsigned char*>(&chunk[LWS_PRE]), size, LWS_WRITE_RAW) < 0) return -1;
    c.out.pop_front();
    c.queued -= size;
  }
  after_public_drain(a, c);
  // Data left here means the pipe choked, so another callback is asked for instead of looping.
  if (!c.out.empty()) {
    lws_callback_on_writable(c.wsi);
    return 0;
  }
  // An open client with an empty queue waits for more DATA.
  if (!c.agent_closed) return 0;
  // Closed by the agent: close once lws has written everything it holds.
  if (lws_send_pipe_choked(c.wsi)) {
    lws_callback_on_writable(c.wsi);
    return 0;
  }
  return -1;
}

int on_public_rx(app& a, public_conn& c, const unsigned char* p, size_t n) {
  tunnel_session* s = connected_session(a, c.session);
  if (!s || c.agent_closed) return 0;  // nobody wants these bytes any more
  while (n) {
    // Each DATA payload is at most data_chunk_max = 16384 - 4 - 3 = 16377 bytes. Example: 40000
    // bytes read become messages of 16377, 16377 and 7246.
    const size_t k = std::min(n, data_chunk_max);
    outgoing_message m;
    m.headroom = LWS_PRE;
    m.head.reserve(LWS_PRE + message_header_len + k);
    m.head.assign(LWS_PRE, '\0');
    m.head += client_message(DATA, c.client_id);
    m.head.append(reinterpret_cast<const char*>(p), k);
    enqueue(*s, std::move(m), lane_of(c));
    p += k;
    n -= k;
  }
  return 0;
}

// While the proxy is stopping, or without a connected tunnel, only the table entry is dropped. The
// clients map entry is erased only while it still names this wsi, since the id may already belong
// to another connection.
int on_public_closed(app& a, struct lws* wsi) {
  auto it = a.tunnels.public_side.conns.find(wsi);
  if (it == a.tunnels.public_side.conns.end()) return 0;
  public_conn& c = *it->second;
  tunnel_session* s = connected_session(a, c.session);
  if (s && !a.tunnels.stopping) {
    auto client = s->clients.find(c.client_id);
    if (client != s->clients.end() && client->second == wsi) s->clients.erase(client);
    if (s->stalled_clients.erase(c.client_id)) update_ws_reads(*s);
    // CLOSE goes to the agent only when the public side ended the client; with reuse_client_ids,
    // such an id is also recorded in closed_ids.
    if (!c.agent_closed) send_client_message(a, *s, CLOSE, c.client_id, lane_of(c));
    if (!c.agent_closed && a.cfg.reuse_client_ids) s->closed_ids.insert(c.client_id);
    log_line("tunnel " + camid_text(s->camid) + ": client " + std::to_string(c.client_id) + " closed by " +
             (c.agent_closed ? "the agent" : "the public side"));
  }
  // The table owns the public_conn, so c is destroyed here and must not be used after.
  a.tunnels.public_side.conns.erase(it);
  return 0;
}

}  // namespace

public_conn* conn_of(app& a, const struct lws* wsi) {
  auto it = a.tunnels.public_side.conns.find(wsi);
  return it == a.tunnels.public_side.conns.end() ? nullptr : it->second.get();
}

// The reference is taken before the move empties conn; a wsi already in the table has its old
// entry replaced and destroyed.
public_conn& add_public_conn(app& a, struct lws* wsi, std::unique_ptr<public_conn> conn) {
  public_conn& c = *conn;
  a.tunnels.public_side.conns[wsi] = std::move(conn);
  return c;
}

// The open client of a DATA or CLOSE from the agent; null when unknown.
public_conn* live_client(app& a, tunnel_session& s, uint16_t id) {
  // A client is live only when its id is in the session's map, its wsi is still in the table and
  // the agent has not closed it.
  auto it = s.clients.find(id);
  if (it == s.clients.end()) return nullptr;
  public_conn* c = conn_of(a, it->second);
  return c && !c->agent_closed ? c : nullptr;
}

void deliver_data(app& a, tunnel_session& s, incoming_message& m, const unsigned char* p, size_t n) {
  const uint16_t id = get_client_id(reinterpret_cast<const uint8_t*>(m.head.data()));
  public_conn* c = live_client(a, s, id);
  // A client whose fence probe exists and is not yet answered counts as unknown: the message is
  // marked unknown_client and nothing is queued.
  if (c && c->fence_probe) {
    const probe_record* fence = probe_by_number(a, c->fence_probe);
    if (fence && !fence->answered) c = nullptr;
  }
  if (!c) {
    m.unknown_client = true;
    return;
  }
  // data_before_first stores the log's data byte count at this client's first DATA, once.
  if (!c->data_seen) c->data_seen = true, c->data_before_first = a.tunnels.log.data_bytes;
  c->from_agent += n;
  while (n) {
    // Fills the last chunk up to public_chunk_max bytes after its headroom, then opens a new one.
    // Example: with 200000 bytes in the last chunk and 100000 arriving, 62144 fill it and 37856
    // start a new chunk.
    if (c->out.empty() || c->out.back().size() >= LWS_PRE + public_chunk_max) {
      c->out.emplace_back(LWS_PRE, '\0');
      c->out.back().reserve(LWS_PRE + public_chunk_max);  // filled without reallocation
    }
    std::string& back = c->out.back();
    const size_t k = std::min(n, LWS_PRE + public_chunk_max - back.size());
    back.append(reinterpret_cast<const char*>(p), k);
    p += k;
    n -= k;
    c->queued += k;
  }
  // PAUSE goes on the urgent lane once the queue passes 1 MiB; paused_agent keeps it from being
  // sent again until RESUME.
  if (!c->paused_agent && c->queued > public_pause_mark) {
    c->paused_agent = true;
    send_client_message(a, s, PAUSE, id, lane::urgent);
  }
  // Past 16 MiB the client joins stalled_clients; insert reports true only the first time, so
  // reads are stopped once.
  if (c->queued > public_stall_mark && s.stalled_clients.insert(id).second) update_ws_reads(s);
  tunnel_proxy& t = a.tunnels;
  // The write is asked for at once when batching is off, for realtime forwards, or once a full
  // chunk's worth is queued; otherwise the wsi is listed once in deferred_writes.
  if (!t.public_side.batch_public_writes || c->realtime || c->queued >= public_batch_bytes) {
    lws_callback_on_writable(c->wsi);
  } else if (!c->write_deferred) {
    c->write_deferred = true;
    t.public_side.deferred_writes.push_back(c->wsi);
  }
}

// Only marks the client. The writeable callback drains its queue, then returns -1 to close it, and
// later DATA or CLOSE for this id finds no live client.
void agent_close(app& a, tunnel_session& s, uint16_t id) {
  public_conn* c = live_client(a, s, id);
  if (!c) return;
  c->agent_closed = true;
  lws_callback_on_writable(c->wsi);
}

void detach_clients(app& a, const tunnel_session& s) {
  for (const auto& client : s.clients) {
    // With session cleared, on_public_writeable returns -1 for this socket.
    if (public_conn* c = conn_of(a, client.second)) c->session = 0;
    kill_async(client.second);
  }
}

void note_agent_receive(app& a) {
  public_side_state& p = a.tunnels.public_side;
  // Receives are counted only while writes wait. Example: with deferred_writes not empty, receives
  // 1 to 15 count up and the 16th flushes, which resets the count to 0.
  if (!p.deferred_writes.empty() && ++p.deferred_receives >= public_batch_receives) flush_public_writes(a);
}

std::vector<const public_conn*> public_connections(app& a, const tunnel_session& s) {
  std::vector<const public_conn*> out;
  for (const auto& client : s.clients)
    if (const public_conn* c = conn_of(a, client.second)) out.push_back(c);
  return out;
}

bool public_writes_deferred(const app& a) { return !a.tunnels.public_side.deferred_writes.empty(); }

void flush_public_writes(app& a) {
  tunnel_proxy& t = a.tunnels;
  for (struct lws* wsi : t.public_side.deferred_writes) {
    public_conn* c = conn_of(a, wsi);  // null once closed
    if (!c) continue;
    // Clearing write_deferred lets the next deferred DATA list this connection again; afterwards
    // the list and the receive count start over.
    c->write_deferred = false;
    lws_callback_on_writable(wsi);
  }
  t.public_side.deferred_writes.clear();
  t.public_side.deferred_receives = 0;
}

// RX and WRITEABLE for a socket missing from the table return -1, so lws closes it.
int public_conn_callback(struct lws* wsi, enum lws_callback_reasons reason, void*, void* in, size_t len) {
  switch (reason) {
    case LWS_CALLBACK_RAW_RX: {
      app& a = app_of(wsi);
      public_conn* c = conn_of(a, wsi);
      return c ? on_public_rx(a, *c, static_cast<const unsigned char*>(in), len) : -1;
    }
    case LWS_CALLBACK_RAW_WRITEABLE: {
      app& a = app_of(wsi);
      public_conn* c = conn_of(a, wsi);
      return c ? on_public_writeable(a, *c) : -1;
    }
    case LWS_CALLBACK_RAW_CLOSE:
      return on_public_closed(app_of(wsi), wsi);
    default:
      return 0;
  }
}

}  // namespace devcloud

// Tunnel proxy of corlan-devcloud: the agent's tunnel WebSocket, the public
// listeners and connections it serves, flow control in both directions and
// bandwidth probes. Everything runs on the single lws service thread; state
// is looked up by wsi or session id, so a connection that lws closes later
// than its tunnel never reaches freed state.
#include "tunnel_proxy.h"

#include "devcloud.h"
#include "socket_port.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace devcloud {
namespace {

using steady = std::chrono::steady_clock;

// The first byte of every binary message to or from the agent. Only OPEN, CLOSE, DATA, PAUSE and
// RESUME carry a client id after it (see has_client_id).
constexpr char type_open = 'O';
constexpr char type_close = 'C';
constexpr char type_data = 'D';
constexpr char type_pause = 'P';
constexpr char type_resume = 'R';
constexpr char type_bw_probe = 'W';
constexpr char type_bw_ack = 'X';
constexpr char type_upload_probe = 'U';
constexpr char type_upload_reply = 'V';

// One type byte followed by the client id as two bytes, low byte first.
constexpr size_t client_header_len = 3;
// A probe head is one type byte, probe_id_len id bytes and eight timestamp bytes: 1 + 16 + 8 = 25.
// probe_reply reads the timestamp at offset 17.
constexpr size_t probe_head_len = 25;
constexpr size_t probe_id_len = 16;
// Only this many leading bytes of an incoming message are kept in its head, for parsing and for
// the message log.
constexpr size_t head_keep = 64;
// A text message longer than this is flagged text_too_long and is no longer buffered, so
// take_hello rejects it.
constexpr size_t hello_max = 64 * 1024;
constexpr size_t forwards_max = 256;  // forward indexes are one byte
// send_probe drops the oldest record once more than this many are kept.
constexpr size_t probes_kept = 1000;
// Scratch buffers that grow past this beyond their headroom are released after use, so one large
// message does not keep the memory.
constexpr size_t write_buf_keep = 1024 * 1024;

// The protocol name given when listening sockets are adopted on the public vhost; open_listeners
// uses it.
const char* const listener_protocol = "corlan-public-listen";
// The protocol name given when accepted public connections are adopted; accept_public uses it.
const char* const conn_protocol = "corlan-public";

std::string camid_text(long camid) { return "camid " + std::to_string(camid); }

// Builds the three-byte client header. For example, id 0x1234 gives the bytes type, 0x34, 0x12.
std::string client_message(char type, uint16_t id) {
  std::string m(client_header_len, '\0');
  m[0] = type;
  m[1] = static_cast<char>(id & 0xff);
  m[2] = static_cast<char>(id >> 8);
  return m;
}

// The reverse of client_message. The caller must make sure head holds at least client_header_len
// bytes.
uint16_t client_id_of(const std::string& head) {
  return static_cast<uint16_t>(static_cast<uint8_t>(head[1]) | static_cast<uint8_t>(head[2]) << 8);
}

bool has_client_id(char type) {
  return type == type_open || type == type_close || type == type_data || type == type_pause || type == type_resume;
}

// Reads eight big-endian bytes at offset at and copies their bits into a double. The caller must
// make sure at + 8 bytes exist.
double be_double(const std::string& bytes, size_t at) {
  uint64_t bits = 0;
  for (size_t i = 0; i < 8; i++) bits = bits << 8 | static_cast<uint8_t>(bytes[at + i]);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Encodes v as four big-endian bytes; 0x01020304 gives 01 02 03 04.
std::string be32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; i++) out[static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
  return out;
}

// Wraps an address that contains a colon (an IPv6 literal) in brackets so a port can follow it:
// "::1" becomes "[::1]".
std::string bracketed(const std::string& addr) { return addr.find(':') == std::string::npos ? addr : "[" + addr + "]"; }

tunnel_session* session_by_id(app& a, int id) {
  auto it = a.tunnels.sessions.find(id);
  return it == a.tunnels.sessions.end() ? nullptr : it->second.get();
}

// Public connections and listeners keep a session id that can name a replaced or downed session,
// and tunnel_down sets it to 0. This lookup filters such ids down to sessions whose WebSocket is
// still up.
tunnel_session* connected_session(app& a, int id) {
  tunnel_session* s = session_by_id(a, id);
  return s && s->connected() ? s : nullptr;
}

// The lookup goes from wsi to session id and then to the session. A WebSocket whose session was
// erased or replaced therefore yields null, never a stale pointer.
tunnel_session* session_of_ws(app& a, const struct lws* wsi) {
  auto it = a.tunnels.by_wsi.find(wsi);
  return it == a.tunnels.by_wsi.end() ? nullptr : session_by_id(a, it->second);
}

public_conn* conn_of(app& a, const struct lws* wsi) {
  auto it = a.tunnels.conns.find(wsi);
  return it == a.tunnels.conns.end() ? nullptr : it->second.get();
}

// lws closes the connection on a later pass of its own loop rather than inside the current
// callback.
void kill_async(struct lws* wsi) { lws_set_timeout(wsi, PENDING_TIMEOUT_KILLED_BY_PARENT, LWS_TO_KILL_ASYNC); }

// ---- towards the agent -----------------------------------------------------

// Stops or restarts reading every public socket of the tunnel as its queue
// for the agent crosses the marks.
void update_public_reads(tunnel_session& s) {
  // Hysteresis: reads pause once the queue rises above agent_queue_high. Once paused, they stay
  // paused until it falls below agent_queue_low, so a queue between the two marks keeps whatever
  // state it has.
  const bool pause = s.public_reads_paused ? s.queued_bytes >= agent_queue_low : s.queued_bytes > agent_queue_high;
  // Flow control is changed and logged only on a transition.
  if (pause == s.public_reads_paused) return;
  s.public_reads_paused = pause;
  // The change applies to every client of the tunnel. Connections accepted later pick up the
  // paused state in accept_public.
  for (const auto& client : s.clients) lws_rx_flow_control(client.second, pause ? 0 : 1);
  log_line("tunnel " + camid_text(s.camid) + ": public reads " + (pause ? "paused" : "resumed") + " at " +
           std::to_string(s.queued_bytes) + " bytes queued for the agent");
}

// Where a message for the agent waits: flow control first, then the
// clients of realtime forwards, then everything else.
enum class lane { urgent, realtime, bulk };

// Messages for a session whose WebSocket is down are dropped. queued_bytes grows by the whole
// message here and shrinks frame by frame in write_frame, which can pause or resume public reads.
void enqueue(tunnel_session& s, outgoing_message m, lane l) {
  if (!s.connected()) return;
  // A message that has no frame plan goes out as a single frame of its full length.
  if (m.frames.empty()) m.frames.push_back(m.length());
  s.queued_bytes += m.length();
  (l == lane::urgent ? s.urgent : l == lane::realtime ? s.realtime_queue : s.queue).push_back(std::move(m));
  update_public_reads(s);
  lws_callback_on_writable(s.wsi);
}

lane lane_of(const public_conn& c) { return c.realtime ? lane::realtime : lane::bulk; }

// Declared ahead because accept_public sends fence probes before send_probe is defined further
// down.
int send_probe(app& a, tunnel_session& s, const std::string& kind, uint64_t size, uint64_t fragments, lane l);

// Builds a three-byte PAUSE, RESUME, OPEN-style or CLOSE message. Only PAUSE and RESUME are
// counted in the stats.
void send_client_message(app& a, tunnel_session& s, char type, uint16_t id, lane l) {
  outgoing_message m;
  m.head = client_message(type, id);
  if (type == type_pause) a.tunnels.stats.pause_sent++;
  if (type == type_resume) a.tunnels.stats.resume_sent++;
  enqueue(s, std::move(m), l);
}

// A linear search of the kept probes. It returns null once a probe has left the probes_kept window
// or after reset_tunnel_log.
probe_record* probe_by_number(app& a, int number) {
  for (probe_record& p : a.tunnels.probes)
    if (p.number == number) return &p;
  return nullptr;
}

// The head of one frame from the server side (FIN, opcode, the shortest
// length form, no mask) at to; returns its length (at most 10 bytes).
size_t put_frame_head(unsigned char* to, bool text, bool first, bool last, uint64_t length) {
  // Only the first frame carries the opcode (1 for text, 2 for binary); continuation frames carry
  // opcode 0. FIN is set on the last frame, so a single-frame text message starts with 0x81.
  to[0] = static_cast<unsigned char>((last ? 0x80 : 0) | (first ? (text ? 1 : 2) : 0));
  // Lengths under 126 fit the second byte. Lengths up to 65535 use 126 plus a 16-bit big-endian
  // value, so 300 gives 126, 0x01, 0x2c and returns 4. Anything larger uses 127 plus 64 bits.
  if (length < 126) {
    to[1] = static_cast<unsigned char>(length);
    return 2;
  }
  if (length <= 0xffff) {
    to[1] = 126;
    to[2] = static_cast<unsigned char>(length >> 8);
    to[3] = static_cast<unsigned char>(length & 0xff);
    return 4;
  }
  to[1] = 127;
  for (int i = 0; i < 8; i++) to[2 + i] = static_cast<unsigned char>(length >> (56 - 8 * i));
  return 10;
}

// Behind the edge the frames of a pass are gathered, head and payload, and
// handed to lws as bytes in one write per tunnel_gather_bytes: the socketpair
// then takes a few large writes, not one per message. False when lws failed.
bool flush_gathered(app& a, tunnel_session& s) {
  // The gather buffer starts with LWS_PRE bytes of headroom, so a size at or under that means
  // nothing is waiting.
  std::vector<unsigned char>& g = a.tunnels.gather;
  if (g.size() <= LWS_PRE) return true;
  const size_t n = g.size() - LWS_PRE;
  // The frame heads are already in the bytes, so the bytes are written as plain HTTP data and lws
  // adds no WebSocket framing of its own.
  const int written = lws_write(s.wsi, g.data() + LWS_PRE, n, LWS_WRITE_HTTP);
  // The buffer goes back to bare headroom even when the write failed.
  g.resize(LWS_PRE);
  return written >= 0;
}

// Appends one complete frame (head and payload) to the gather buffer. It reserves the longest head
// of 10 bytes, then trims to the head actually written. It never fails.
bool gather_frame(app& a, const unsigned char* payload, uint64_t size, bool text, bool first, bool last) {
  std::vector<unsigned char>& g = a.tunnels.gather;
  // The first frame of a pass lays down the headroom that lws_write needs.
  if (g.size() < LWS_PRE) g.resize(LWS_PRE);
  const size_t at = g.size();
  g.resize(at + 10 + size);
  const size_t head = put_frame_head(g.data() + at, text, first, last, size);
  if (size) std::memcpy(g.data() + at + head, payload, size);
  g.resize(at + head + size);
  return true;
}

// Hands the next frame of the current message to lws (behind the edge: to
// the pass's gathered bytes); false when lws failed.
bool write_frame(app& a, tunnel_session& s) {
  outgoing_message& m = s.current;
  const uint64_t size = m.frames[m.next_frame];
  const bool first = m.next_frame == 0, last = m.next_frame + 1 == m.frames.size();
  // A message's bytes are its head after the headroom, followed by filler zero bytes. m.offset
  // counts the bytes already sent, which lets a frame take a slice of the head, zeros, or both.
  const size_t head_len = m.head.size() - m.headroom;
  std::vector<unsigned char>& buf = a.tunnels.write_buf;
  unsigned char* payload;
  // Fast path for a single-frame message built with LWS_PRE headroom, such as the DATA messages
  // from on_public_rx. It is written in place without copying.
  if (m.headroom == LWS_PRE && first && last && m.filler == 0) {
    payload = reinterpret_cast<unsigned char*>(&m.head[LWS_PRE]);  // lws puts the frame header in the headroom
  } else {
    // Otherwise, this frame's slice of the head is copied into write_buf and the rest is
    // zero-filled. For a bandwidth probe, the first frame holds the 25 head bytes followed by
    // zeros, and every later frame is all zeros because offset is already past head_len.
    buf.resize(LWS_PRE + size);
    payload = buf.data() + LWS_PRE;
    const uint64_t from_head = m.offset < head_len ? std::min<uint64_t>(size, head_len - m.offset) : 0;
    if (from_head) std::memcpy(payload, m.head.data() + m.headroom + m.offset, from_head);
    std::memset(payload + from_head, 0, size - from_head);
  }
  // A probe's clock starts when its first frame is handed to lws, not when it is queued, so time
  // spent waiting behind other messages is not counted in its rate.
  if (first && m.probe) {
    if (probe_record* p = probe_by_number(a, m.probe)) p->started = true, p->start = steady::now();
  }
  const int flags = lws_write_ws_flags(m.text ? LWS_WRITE_TEXT : LWS_WRITE_BINARY, first, last);
  // Behind the edge, the frame joins the pass's gathered bytes; otherwise it is written directly
  // with WebSocket flags that mark first and last fragments.
  const int n = a.tunnels.behind_edge ? (gather_frame(a, payload, size, m.text, first, last) ? 0 : -1)
                                      : lws_write(s.wsi, payload, size, static_cast<enum lws_write_protocol>(flags));
  if (buf.size() > LWS_PRE + write_buf_keep) {
    buf.clear();
    buf.shrink_to_fit();
  }
  // On failure, neither offset nor the counters advance.
  if (n < 0) return false;
  m.offset += size;
  m.next_frame++;
  s.queued_bytes -= size;
  a.tunnels.stats.to_agent_bytes += size;
  // A finished message clears writing, so the next frame can come from whichever lane is then
  // first.
  if (last) s.writing = false, m = outgoing_message{};
  return true;
}

// A partly written message counts as one.
size_t messages_waiting(const tunnel_session& s) {
  return (s.writing ? 1 : 0) + s.urgent.size() + s.realtime_queue.size() + s.queue.size();
}

// Without TLS, while one writeable pass hands several messages to lws the
// socket is corked: their frames leave in segments as large as the kernel
// makes them, and the agent takes them in a few reads rather than one per
// message. Uncorking at the end of the pass sends what is left at once.
void cork(int fd, bool on) {
  // The result of setsockopt is not checked; corking only affects how bytes are segmented.
  const int value = on ? 1 : 0;
  setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

// Over TLS: a write buffer between the TLS session and its socket, so that
// the records of a pass gather and leave in writes of up to
// tunnel_write_buffer bytes. Everything the library writes on this
// connection (pongs, the close frame) passes through it in order; the TLS
// session owns it and frees it with the socket's. Null when it cannot be set up.
struct bio_st* buffer_tls_writes(struct lws* wsi) {
  SSL* ssl = lws_get_ssl(wsi);
  BIO* sock = ssl ? SSL_get_wbio(ssl) : nullptr;
  if (!sock) return nullptr;
  BIO* buffer = BIO_new(BIO_f_buffer());
  if (!buffer) return nullptr;
  // On any failure, the buffer BIO is freed and the session keeps writing straight to its socket
  // BIO.
  if (BIO_set_write_buffer_size(buffer, static_cast<long>(tunnel_write_buffer)) <= 0 || BIO_up_ref(sock) != 1) {
    BIO_free(buffer);
    return nullptr;
  }
  BIO_push(buffer, sock);
  SSL_set0_wbio(ssl, buffer);  // drops the session's own reference to sock, which the buffer now holds
  return buffer;
}

enum class flushed { all, later, failed };

// Writes what the buffer holds; later: the socket is full, the rest waits.
flushed flush_tls_writes(const tunnel_session& s) {
  // Nothing to flush without a buffer or with an empty one.
  if (!s.write_buffer || BIO_wpending(s.write_buffer) == 0) return flushed::all;
  if (BIO_flush(s.write_buffer) > 0) return flushed::all;
  return BIO_should_retry(s.write_buffer) ? flushed::later : flushed::failed;
}

int write_messages(app& a, tunnel_session& s) {
  // The socket stops being writeable once it holds the kernel queue's bytes
  // unsent; bytes gathered in the TLS write buffer are not among them yet, so
  // a pass hands lws no more than that queue (what it would hold unbuffered).
  const uint64_t budget = s.write_buffer ? static_cast<uint64_t>(s.kernel_queue.rule.bytes) : UINT64_MAX;
  // The budget is measured as growth of to_agent_bytes during this pass.
  const uint64_t before = a.tunnels.stats.to_agent_bytes;
  // The pass ends at the budget, when lws reports the pipe choked, or when all three lanes are
  // empty.
  while (a.tunnels.stats.to_agent_bytes - before < budget && !lws_send_pipe_choked(s.wsi)) {
    if (!s.writing) {
      // Lanes are taken in order: urgent, then realtime, then bulk. A message already begun always
      // finishes first, so frames of different messages never interleave on the WebSocket.
      std::deque<outgoing_message>* from = !s.urgent.empty()           ? &s.urgent
                                           : !s.realtime_queue.empty() ? &s.realtime_queue
                                           : !s.queue.empty()          ? &s.queue
                                                                       : nullptr;
      if (!from) break;
      s.current = std::move(from->front());
      from->pop_front();
      s.writing = true;
    }
    // One frame per turn of the loop, so a message with many frames lets the choke and budget
    // checks run between its frames.
    if (!write_frame(a, s)) return -1;
    // Behind the edge, the gathered bytes are handed over once they reach tunnel_gather_bytes, and
    // again at the end of the pass.
    if (a.tunnels.gather.size() >= LWS_PRE + tunnel_gather_bytes && !flush_gathered(a, s)) return -1;
  }
  if (!flush_gathered(a, s)) return -1;
  // A gather buffer left with a very large capacity is released after the pass.
  if (a.tunnels.gather.capacity() > LWS_PRE + 2 * tunnel_gather_bytes + write_buf_keep) {
    a.tunnels.gather.clear();
    a.tunnels.gather.shrink_to_fit();
  }
  // This samples the same kernel_queue whose rule.bytes sets the TLS budget at the start of a
  // pass.
  if (!a.tunnels.behind_edge) kernel_queue_sample(s.kernel_queue, lws_get_socket_fd(s.wsi), kernel_queue_clock_us());
  // Frames written lower queued_bytes, which may resume the public reads.
  update_public_reads(s);
  // The writeable callback is requested again as long as anything is still waiting.
  if (messages_waiting(s)) lws_callback_on_writable(s.wsi);
  return 0;
}

int on_ws_writeable(app& a, tunnel_session& s) {
  // A drop requested by drop_tunnel closes the WebSocket with GOINGAWAY; returning -1 makes lws
  // close it.
  if (s.drop_requested) {
    lws_close_reason(s.wsi, LWS_CLOSE_STATUS_GOINGAWAY, nullptr, 0);
    return -1;
  }
  // Records of an earlier pass still in the buffer go first.
  flushed f = flush_tls_writes(s);
  if (f == flushed::failed) return -1;
  if (f == flushed::later) {
    lws_callback_on_writable(s.wsi);
    return 0;
  }
  const int fd = lws_get_socket_fd(s.wsi);
  // Corking applies only to a direct TCP socket with no TLS buffer, and only when more than one
  // message is waiting.
  const bool corked = !a.tunnels.behind_edge && !s.write_buffer && messages_waiting(s) > 1;
  if (corked) cork(fd, true);
  const int result = write_messages(a, s);
  if (corked) cork(fd, false);
  if (result < 0) return result;
  // Records from this pass that are still buffered go out now; if the socket is full, they wait
  // for the next writeable callback.
  f = flush_tls_writes(s);
  if (f == flushed::failed) return -1;
  if (f == flushed::later) lws_callback_on_writable(s.wsi);
  return 0;
}

// ---- towards the public sockets --------------------------------------------

void update_ws_reads(tunnel_session& s) {
  // Reading from the agent stops while any public client's queue is over the stall mark. It
  // resumes only when no client is stalled and hold_tunnel_reading is not holding it.
  const bool stall = !s.stalled_clients.empty();
  // Nothing happens on no change, or when the session is down and its wsi is gone.
  if (stall == s.ws_reads_stalled || !s.connected()) return;
  s.ws_reads_stalled = stall;
  lws_rx_flow_control(s.wsi, stall || s.reading_held ? 0 : 1);
  log_line("tunnel " + camid_text(s.camid) + ": reading the WebSocket " + (stall ? "stopped" : "restarted") +
           " (a public socket's queue " + (stall ? "passed" : "is back under") + " its limit)");
}

// The open client of a DATA or CLOSE from the agent; null when unknown.
public_conn* live_client(app& a, tunnel_session& s, uint16_t id) {
  // Returns null both for ids that are not open and for clients the agent has already closed, so
  // their later DATA is dropped.
  auto it = s.clients.find(id);
  if (it == s.clients.end()) return nullptr;
  public_conn* c = conn_of(a, it->second);
  return c && !c->agent_closed ? c : nullptr;
}

// Called for each received fragment of a DATA message with the payload bytes it holds after the
// client header. Bytes for an unknown client mark the message, and finish_message counts it.
void deliver_data(app& a, tunnel_session& s, incoming_message& m, const unsigned char* p, size_t n) {
  const uint16_t id = client_id_of(m.head);
  public_conn* c = live_client(a, s, id);
  // A reused id is fenced by the bandwidth probe sent before its OPEN. Until the agent answers
  // that probe, DATA for the id is dropped as unknown, so bytes meant for the id's earlier holder
  // never reach the new connection.
  if (c && c->fence_probe) {
    const probe_record* fence = probe_by_number(a, c->fence_probe);
    if (fence && !fence->answered) c = nullptr;
  }
  if (!c) {
    m.unknown_client = true;
    return;
  }
  // data_before_first records the total DATA bytes finished before this client's first data
  // arrived.
  if (!c->data_seen) c->data_seen = true, c->data_before_first = a.tunnels.data_bytes;
  c->from_agent += n;
  while (n) {
    // Data is stored in chunks of at most public_chunk_max bytes after LWS_PRE headroom, which
    // lets on_public_writeable write each chunk in place. A long payload fills the last chunk,
    // then opens new ones.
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
  // PAUSE is sent once when the queue passes public_pause_mark. It goes in the urgent lane so it
  // overtakes queued data, and after_public_drain sends the matching RESUME.
  if (!c->paused_agent && c->queued > public_pause_mark) {
    c->paused_agent = true;
    send_client_message(a, s, type_pause, id, lane::urgent);
  }
  // insert reports a new entry only once per crossing, so update_ws_reads runs once per stalled
  // client.
  if (c->queued > public_stall_mark && s.stalled_clients.insert(id).second) update_ws_reads(s);
  tunnel_proxy& t = a.tunnels;
  // With batching on, a bulk client that has not reached public_batch_bytes is written later by
  // flush_public_writes; write_deferred keeps it in the list only once.
  if (!t.batch_public_writes || c->realtime || c->queued >= public_batch_bytes) {
    lws_callback_on_writable(c->wsi);
  } else if (!c->write_deferred) {
    c->write_deferred = true;
    t.deferred_writes.push_back(c->wsi);
  }
}

// Queue drained: RESUME the client and let the WebSocket be read again.
void after_public_drain(app& a, public_conn& c) {
  // Runs after each write pass on a public socket. Nothing happens once the tunnel is down.
  tunnel_session* s = connected_session(a, c.session);
  if (!s) return;
  // RESUME is sent only below public_resume_mark, which gives hysteresis against the pause mark.
  // It is not sent for a client the agent has closed.
  if (c.paused_agent && c.queued < public_resume_mark && !c.agent_closed) {
    c.paused_agent = false;
    send_client_message(a, *s, type_resume, c.client_id, lane::urgent);
  }
  // A client stops stalling the WebSocket once its queue is back at or under the pause mark.
  if (c.queued <= public_pause_mark && s->stalled_clients.erase(c.client_id)) update_ws_reads(*s);
}

int on_public_writeable(app& a, public_conn& c) {
  // Session 0 means tunnel_down detached this connection, so it is closed.
  if (!c.session) return -1;
  while (!c.out.empty() && !lws_send_pipe_choked(c.wsi)) {
    std::string& chunk = c.out.front();
    const size_t size = chunk.size() - LWS_PRE;
    // Each chunk is written in place after its headroom, as raw bytes.
    if (lws_write(c.wsi, reinterpret_cast<unsigned char*>(&chunk[LWS_PRE]), size, LWS_WRITE_RAW) < 0) return -1;
    c.out.pop_front();
    c.queued -= size;
  }
  after_public_drain(a, c);
  if (!c.out.empty()) {
    lws_callback_on_writable(c.wsi);
    return 0;
  }
  // An open connection with an empty queue waits for more data.
  if (!c.agent_closed) return 0;
  // Closed by the agent: close once lws has written everything it holds.
  if (lws_send_pipe_choked(c.wsi)) {
    lws_callback_on_writable(c.wsi);
    return 0;
  }
  return -1;
}

// Bytes from a public socket become DATA messages of at most data_chunk_max payload bytes each;
// 2.5 times that makes three messages. Each one is built with LWS_PRE headroom so write_frame
// sends it without copying.
int on_public_rx(app& a, public_conn& c, const unsigned char* p, size_t n) {
  tunnel_session* s = connected_session(a, c.session);
  if (!s || c.agent_closed) return 0;  // nobody wants these bytes any more
  while (n) {
    const size_t k = std::min(n, data_chunk_max);
    outgoing_message m;
    m.headroom = LWS_PRE;
    m.head.reserve(LWS_PRE + client_header_len + k);
    m.head.assign(LWS_PRE, '\0');
    m.head += client_message(type_data, c.client_id);
    m.head.append(reinterpret_cast<const char*>(p), k);
    enqueue(*s, std::move(m), lane_of(c));
    p += k;
    n -= k;
  }
  return 0;
}

// Removes the connection's state. While the proxy is stopping, it skips telling the agent.
int on_public_closed(app& a, struct lws* wsi) {
  auto it = a.tunnels.conns.find(wsi);
  if (it == a.tunnels.conns.end()) return 0;
  public_conn& c = *it->second;
  tunnel_session* s = connected_session(a, c.session);
  if (s && !a.tunnels.stopping) {
    auto client = s->clients.find(c.client_id);
    // The id is erased only while it still maps to this wsi.
    if (client != s->clients.end() && client->second == wsi) s->clients.erase(client);
    if (s->stalled_clients.erase(c.client_id)) update_ws_reads(*s);
    // The agent is told of a close only when the close did not come from the agent.
    if (!c.agent_closed) send_client_message(a, *s, type_close, c.client_id, lane_of(c));
    // An id closed from the public side is remembered, so its next reuse is fenced by a probe in
    // accept_public.
    if (!c.agent_closed && a.cfg.reuse_client_ids) s->closed_ids.insert(c.client_id);
    log_line("tunnel " + camid_text(s->camid) + ": client " + std::to_string(c.client_id) + " closed by " +
             (c.agent_closed ? "the agent" : "the public side"));
  }
  a.tunnels.conns.erase(it);
  return 0;
}

// Ids run from 1 to 65535, and 0 is never handed out. Fewer than 65535 clients guarantees a free
// id, so both loops end.
bool allocate_client_id(const app& a, tunnel_session& s, uint16_t& id) {
  if (s.clients.size() >= 65535) return false;
  if (a.cfg.reuse_client_ids) {
    // With reuse on, the lowest free id is chosen: clients holding 1, 2 and 4 give 3.
    for (id = 1; s.clients.count(id); id++) {
    }
    return true;
  }
  for (;;) {
    id = s.next_client;
    // Otherwise ids rotate from next_client and wrap from 65535 back to 1, skipping ids still in
    // use.
    s.next_client = s.next_client == 65535 ? 1 : static_cast<uint16_t>(s.next_client + 1);
    if (!s.clients.count(id)) return true;
  }
}

// Refuses by closing fd when the listener's tunnel is down or no id is free.
void accept_public(app& a, const public_listener& l, int fd) {
  tunnel_session* s = connected_session(a, l.session);
  uint16_t id = 0;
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
  // The forward index equals the forward's position, as parse_hello assigns it.
  conn->realtime = s->forwards[static_cast<size_t>(l.forward)].realtime;
  lws_adopt_desc_t desc = {};
  desc.vh = a.tunnels.public_vhost;
  desc.type = LWS_ADOPT_SOCKET;
  desc.fd.sockfd = fd;
  desc.vh_prot_name = conn_protocol;
  struct lws* wsi = lws_adopt_descriptor_vhost_via_info(&desc);
  if (!wsi) return log_line("cannot adopt a public connection");  // lws closed fd
  conn->wsi = wsi;
  s->clients[id] = wsi;
  a.tunnels.conns[wsi] = std::move(conn);
  // A new connection starts paused if public reads of its tunnel are paused.
  if (s->public_reads_paused) lws_rx_flow_control(wsi, 0);
  public_conn& c = *a.tunnels.conns[wsi];
  // The fence probe is queued before OPEN and in the same lane, so the agent receives it first.
  if (s->closed_ids.erase(id)) c.fence_probe = send_probe(a, *s, "bw", probe_head_len, 0, lane_of(c));
  outgoing_message open;
  // OPEN carries the forward index as a fourth byte.
  open.head = client_message(type_open, id) + static_cast<char>(l.forward);
  enqueue(*s, std::move(open), lane_of(c));
  log_line("tunnel " + camid_text(s->camid) + ": client " + std::to_string(id) + " opened on forward " +
           s->forwards[static_cast<size_t>(l.forward)].name);
}

// Accepts until accept4 fails for any reason other than EINTR or ECONNABORTED, for example when no
// connections are left; the listener is then kept.
int on_listener_readable(app& a, struct lws* wsi) {
  auto it = a.tunnels.listeners.find(wsi);
  if (it == a.tunnels.listeners.end()) return -1;
  const public_listener l = it->second;
  const int listen_fd = lws_get_socket_fd(wsi);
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

// ---- listeners --------------------------------------------------------------

int open_listen_socket(const std::string& addr, int port) {
  // addr must be a numeric IPv4 or IPv6 literal, otherwise the result is -1. Port 0 lets the
  // kernel choose.
  sockaddr_storage ss = {};
  socklen_t ss_len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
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
  // An IPv6 listener takes only IPv6, not the IPv4 port of the same number.
  if (ss.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), ss_len) == 0 && listen(fd, 64) == 0) return fd;
  close(fd);
  return -1;
}

// A listening socket for forward index of camid: the port it had before when
// that port is still free, else the next port from the base, else any port.
int listen_for_forward(app& a, long camid, int index, int& port) {
  // ports maps a camid and forward index to the port it was last given. assigned_ports holds every
  // port handed out, so a base port given to one forward is never offered to another.
  tunnel_proxy& t = a.tunnels;
  const std::string& addr = a.cfg.public_listen;
  const auto key = std::make_pair(camid, index);
  auto known = t.ports.find(key);
  if (known != t.ports.end()) {
    const int fd = open_listen_socket(addr, known->second);
    // Sets port and returns fd.
    if (fd >= 0) return port = known->second, fd;
    log_line("public port " + std::to_string(known->second) + " of " + camid_text(camid) + " is taken; using another");
  }
  int fd = -1;
  if (a.cfg.public_port_base > 0) {
    t.next_base_port = std::max(t.next_base_port, a.cfg.public_port_base);
    // next_base_port only grows, so a port that failed to open once is skipped from then on.
    while (fd < 0 && t.next_base_port <= 65535) {
      const int candidate = t.next_base_port++;
      if (t.assigned_ports.count(candidate)) continue;
      fd = open_listen_socket(addr, candidate);
    }
  }
  // Falls back to a port the kernel chooses.
  if (fd < 0) fd = open_listen_socket(addr, 0);
  if (fd < 0) return -1;
  port = bound_port(fd);
  // The port is remembered, so a later tunnel of the same camid asks for it first.
  t.ports[key] = port;
  t.assigned_ports.insert(port);
  return fd;
}

// Opens one listener per forward. A forward whose socket or adoption fails is logged and left
// without a listener.
void open_listeners(app& a, tunnel_session& s) {
  for (forward_info& f : s.forwards) {
    int port = 0;
    const int fd = listen_for_forward(a, s.camid, f.index, port);
    if (fd < 0) {
      log_line("tunnel " + camid_text(s.camid) + ": cannot listen for forward " + f.name + ": " + std::strerror(errno));
      continue;
    }
    lws_adopt_desc_t desc = {};
    desc.vh = a.tunnels.public_vhost;
    desc.type = LWS_ADOPT_RAW_FILE_DESC;
    desc.fd.filefd = fd;
    desc.vh_prot_name = listener_protocol;
    struct lws* wsi = lws_adopt_descriptor_vhost_via_info(&desc);
    if (!wsi) {
      log_line("cannot adopt the listener of forward " + f.name);
      continue;
    }
    // accept_public takes the session id and forward index from this entry.
    a.tunnels.listeners[wsi] = public_listener{s.id, f.index, port};
    s.listeners.push_back(wsi);
    f.public_port = port;
    // One line on stdout per listener opened, flushed at once.
    std::printf("corlan-devcloud forward: camid=%ld name=%s public=%s:%d -> %s:%d\n", s.camid, f.name.c_str(),
                bracketed(a.cfg.public_listen).c_str(), port, f.host.c_str(), f.port);
    std::fflush(stdout);
  }
}

// ---- messages from the agent ----------------------------------------------

std::string json_string(const cJSON* o, const char* name) {
  // A missing or non-string member gives an empty string.
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(o, name);
  return cJSON_IsString(item) ? item->valuestring : "";
}

// Parses the hello's forwards; false when the document is not a hello.
bool parse_hello(const std::string& text, std::string& compact, std::vector<forward_info>& forwards) {
  // A parse failure gives a null document, which fails the checks below.
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete);
  const cJSON* list = cJSON_GetObjectItemCaseSensitive(doc.get(), "forwards");
  if (!cJSON_IsObject(doc.get()) || !cJSON_IsArray(list)) return false;
  const int count = cJSON_GetArraySize(list);
  // Accepts 1 to forwards_max forwards; more could not be named by the single index byte of OPEN.
  if (count < 1 || static_cast<size_t>(count) > forwards_max) return false;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, list) {
    if (!cJSON_IsObject(item)) return false;
    forward_info f;
    f.index = static_cast<int>(forwards.size());
    f.name = json_string(item, "name");
    f.protocol = json_string(item, "protocol");
    f.host = json_string(item, "host");
    const cJSON* port = cJSON_GetObjectItemCaseSensitive(item, "port");
    // A missing or non-numeric port gives 0.
    f.port = cJSON_IsNumber(port) ? port->valueint : 0;
    f.realtime = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "realtime"));
    forwards.push_back(f);
  }
  // compact receives the whole hello printed again without whitespace.
  char* printed = cJSON_PrintUnformatted(doc.get());
  compact = printed ? printed : "";
  cJSON_free(printed);
  return true;
}

void take_hello(app& a, tunnel_session& s, const incoming_message& m) {
  // hello_seen is set first, so only the first text message is ever tried as a hello, even when it
  // is invalid.
  s.hello_seen = true;
  std::vector<forward_info> forwards;
  if (m.text_too_long || !parse_hello(m.text_body, s.hello, forwards)) {
    log_line("tunnel " + camid_text(s.camid) + ": the first text message is not a valid hello");
    return;
  }
  s.forwards = std::move(forwards);
  log_line("tunnel " + camid_text(s.camid) + ": hello with " + std::to_string(s.forwards.size()) + " forward(s)");
  open_listeners(a, s);
}

void log_message(app& a, const tunnel_session& s, const incoming_message& m, const std::string& type) {
  agent_message_entry e;
  e.camid = s.camid;
  e.type = type;
  e.length = m.length;
  // A client id is logged only for binary client messages whose head holds the full header.
  if (!m.text && m.head.size() >= client_header_len && has_client_id(m.head[0])) e.client_id = client_id_of(m.head);
  e.head = m.head;
  a.tunnels.messages.push_back(std::move(e));
  // The log is bounded to message_log_max entries, oldest dropped first.
  if (a.tunnels.messages.size() > message_log_max) a.tunnels.messages.pop_front();
}

// Marks the client closed by the agent. Its writeable callback closes the socket once the queued
// data has been written.
void agent_close(app& a, tunnel_session& s, uint16_t id) {
  public_conn* c = live_client(a, s, id);
  if (!c) return;
  c->agent_closed = true;
  lws_callback_on_writable(c->wsi);
}

void probe_reply(app& a, tunnel_session& s, const incoming_message& m) {
  const char type = m.head[0];
  const std::string id = m.head.substr(1, probe_id_len);
  const std::string kind = type == type_bw_ack ? "bw" : "upload";
  probe_record* match = nullptr;
  for (probe_record& p : a.tunnels.probes)
    if (!p.answered && p.session == s.id && p.id == id) match = &p;
  const bool id_matches = match != nullptr;
  for (probe_record& p : a.tunnels.probes)
    if (!match && !p.answered && p.session == s.id && p.kind == kind) match = &p;
  if (!match) return log_line("tunnel " + camid_text(s.camid) + ": probe reply matches no probe");
  probe_record& p = *match;
  p.answered = true;
  p.reply_type = type;
  p.reply_length = m.length;
  p.id_matches = id_matches;
  // The reply's timestamp is the eight big-endian bytes after the id.
  p.timestamp = be_double(m.head, 1 + probe_id_len);
  p.elapsed_ms = p.started ? std::chrono::duration<double, std::milli>(steady::now() - p.start).count() : 0;
  // A bandwidth probe is rated by the bytes sent and an upload probe by the reply's length. For
  // example, 1,000,000 bytes in 8 ms gives 8e6 bits / 0.008 s / 1e6 = 1000 Mbit/s.
  const double bytes = static_cast<double>(p.kind == "bw" ? p.bytes_sent : p.reply_length);
  p.rate_mbps = p.elapsed_ms > 0 ? bytes * 8 / (p.elapsed_ms / 1000) / 1e6 : 0;
  char line[256];
  std::snprintf(line, sizeof line, "probe %d (%s, %llu bytes %s): %c of %llu bytes after %.3f ms, %.2f Mbit/s%s",
                p.number, p.kind.c_str(), static_cast<unsigned long long>(bytes), p.kind == "bw" ? "sent" : "received",
                type, static_cast<unsigned long long>(m.length), p.elapsed_ms, p.rate_mbps,
                id_matches ? "" : " (probe id does not match)");
  log_line(line);
}

// Runs once per complete message. Text before the hello is taken as the hello; later text is only
// logged.
void finish_message(app& a, tunnel_session& s) {
  incoming_message& m = s.in;
  tunnel_proxy& t = a.tunnels;
  if (m.text) {
    t.counts["text"]++;
    log_message(a, s, m, "text");
    if (!s.hello_seen) take_hello(a, s, m);
    return;
  }
  const char type = m.head.empty() ? '\0' : m.head[0];
  // DATA is counted but not logged, because its payload was delivered fragment by fragment.
  if (type == type_data && m.length >= client_header_len) {
    t.counts["D"]++;
    t.data_bytes += m.length - client_header_len;
    if (m.unknown_client) t.stats.unknown_client_data++;
    return;
  }
  const bool counted = type == type_close || type == type_bw_ack || type == type_upload_reply;
  t.counts[counted ? std::string(1, type) : "other"]++;
  log_message(a, s, m, m.head.empty() ? "" : std::string(1, type));
  // CLOSE must be exactly the three header bytes and a bandwidth ack exactly probe_head_len bytes;
  // an upload reply may be longer. Anything else is logged only.
  if (type == type_close && m.length == client_header_len) agent_close(a, s, client_id_of(m.head));
  if (type == type_bw_ack && m.length == probe_head_len) probe_reply(a, s, m);
  if (type == type_upload_reply && m.length >= probe_head_len) probe_reply(a, s, m);
}

// Called once per received fragment. A fragment that arrives while no message is active begins a
// new one, and its frame type decides text or binary.
int on_ws_receive(app& a, tunnel_session& s, const unsigned char* data, size_t len) {
  incoming_message& m = s.in;
  if (!m.active) {
    m = incoming_message{};
    m.active = true;
    m.text = !lws_frame_is_binary(s.wsi);
  }
  a.tunnels.stats.from_agent_bytes += len;
  if (m.head.size() < head_keep)
    m.head.append(reinterpret_cast<const char*>(data), std::min(len, head_keep - m.head.size()));
  if (m.text) {
    if (m.text_body.size() + len > hello_max) m.text_too_long = true;
    if (!m.text_too_long) m.text_body.append(reinterpret_cast<const char*>(data), len);
  } else if (m.head[0] == type_data && m.length + len > client_header_len) {
    const size_t skip = m.length < client_header_len ? client_header_len - static_cast<size_t>(m.length) : 0;
    deliver_data(a, s, m, data + skip, len - skip);
  }
  m.length += len;
  if (lws_is_final_fragment(s.wsi)) {
    finish_message(a, s);
    m = incoming_message{};
  }
  tunnel_proxy& t = a.tunnels;
  t.receives++;
  // Deferred public writes are flushed after public_batch_receives receives.
  if (!t.deferred_writes.empty() && ++t.deferred_receives >= public_batch_receives) flush_public_writes(a);
  return 0;
}

// ---- tunnel lifecycle ------------------------------------------------------

void tunnel_down(app& a, tunnel_session& s) {
  tunnel_proxy& t = a.tunnels;
  for (const auto& client : s.clients) {
    if (public_conn* c = conn_of(a, client.second)) c->session = 0;
    kill_async(client.second);
  }
  for (struct lws* l : s.listeners) {
    auto it = t.listeners.find(l);
    if (it != t.listeners.end()) it->second.session = 0;
    kill_async(l);
  }
  log_line("tunnel " + camid_text(s.camid) + " closed (session " + std::to_string(s.id) + ", " +
           std::to_string(s.clients.size()) + " public connection(s) closed)");
  s.clients.clear();
  s.listeners.clear();
  t.by_wsi.erase(s.wsi);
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

int on_established(app& a, struct lws* wsi) {
  tunnel_proxy& t = a.tunnels;
  auto pending = t.pending.find(wsi);
  // Only a WebSocket accepted through accept_tunnel_upgrade has a pending camid; any other is
  // closed.
  if (pending == t.pending.end()) return -1;
  const long camid = pending->second;
  t.pending.erase(pending);
  // A newer tunnel replaces an older one of the same device, which is closed.
  for (auto it = t.sessions.begin(); it != t.sessions.end();) {
    tunnel_session& old = *it->second;
    if (old.camid != camid) {
      ++it;
      continue;
    }
    // Sessions that are already down are simply erased.
    if (old.connected()) {
      struct lws* old_wsi = old.wsi;
      log_line("tunnel " + camid_text(camid) + ": replaced by a new tunnel");
      tunnel_down(a, old);
      // tunnel_down clears old.wsi, so the handle was saved before it.
      kill_async(old_wsi);
    }
    it = t.sessions.erase(it);
  }
  auto s = std::make_unique<tunnel_session>();
  // Ids only grow; target_tunnel and latest_sessions rely on that order.
  s->id = t.next_session++;
  s->camid = camid;
  s->wsi = wsi;
  s->started = steady::now();
  // Null without TLS; writes then go straight to the socket.
  s->write_buffer = buffer_tls_writes(wsi);
  if (!t.behind_edge) {  // else the edge looks after the TCP socket
    kernel_queue_start(s->kernel_queue, lws_get_socket_fd(wsi));
    const int receive_buffer = agent_receive_buffer;
    setsockopt(lws_get_socket_fd(wsi), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  t.session_count[camid]++;
  t.by_wsi[wsi] = s->id;
  log_line("tunnel " + camid_text(camid) + " established (session " + std::to_string(s->id) + ")");
  t.sessions[s->id] = std::move(s);
  return 0;
}

// An empty string is not all digits.
bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Trims only spaces and tabs; an all-blank string gives an empty one.
std::string trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The value of cookie name in a Cookie header; false when absent.
bool cookie_value(const std::string& header, const std::string& name, std::string& value) {
  size_t pos = 0;
  while (pos <= header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    const std::string pair = trimmed(header.substr(pos, end - pos));
    const size_t eq = pair.find('=');
    if (eq != std::string::npos && trimmed(pair.substr(0, eq)) == name)
      return value = trimmed(pair.substr(eq + 1)), true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

// The checks run in order and the first failure decides: path /tunnel/ followed by 1 to 15 digits
// (so stol fits a 64-bit long), else 404; subprotocol ra-proxy, else 400; a minted token for this
// camid, else 403; a sticky cookie naming another proxy, 508. 101 accepts.
http_reply check_tunnel_upgrade(app& a, const http_request& req, const std::string& subprotocols, long& camid) {
  const std::string prefix = "/tunnel/";
  const std::string digits = req.path.compare(0, prefix.size(), prefix) == 0 ? req.path.substr(prefix.size()) : "";
  if (!all_digits(digits) || digits.size() > 15) return {404, error_body("no such tunnel")};
  camid = std::stol(digits);
  if (trimmed(subprotocols) != "ra-proxy") return {400, error_body("the subprotocol must be ra-proxy")};
  auto token = a.reg.minted.find(req.authorization);
  if (token == a.reg.minted.end() || token->second != camid) return {403, error_body("invalid token for this tunnel")};
  std::string sticky;
  if (cookie_value(req.cookie, "QOR_PROXY_STICKY", sticky) && sticky != a.reg.proxy_id)
    return {508, error_body("stale proxy session")};
  return {101, ""};
}

// The camid waits here until lws reports the WebSocket established.
void accept_tunnel_upgrade(app& a, struct lws* wsi, long camid) { a.tunnels.pending[wsi] = camid; }

// camid 0 means any device.
tunnel_session* target_tunnel(app& a, long camid) {
  tunnel_session* best = nullptr;
  for (auto& entry : a.tunnels.sessions) {
    tunnel_session& s = *entry.second;
    if (s.connected() && (camid == 0 || s.camid == camid)) best = &s;  // ids ascend: the last is the newest
  }
  return best;
}

// Gives, per camid, the session with the highest id, including sessions that are down. The map
// orders the result by camid.
std::vector<const tunnel_session*> latest_sessions(const app& a) {
  std::map<long, const tunnel_session*> latest;
  for (const auto& entry : a.tunnels.sessions) latest[entry.second->camid] = entry.second.get();
  std::vector<const tunnel_session*> out;
  for (const auto& entry : latest) out.push_back(entry.second);
  return out;
}

void queue_to_agent(app&, tunnel_session& s, outgoing_message m) { enqueue(s, std::move(m), lane::bulk); }

// Reading resumes only when it is not held and no public client is stalled.
void hold_tunnel_reading(tunnel_session& s, bool enabled) {
  s.reading_held = !enabled;
  lws_rx_flow_control(s.wsi, s.reading_held || s.ws_reads_stalled ? 0 : 1);
  log_line("tunnel " + camid_text(s.camid) + ": reading the WebSocket " + (enabled ? "restarted" : "stopped") +
           " on request");
}

std::vector<const public_conn*> public_connections(app& a, const tunnel_session& s) {
  std::vector<const public_conn*> out;
  for (const auto& client : s.clients)
    if (const public_conn* c = conn_of(a, client.second)) out.push_back(c);
  return out;
}

int start_probe(app& a, tunnel_session& s, const std::string& kind, uint64_t size, uint64_t fragments) {
  return send_probe(a, s, kind, size, fragments, lane::bulk);
}

namespace {

// The head is the type byte, 16 random id bytes and 8 zero bytes. A bandwidth probe pads with zero
// filler up to size, with at least the head. An upload probe appends size as four big-endian bytes
// instead.
int send_probe(app& a, tunnel_session& s, const std::string& kind, uint64_t size, uint64_t fragments, lane l) {
  tunnel_proxy& t = a.tunnels;
  probe_record p;
  p.number = t.next_probe++;
  p.session = s.id;
  p.kind = kind;
  p.size = size;
  p.id.resize(probe_id_len);
  RAND_bytes(reinterpret_cast<unsigned char*>(&p.id[0]), static_cast<int>(probe_id_len));
  outgoing_message m;
  m.probe = p.number;
  m.head = std::string(1, kind == "bw" ? type_bw_probe : type_upload_probe) + p.id + std::string(8, '\0');
  if (kind == "bw") {
    m.filler = std::max<uint64_t>(size, probe_head_len) - probe_head_len;
  } else {
    m.head += be32(static_cast<uint32_t>(size));
  }
  const uint64_t total = m.length();
  std::vector<uint64_t> sizes;
  // With an explicit count, all frames but the last get total / fragments bytes and the last takes
  // the rest: 100 bytes in 3 gives 33, 33, 34. The count is capped at one byte per frame.
  if (fragments > 0) {
    fragments = std::min(fragments, total);
    sizes.assign(fragments - 1, total / fragments);
  } else if (kind == "bw") {
    // Without a count, a bandwidth probe is cut into probe_frame_default-sized frames; an upload
    // probe stays a single frame.
    sizes.assign(total / probe_frame_default, probe_frame_default);
  }
  m.frames = frame_plan(total, sizes);
  p.bytes_sent = total;
  t.probes.push_back(p);
  if (t.probes.size() > probes_kept) t.probes.pop_front();
  log_line("probe " + std::to_string(p.number) + " (" + kind + ", size " + std::to_string(size) + ", " +
           std::to_string(m.frames.size()) + " frame(s)) sent to " + camid_text(s.camid));
  enqueue(s, std::move(m), l);
  return p.number;
}

}  // namespace

void drop_tunnel(app&, tunnel_session& s) {
  log_line("tunnel " + camid_text(s.camid) + ": dropped on request");
  // on_ws_writeable then closes the WebSocket with GOINGAWAY.
  s.drop_requested = true;
  lws_callback_on_writable(s.wsi);
  // An agent that reads nothing never makes the socket writeable: close anyway.
  lws_set_timeout(s.wsi, PENDING_TIMEOUT_USER_OK, 1);
}

bool public_writes_deferred(const app& a) { return !a.tunnels.deferred_writes.empty(); }

// Requests a write for each deferred connection that is still open and resets the receive counter
// that triggers the flush.
void flush_public_writes(app& a) {
  tunnel_proxy& t = a.tunnels;
  for (struct lws* wsi : t.deferred_writes) {
    public_conn* c = conn_of(a, wsi);  // null once closed
    if (!c) continue;
    c->write_deferred = false;
    lws_callback_on_writable(wsi);
  }
  t.deferred_writes.clear();
  t.deferred_receives = 0;
}

// Clearing the probes also means pending replies match nothing, and fences waiting on a probe no
// longer hold back DATA.
void reset_tunnel_log(app& a) {
  tunnel_proxy& t = a.tunnels;
  t.messages.clear();
  t.counts.clear();
  t.data_bytes = 0;
  t.stats = tunnel_stats{};
  t.probes.clear();
}

// Cuts length by sizes and puts any rest in a final frame: 10 with sizes 4 and 4 gives 4, 4, 2; 8
// gives 4, 4; length 0 gives one empty frame.
std::vector<uint64_t> frame_plan(uint64_t length, const std::vector<uint64_t>& sizes) {
  std::vector<uint64_t> frames;
  uint64_t left = length;
  for (uint64_t size : sizes) {
    if (!left) break;
    const uint64_t take = std::min(size, left);
    frames.push_back(take);
    left -= take;
  }
  if (left || frames.empty()) frames.push_back(left);
  return frames;
}

// Two lowercase hex digits per byte.
std::string to_hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Takes either case: "0aFF" gives 0x0a, 0xff. On odd length or a non-hex digit, it returns false
// with bytes empty.
bool from_hex(const std::string& hex, std::string& bytes) {
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  bytes.clear();
  if (hex.size() % 2) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return bytes.clear(), false;
    bytes += static_cast<char>(hi << 4 | lo);
  }
  return true;
}

// Returning -1 makes lws close the connection, which happens for WebSocket events that have no
// session.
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
      // While the proxy is stopping, the session is left as is, but its wsi entry is removed
      // either way.
      if (s && !a.tunnels.stopping) tunnel_down(a, *s);
      a.tunnels.by_wsi.erase(wsi);
      return 0;
    }
    default:
      return 0;
  }
}

int public_listener_callback(struct lws* wsi, enum lws_callback_reasons reason, void*, void*, size_t) {
  switch (reason) {
    case LWS_CALLBACK_RAW_RX_FILE:
      return on_listener_readable(app_of(wsi), wsi);
    case LWS_CALLBACK_RAW_CLOSE_FILE:
      // The listener's entry goes when lws closes it, including after kill_async in tunnel_down.
      app_of(wsi).tunnels.listeners.erase(wsi);
      return 0;
    default:
      return 0;
  }
}

int public_conn_callback(struct lws* wsi, enum lws_callback_reasons reason, void*, void* in, size_t len) {
  switch (reason) {
    case LWS_CALLBACK_RAW_RX: {
      app& a = app_of(wsi);
      public_conn* c = conn_of(a, wsi);
      // Data for a connection with no state closes it.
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

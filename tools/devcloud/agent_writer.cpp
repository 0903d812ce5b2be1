#include "agent_writer.h"

#include "probes.h"
#include "tunnel_session.h"
#include "wire/tunnel_codec.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace devcloud {
namespace {

using steady = std::chrono::steady_clock;

constexpr size_t write_buf_keep = 1024 * 1024;

// Stops or restarts reading every public socket of the tunnel as its queue
// for the agent crosses the marks.
void update_public_reads(tunnel_session& s) {
  const bool pause = s.public_reads_paused ? s.queued_bytes >= agent_queue_low : s.queued_bytes > agent_queue_high;
  if (pause == s.public_reads_paused) return;
  s.public_reads_paused = pause;
  for (const auto& client : s.clients) lws_rx_flow_control(client.second, pause ? 0 : 1);
  log_line("tunnel " + camid_text(s.camid) + ": public reads " + (pause ? "paused" : "resumed") + " at " +
           std::to_string(s.queued_bytes) + " bytes queued for the agent");
}

// The head of one frame from the server side (FIN, opcode, the shortest
// length form, no mask) at to; returns its length (at most 10 bytes).
size_t put_frame_head(unsigned char* to, bool text, bool first, bool last, uint64_t length) {
  to[0] = static_cast<unsigned char>((last ? 0x80 : 0) | (first ? (text ? 1 : 2) : 0));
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
  std::vector<unsigned char>& g = a.tunnels.writer.gather;
  if (g.size() <= LWS_PRE) return true;
  const size_t n = g.size() - LWS_PRE;
  const int written = lws_write(s.wsi, g.data() + LWS_PRE, n, LWS_WRITE_HTTP);
  g.resize(LWS_PRE);
  return written >= 0;
}

bool gather_frame(app& a, const unsigned char* payload, uint64_t size, bool text, bool first, bool last) {
  std::vector<unsigned char>& g = a.tunnels.writer.gather;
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
  const size_t head_len = m.head.size() - m.headroom;
  std::vector<unsigned char>& buf = a.tunnels.writer.write_buf;
  unsigned char* payload;
  if (m.headroom == LWS_PRE && first && last && m.filler == 0) {
    payload = reinterpret_cast<unsigned char*>(&m.head[LWS_PRE]);  // lws puts the frame header in the headroom
  } else {
    buf.resize(LWS_PRE + size);
    payload = buf.data() + LWS_PRE;
    const uint64_t from_head = m.offset < head_len ? std::min<uint64_t>(size, head_len - m.offset) : 0;
    if (from_head) std::memcpy(payload, m.head.data() + m.headroom + m.offset, from_head);
    std::memset(payload + from_head, 0, size - from_head);
  }
  if (first && m.probe) {
    if (probe_record* p = probe_by_number(a, m.probe)) p->started = true, p->start = steady::now();
  }
  const int flags = lws_write_ws_flags(m.text ? LWS_WRITE_TEXT : LWS_WRITE_BINARY, first, last);
  const int n = a.tunnels.behind_edge ? (gather_frame(a, payload, size, m.text, first, last) ? 0 : -1)
                                      : lws_write(s.wsi, payload, size, static_cast<enum lws_write_protocol>(flags));
  if (buf.size() > LWS_PRE + write_buf_keep) {
    buf.clear();
    buf.shrink_to_fit();
  }
  if (n < 0) return false;
  m.offset += size;
  m.next_frame++;
  s.queued_bytes -= size;
  a.tunnels.stats.to_agent_bytes += size;
  if (last) s.writing = false, m = outgoing_message{};
  return true;
}

size_t messages_waiting(const tunnel_session& s) {
  return (s.writing ? 1 : 0) + s.urgent.size() + s.realtime_queue.size() + s.queue.size();
}

// Without TLS, while one writeable pass hands several messages to lws the
// socket is corked: their frames leave in segments as large as the kernel
// makes them, and the agent takes them in a few reads rather than one per
// message. Uncorking at the end of the pass sends what is left at once.
void cork(int fd, bool on) {
  const int value = on ? 1 : 0;
  setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

enum class flushed { all, later, failed };

// Writes what the buffer holds; later: the socket is full, the rest waits.
flushed flush_tls_writes(const tunnel_session& s) {
  if (!s.write_buffer || BIO_wpending(s.write_buffer) == 0) return flushed::all;
  if (BIO_flush(s.write_buffer) > 0) return flushed::all;
  return BIO_should_retry(s.write_buffer) ? flushed::later : flushed::failed;
}

int write_messages(app& a, tunnel_session& s) {
  // The socket stops being writeable once it holds the kernel queue's bytes
  // unsent; bytes gathered in the TLS write buffer are not among them yet, so
  // a pass hands lws no more than that queue (what it would hold unbuffered).
  const uint64_t budget = s.write_buffer ? static_cast<uint64_t>(s.kernel_queue.rule.bytes) : UINT64_MAX;
  const uint64_t before = a.tunnels.stats.to_agent_bytes;
  while (a.tunnels.stats.to_agent_bytes - before < budget && !lws_send_pipe_choked(s.wsi)) {
    if (!s.writing) {
      std::deque<outgoing_message>* from = !s.urgent.empty()           ? &s.urgent
                                           : !s.realtime_queue.empty() ? &s.realtime_queue
                                           : !s.queue.empty()          ? &s.queue
                                                                       : nullptr;
      if (!from) break;
      s.current = std::move(from->front());
      from->pop_front();
      s.writing = true;
    }
    if (!write_frame(a, s)) return -1;
    if (a.tunnels.writer.gather.size() >= LWS_PRE + tunnel_gather_bytes && !flush_gathered(a, s)) return -1;
  }
  if (!flush_gathered(a, s)) return -1;
  if (a.tunnels.writer.gather.capacity() > LWS_PRE + 2 * tunnel_gather_bytes + write_buf_keep) {
    a.tunnels.writer.gather.clear();
    a.tunnels.writer.gather.shrink_to_fit();
  }
  if (!a.tunnels.behind_edge) kernel_queue_sample(s.kernel_queue, lws_get_socket_fd(s.wsi), kernel_queue_clock_us());
  update_public_reads(s);
  if (messages_waiting(s)) lws_callback_on_writable(s.wsi);
  return 0;
}

}  // namespace

lane lane_of(const public_conn& c) { return c.realtime ? lane::realtime : lane::bulk; }

void enqueue(tunnel_session& s, outgoing_message m, lane l) {
  if (!s.connected()) return;
  if (m.frames.empty()) m.frames.push_back(m.length());
  s.queued_bytes += m.length();
  (l == lane::urgent ? s.urgent : l == lane::realtime ? s.realtime_queue : s.queue).push_back(std::move(m));
  update_public_reads(s);
  lws_callback_on_writable(s.wsi);
}

void queue_to_agent(app&, tunnel_session& s, outgoing_message m) { enqueue(s, std::move(m), lane::bulk); }

std::string client_message(uint8_t type, uint16_t id) {
  std::string m(message_header_len, '\0');
  put_client_header(reinterpret_cast<uint8_t*>(&m[0]), type, id);
  return m;
}

void send_client_message(app& a, tunnel_session& s, uint8_t type, uint16_t id, lane l) {
  outgoing_message m;
  m.head = client_message(type, id);
  if (type == PAUSE) a.tunnels.stats.pause_sent++;
  if (type == RESUME) a.tunnels.stats.resume_sent++;
  enqueue(s, std::move(m), l);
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
  if (BIO_set_write_buffer_size(buffer, static_cast<long>(tunnel_write_buffer)) <= 0 || BIO_up_ref(sock) != 1) {
    BIO_free(buffer);
    return nullptr;
  }
  BIO_push(buffer, sock);
  SSL_set0_wbio(ssl, buffer);  // drops the session's own reference to sock, which the buffer now holds
  return buffer;
}

int on_ws_writeable(app& a, tunnel_session& s) {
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
  const bool corked = !a.tunnels.behind_edge && !s.write_buffer && messages_waiting(s) > 1;
  if (corked) cork(fd, true);
  const int result = write_messages(a, s);
  if (corked) cork(fd, false);
  if (result < 0) return result;
  f = flush_tls_writes(s);
  if (f == flushed::failed) return -1;
  if (f == flushed::later) lws_callback_on_writable(s.wsi);
  return 0;
}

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

}  // namespace devcloud

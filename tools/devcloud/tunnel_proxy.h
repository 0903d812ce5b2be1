// Tunnel proxy of corlan-devcloud: accepts the agent's tunnel WebSocket on the
// service vhost, opens one public TCP listener per forward named in the
// agent's hello and carries every accepted public connection as one client of
// the tunnel (OPEN, DATA both ways, CLOSE both ways, PAUSE/RESUME). Memory
// stays bounded in both directions whatever the peers do: see the marks below.
#pragma once

#include "base/kernel_queue.h"
#include "http_exchange.h"

#include <libwebsockets.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct bio_st;

namespace devcloud {

struct app;

// Bytes queued for one public socket: PAUSE its client above the first mark,
// RESUME below the second. What was already on its way when PAUSE left (the
// agent's send queue and the socket buffers between, up to ~10 MiB on a fast
// link) is still queued for the slow reader while the tunnel is read on for
// the other clients. Only past the third mark (an agent that ignores PAUSE)
// is the tunnel WebSocket no longer read, until that queue drains below the
// first: the last resort, which holds back every client of the tunnel.
constexpr size_t public_pause_mark = 1024 * 1024;
constexpr size_t public_resume_mark = 256 * 1024;
constexpr size_t public_stall_mark = 16 * 1024 * 1024;
// Bytes queued for the agent: public sockets of the tunnel are no longer read
// above the first mark, and read again once the queue is below the second.
constexpr size_t agent_queue_high = 4 * 1024 * 1024;
constexpr size_t agent_queue_low = 1024 * 1024;
// The tunnel socket's receive buffer (SO_RCVBUF, which the kernel doubles
// for its bookkeeping). Where this process reads slower than the agent
// sends, as on loopback, the backlog then waits in the agent, whose lanes
// send a realtime message first, and not here in an autotuned receive queue
// of a megabyte or more that is read in order. The kernel refills it from
// the agent's send queue by itself, so the link stays as busy.
constexpr int agent_receive_buffer = 64 * 1024;
// Largest DATA payload made from public bytes: the message with its
// WebSocket frame header (4 bytes for these lengths) fills one TLS record
// (16 KiB of plaintext) and no more, so that no message takes a second,
// nearly empty record and the agent opens one record per message.
constexpr size_t tls_record_max = 16 * 1024;
constexpr size_t ws_frame_head_len = 4;
constexpr size_t data_chunk_max = tls_record_max - ws_frame_head_len - 3;
// Bytes from the agent are queued for a public socket in chunks of up to this
// much, each written by one call: a stream takes few large writes, not one
// per DATA message.
constexpr size_t public_chunk_max = 256 * 1024;
// While the agent's DATA keeps coming, a public socket of a bulk forward is
// written once it has this much queued, or after this many receives from the
// agent, or when a pass of the loop brings nothing more from the agent:
// a stream takes few large writes (and wakes its reader few times), not one
// per TLS record. Clients of realtime forwards are written at once.
constexpr size_t public_batch_bytes = public_chunk_max;
constexpr size_t public_batch_receives = 16;
// Over TLS the records for the agent gather in a buffer of this size between
// the library and the socket, flushed at the end of every writeable pass:
// a pass's records leave in a few large writes, not one write per record.
constexpr size_t tunnel_write_buffer = 256 * 1024;
// Behind the TLS edge the frames for the agent are handed to lws as bytes,
// gathered up to this much per write.
constexpr size_t tunnel_gather_bytes = 64 * 1024;
// Default frame size of a bandwidth probe.
constexpr size_t probe_frame_default = 128 * 1024;
// Largest bandwidth probe the control interface starts.
constexpr uint64_t bw_probe_max = 1024ull * 1024 * 1024;
// Non-DATA messages from agents kept for GET /tunnel/messages.
constexpr size_t message_log_max = 10000;

// One forward of the hello, with the public port that serves it.
struct forward_info {
  int index = 0;
  std::string name, protocol, host;
  int port = 0;
  bool realtime = false;
  int public_port = 0;  // 0 when no listener could be opened
};

// One message for the agent: head bytes followed by filler zero bytes, sent
// as frames of the given sizes (one frame when empty). A head made with
// LWS_PRE bytes of headroom in front (headroom set) goes to lws from where it
// lies when it is the whole message in one frame: DATA made from public
// bytes is copied once, from the socket's read into its message.
struct outgoing_message {
  std::string head;
  size_t headroom = 0;  // 0 or LWS_PRE: bytes in front of the head proper
  uint64_t filler = 0;
  std::vector<uint64_t> frames;
  bool text = false;
  int probe = 0;  // probe whose clock starts when the first frame is written
  size_t next_frame = 0;
  uint64_t offset = 0;  // bytes already handed to lws
  uint64_t length() const { return head.size() - headroom + filler; }
};

// The message being received from the agent, seen chunk by chunk.
struct incoming_message {
  bool active = false;
  bool text = false;
  uint64_t length = 0;
  std::string head;  // the first bytes, enough for every header and a log entry
  std::string text_body;
  bool text_too_long = false;
  bool unknown_client = false;  // DATA for a client that is not (or no longer) open
};

struct tunnel_session {
  int id = 0;
  long camid = 0;
  struct lws* wsi = nullptr;  // null once the tunnel is down
  std::chrono::steady_clock::time_point started;
  bool hello_seen = false;
  std::string hello;  // compact JSON of a valid hello, "" otherwise
  std::vector<forward_info> forwards;
  std::map<uint16_t, struct lws*> clients;  // client id -> public connection
  uint16_t next_client = 1;
  // PAUSE/RESUME go ahead of queued messages, but never inside a message;
  // then the messages of realtime forwards' clients, then all others.
  std::deque<outgoing_message> urgent, realtime_queue, queue;
  outgoing_message current;
  bool writing = false;       // current holds a partly written message
  uint64_t queued_bytes = 0;  // unwritten bytes of current, urgent and queue
  // The kernel's send queue toward the agent, sized by the drain rate as the
  // agent sizes its own: the lanes' order counts for what waits here only.
  kernel_queue_sampler kernel_queue;
  struct bio_st* write_buffer = nullptr;  // TLS only: the buffer in front of the socket, owned by the TLS session
  bool public_reads_paused = false;
  std::set<uint16_t> stalled_clients;  // clients past public_stall_mark
  bool ws_reads_stalled = false;
  bool reading_held = false;      // the control interface stopped reading the WebSocket
  std::set<uint16_t> closed_ids;  // closed by the public side; not reused yet
  bool drop_requested = false;
  incoming_message in;
  std::vector<struct lws*> listeners;
  bool connected() const { return wsi != nullptr; }
};

// One accepted public connection.
struct public_conn {
  struct lws* wsi = nullptr;
  int session = 0;  // 0 once its tunnel is gone
  uint16_t client_id = 0;
  int forward = 0;
  std::deque<std::string> out;  // bytes from the agent, not yet written, each chunk after LWS_PRE bytes of headroom
  size_t queued = 0;
  bool paused_agent = false;    // PAUSE sent, RESUME not yet
  bool agent_closed = false;    // CLOSE came from the agent: close once drained
  bool realtime = false;        // of a realtime forward
  bool write_deferred = false;  // in tunnel_proxy::deferred_writes
  // With --reuse-client-ids, an id closed before is reused only behind a
  // bandwidth probe: DATA that arrives before its answer was sent by the
  // agent before it saw the CLOSE and the new OPEN, and is not this client's.
  int fence_probe = 0;
  bool data_seen = false;
  uint64_t data_before_first = 0;  // DATA bytes from the agent (all clients) before this client's first
  uint64_t from_agent = 0;         // DATA bytes from the agent for this client
};

struct public_listener {
  int session = 0;
  int forward = 0;
  int port = 0;
};

// A non-DATA message from an agent, as listed by GET /tunnel/messages.
struct agent_message_entry {
  long camid = 0;
  std::string type;  // the type byte, or "text" for a text message
  uint64_t length = 0;
  int client_id = -1;
  std::string head;  // the first bytes of the message
};

struct probe_record {
  int number = 0;
  int session = 0;
  std::string kind;  // "bw" or "upload"
  uint64_t size = 0;
  std::string id;  // 16 random bytes
  uint64_t bytes_sent = 0;
  bool started = false;  // its first frame was written
  std::chrono::steady_clock::time_point start;
  bool answered = false;
  char reply_type = 0;
  uint64_t reply_length = 0;
  bool id_matches = false;
  double timestamp = 0, elapsed_ms = 0, rate_mbps = 0;
};

struct tunnel_stats {
  uint64_t to_agent_bytes = 0, from_agent_bytes = 0, pause_sent = 0, resume_sent = 0, unknown_client_data = 0;
};

struct tunnel_proxy {
  struct lws_vhost* public_vhost = nullptr;  // hosts the adopted public sockets
  bool stopping = false;                     // the context is being destroyed
  // The service connections come from the TLS edge, which owns their TCP
  // sockets (receive buffer, kernel queue); the loop's end is a socketpair.
  bool behind_edge = false;
  int next_session = 1;
  std::map<int, std::unique_ptr<tunnel_session>> sessions;  // id -> session
  std::map<long, int> session_count;                        // camid -> tunnels accepted
  std::map<const struct lws*, long> pending;                // upgrade accepted -> camid
  std::map<const struct lws*, int> by_wsi;                  // tunnel WebSocket -> session id
  std::map<const struct lws*, std::unique_ptr<public_conn>> conns;
  std::map<const struct lws*, public_listener> listeners;
  std::map<std::pair<long, int>, int> ports;  // (camid, forward index) -> public port
  std::set<int> assigned_ports;
  int next_base_port = 0;
  std::deque<agent_message_entry> messages;
  std::map<std::string, uint64_t> counts;
  uint64_t data_bytes = 0;
  tunnel_stats stats;
  std::deque<probe_record> probes;
  int next_probe = 1;
  std::vector<unsigned char> write_buf;
  std::vector<unsigned char> gather;  // behind the edge: frames of a pass, after LWS_PRE bytes of headroom
  // Public connections whose writes wait for the end of the agent's burst.
  bool batch_public_writes = false;  // the loop tells passes that brought nothing apart
  std::vector<struct lws*> deferred_writes;
  size_t deferred_receives = 0;  // receives since the first of them waited
  uint64_t receives = 0;         // receive callbacks of all tunnels so far
};

// The answer to a WebSocket upgrade on the tunnel path: status 101 accepts it
// for camid; anything else is answered (or dropped) as the reply says.
http_reply check_tunnel_upgrade(app& a, const http_request& req, const std::string& subprotocols, long& camid);
// Remembers an accepted upgrade until its WebSocket is established.
void accept_tunnel_upgrade(app& a, struct lws* wsi, long camid);

// The connected tunnel for camid (0: the most recently established one).
tunnel_session* target_tunnel(app& a, long camid);
// The latest session of every camid, in camid order.
std::vector<const tunnel_session*> latest_sessions(const app& a);
// Queues a message for the agent on a connected tunnel.
void queue_to_agent(app& a, tunnel_session& s, outgoing_message m);
// Stops (false) or restarts (true) reading the tunnel WebSocket, whatever the
// public sockets' queues say.
void hold_tunnel_reading(tunnel_session& s, bool enabled);
// The live public connections of a tunnel, in client id order.
std::vector<const public_conn*> public_connections(app& a, const tunnel_session& s);
// Starts a probe on a connected tunnel; returns its number.
int start_probe(app& a, tunnel_session& s, const std::string& kind, uint64_t size, uint64_t fragments);
// Closes the tunnel WebSocket; the agent is expected to reconnect.
void drop_tunnel(app& a, tunnel_session& s);
// True when public writes wait for the end of a burst from an agent: the
// next pass of the loop only looks for input, and when it brings none from
// any agent the loop calls flush_public_writes.
bool public_writes_deferred(const app& a);
// Asks every public connection whose write waits for a writeable callback.
void flush_public_writes(app& a);
// Forgets the message log, counters and probes (POST /reset).
void reset_tunnel_log(app& a);

// Frame sizes for a message of length bytes: the listed sizes in order while
// bytes remain, then one frame with the rest; empty list: one frame.
std::vector<uint64_t> frame_plan(uint64_t length, const std::vector<uint64_t>& sizes);
// Lower-case hex of bytes, and back ("" + false on a malformed string).
std::string to_hex(const std::string& bytes);
bool from_hex(const std::string& hex, std::string& bytes);

// lws protocol callbacks: the tunnel WebSocket ("ra-proxy" on the service
// vhost), the public listeners and the public connections.
int tunnel_ws_callback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len);
int public_listener_callback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len);
int public_conn_callback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len);

// Control routes for the tunnel (tunnel_control.cpp).
http_reply get_tunnels(app& a, const http_request& req);
http_reply post_tunnel_send(app& a, const http_request& req);
http_reply post_tunnel_probe(app& a, const http_request& req);
http_reply get_tunnel_probes(app& a, const http_request& req);
http_reply post_tunnel_drop(app& a, const http_request& req);
http_reply get_tunnel_messages(app& a, const http_request& req);
http_reply get_tunnel_stats(app& a, const http_request& req);
http_reply post_tunnel_reading(app& a, const http_request& req);
http_reply get_tunnel_clients(app& a, const http_request& req);

}  // namespace devcloud

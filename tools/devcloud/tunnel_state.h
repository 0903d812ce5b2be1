// The records of corlan-devcloud's tunnel proxy: the tunnels, their public
// connections and listeners, probes and the message log, as the rooms of the
// proxy (tunnel_session, agent_writer, public_side, public_ports, probes,
// agent_receive, message_log) keep them. Each part of tunnel_proxy belongs to
// the room named beside it; the others go through that room's functions.
#pragma once

#include "base/kernel_queue.h"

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
  bool write_deferred = false;  // in public_side_state::deferred_writes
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

// The tunnels by session id and by WebSocket (tunnel_session).
struct session_table {
  int next = 1;
  std::map<int, std::unique_ptr<tunnel_session>> by_id;  // id -> session
  std::map<long, int> count_by_camid;                    // camid -> tunnels accepted
  std::map<const struct lws*, long> pending;             // upgrade accepted -> camid
  std::map<const struct lws*, int> by_wsi;               // tunnel WebSocket -> session id
};

// The buffers frames for the agent are built in (agent_writer).
struct writer_buffers {
  std::vector<unsigned char> write_buf;
  std::vector<unsigned char> gather;  // behind the edge: frames of a pass, after LWS_PRE bytes of headroom
};

// The accepted public connections and their batched writes (public_side).
struct public_side_state {
  std::map<const struct lws*, std::unique_ptr<public_conn>> conns;
  // Public connections whose writes wait for the end of the agent's burst.
  bool batch_public_writes = false;  // the loop tells passes that brought nothing apart
  std::vector<struct lws*> deferred_writes;
  size_t deferred_receives = 0;  // receives since the first of them waited
};

// The public listeners and the ports handed out (public_ports).
struct port_book {
  std::map<const struct lws*, public_listener> listeners;
  std::map<std::pair<long, int>, int> by_forward;  // (camid, forward index) -> public port
  std::set<int> assigned;
  int next_base = 0;
};

// What the agents sent, for GET /tunnel/messages and /tunnel/stats (message_log).
struct message_log {
  std::deque<agent_message_entry> messages;
  std::map<std::string, uint64_t> counts;
  uint64_t data_bytes = 0;
};

// The probes sent and their answers (probes).
struct probe_book {
  std::deque<probe_record> list;
  int next = 1;
};

struct tunnel_proxy {
  struct lws_vhost* public_vhost = nullptr;  // hosts the adopted public sockets
  bool stopping = false;                     // the context is being destroyed
  // The service connections come from the TLS edge, which owns their TCP
  // sockets (receive buffer, kernel queue); the loop's end is a socketpair.
  bool behind_edge = false;
  session_table sessions;
  writer_buffers writer;
  public_side_state public_side;
  port_book ports;
  message_log log;
  probe_book probes;
  tunnel_stats stats;     // traffic counters, each added to where its bytes pass
  uint64_t receives = 0;  // receive callbacks of all tunnels so far (agent_receive)
};

}  // namespace devcloud

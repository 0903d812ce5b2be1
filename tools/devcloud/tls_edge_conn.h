// One connection of the TLS edge (tls_edge.h): its two sockets, the
// plaintext held per direction, and the pump that carries bytes between the
// client's TLS session and the loop's socketpair once the handshake is done.
#pragma once

#include "base/kernel_queue.h"
#include "frame_unmask.h"
#include "tls_edge.h"

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace devcloud {

// The first bytes of an answer that switches the connection to WebSocket.
const char switching_answer[] = "HTTP/1.1 101 ";
constexpr size_t switching_answer_len = sizeof switching_answer - 1;
// Plaintext per TLS record written.
constexpr size_t record_plaintext = 16 * 1024;

// A connection that the loop closed, whose client reads nothing, is closed
// after this long with its last bytes unsent.
constexpr int64_t edge_drain_timeout_ms = 10000;

inline int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A buffer of bytes taken at its end and given from its start.
struct byte_queue {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(edge_buffer);
  size_t start = 0, end = 0;
  size_t size() const { return end - start; }
  bool empty() const { return start == end; }
  // Room at the end, after moving what is held to the front when that helps.
  size_t room() {
    if (start == end) start = end = 0;
    if (start > 0 && bytes.size() - end < record_plaintext) {
      std::memmove(bytes.data(), bytes.data() + start, end - start);
      end -= start;
      start = 0;
    }
    return bytes.size() - end;
  }
};

struct edge_conn;

// What an epoll event points at: one of a connection's two sockets.
struct endpoint {
  edge_conn* conn;
  bool tcp;
};

struct edge_conn {
  int tcp = -1;
  int pair = -1;  // the edge's end of the socketpair; -1 before the handoff
  SSL* ssl = nullptr;
  int64_t deadline_ms = 0;  // of the handshake, then of the last bytes' way out once the loop closed
  bool handshaking = true;
  bool handshake_wants_write = false;
  byte_queue down;  // from the client, for the loop
  byte_queue up;    // from the loop, for the client
  bool tcp_eof = false, pair_eof = false, pair_shut = false;
  bool tls_blocked = false;  // the socket took no more: wait until it is writeable
  // Whether a read may bring something: set when epoll says so, cleared when
  // a read finds nothing, so that a pass makes no read that cannot.
  bool tcp_readable = true, pair_readable = true;
  size_t write_retry = 0;  // the length of a record write to repeat once it is
  bool dead = false;
  // The loop's first answer on the connection decides whether the client's
  // bytes from then on are WebSocket frames.
  char answer[switching_answer_len] = {};
  size_t answer_seen = 0;
  bool frames = false;
  unmask_state unmask;
  frame_cursor records;  // where the loop's frames end, once they are frames
  kernel_queue_sampler kernel_queue;
  uint32_t tcp_events = 0, pair_events = 0;  // registered with epoll
  endpoint tcp_end{this, true}, pair_end{this, false};
};

// Sets up the buffered writer in front of a connection's socket: the records
// of a pass leave in few writes. False when it cannot.
bool buffer_writes(SSL* ssl);
// Carries what can be carried both ways on a connection whose handshake is
// done; marks it dead when it is over.
void pump_bytes(edge_conn& c);

}  // namespace devcloud

#include "tls_edge_conn.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace devcloud {
namespace {

// Client -> loop: records decrypted into down (frames unmasked once they are
// frames), then down written to the socketpair.
bool read_client(edge_conn& c) {
  bool progress = false;
  while (!c.tcp_eof && (c.tcp_readable || SSL_has_pending(c.ssl))) {
    const size_t room = c.down.room();
    if (!room) break;
    uint8_t* at = c.down.bytes.data() + c.down.end;
    ERR_clear_error();
    const int n = SSL_read(c.ssl, at, static_cast<int>(std::min<size_t>(room, INT32_MAX)));
    if (n > 0) {
      if (c.frames) unmask_frames(c.unmask, at, at, static_cast<size_t>(n));
      c.down.end += static_cast<size_t>(n);
      progress = true;
      continue;
    }
    const int err = SSL_get_error(c.ssl, n);
    if (err == SSL_ERROR_WANT_READ) c.tcp_readable = false;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
    // Closed (cleanly, or in the middle of a record), reset or not TLS:
    // what was decrypted still goes to the loop, then its end of file.
    c.tcp_eof = true;
    progress = true;
  }
  return progress;
}

bool write_loop(edge_conn& c) {
  bool progress = false;
  while (!c.down.empty()) {
    const ssize_t n = send(c.pair, c.down.bytes.data() + c.down.start, c.down.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.down.start += static_cast<size_t>(n);
      progress = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // The loop closed the connection: the client's bytes have nobody to go
    // to, but what the loop wrote before (a refusal, say) still goes out.
    c.down.start = c.down.end = 0;
    c.tcp_eof = c.pair_shut = true;
    return true;
  }
  if (c.tcp_eof && c.down.empty() && !c.pair_shut) {
    shutdown(c.pair, SHUT_WR);
    c.pair_shut = true;
    progress = true;
  }
  return progress;
}

void note_answer(edge_conn& c, const uint8_t* p, size_t n) {
  const size_t k = std::min(n, switching_answer_len - c.answer_seen);
  std::memcpy(c.answer + c.answer_seen, p, k);
  c.answer_seen += k;
  if (c.answer_seen == switching_answer_len)
    c.frames = std::memcmp(c.answer, switching_answer, switching_answer_len) == 0;
}

// Loop -> client: what the socketpair holds, read into up.
bool read_loop(edge_conn& c) {
  bool progress = false;
  while (!c.pair_eof && !c.tls_blocked && c.pair_readable) {
    const size_t room = c.up.room();
    if (!room) break;
    uint8_t* at = c.up.bytes.data() + c.up.end;
    const ssize_t n = recv(c.pair, at, room, 0);
    if (n > 0) {
      if (c.answer_seen < switching_answer_len) note_answer(c, at, static_cast<size_t>(n));
      c.up.end += static_cast<size_t>(n);
      progress = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      c.pair_readable = false;
      break;
    }
    c.pair_eof = true;  // the loop closed the connection (or it failed)
    c.deadline_ms = now_ms() + edge_drain_timeout_ms;
    progress = true;
  }
  return progress;
}

// The plaintext of the next record: whole frames where the connection
// carries frames (and at once when the loop has nothing more to give).
size_t record_for(edge_conn& c) {
  if (c.write_retry) return c.write_retry;
  const size_t all = std::min(c.up.size(), record_plaintext);
  if (!c.frames) return all;
  const size_t k = record_length(c.records, c.up.bytes.data() + c.up.start, c.up.size(), record_plaintext);
  return k ? k : c.pair_eof || c.up.room() == 0 ? all : 0;
}

// up -> records -> the buffered writer (which writes to the socket when full).
bool write_client(edge_conn& c) {
  bool progress = false;
  while (!c.up.empty() && !c.tls_blocked) {
    const size_t k = record_for(c);
    if (!k) break;  // the rest of a frame is on its way
    ERR_clear_error();
    const int n = SSL_write(c.ssl, c.up.bytes.data() + c.up.start, static_cast<int>(k));
    if (n > 0) {
      for (size_t at = 0; at < static_cast<size_t>(n);) {
        bool ended;
        at += frame_step(c.records, c.up.bytes.data() + c.up.start + at, static_cast<size_t>(n) - at, ended);
      }
      c.up.start += static_cast<size_t>(n);
      c.write_retry = 0;
      progress = true;
      continue;
    }
    if (SSL_get_error(c.ssl, n) == SSL_ERROR_WANT_WRITE) {
      c.tls_blocked = true;
      c.write_retry = k;
      break;
    }
    c.dead = true;
    return false;
  }
  return progress;
}

// What the buffered writer holds goes to the socket: once per pump, so that
// the records of a pass leave in few writes.
void flush_client(edge_conn& c) {
  BIO* out = SSL_get_wbio(c.ssl);
  if (c.tls_blocked || BIO_wpending(out) <= 0) return;
  if (BIO_flush(out) <= 0) {
    if (!BIO_should_retry(out)) return void(c.dead = true);
    c.tls_blocked = true;
  }
  kernel_queue_sample(c.kernel_queue, c.tcp, kernel_queue_clock_us());
}

}  // namespace

// Over the buffered writer: the records of a pass leave in few writes.
bool buffer_writes(SSL* ssl) {
  BIO* sock = SSL_get_wbio(ssl);
  BIO* buffer = BIO_new(BIO_f_buffer());
  if (!sock || !buffer) return BIO_free(buffer), false;
  if (BIO_set_write_buffer_size(buffer, static_cast<long>(edge_write_buffer)) <= 0 || BIO_up_ref(sock) != 1) {
    BIO_free(buffer);
    return false;
  }
  BIO_push(buffer, sock);
  SSL_set0_wbio(ssl, buffer);
  return true;
}

void pump_bytes(edge_conn& c) {
  for (int rounds = 0; rounds < 64 && !c.dead; rounds++) {
    bool progress = read_client(c);
    progress |= write_loop(c);
    const bool more_from_loop = read_loop(c);
    progress |= more_from_loop;
    progress |= write_client(c);
    // The records go out once the loop has nothing more for now: a stream
    // from the loop leaves in large writes, and a message on its own (a
    // realtime one while the client's stream keeps this pump busy) at once.
    if (!more_from_loop && !c.dead) flush_client(c);
    if (!progress) break;
  }
  if (!c.dead) flush_client(c);
  if (c.dead) return;
  // The loop is done with the connection and every byte of it is out; or
  // both sides are done.
  if (c.pair_eof && c.up.empty() && !c.tls_blocked) {
    SSL_shutdown(c.ssl);
    BIO_flush(SSL_get_wbio(c.ssl));
    c.dead = true;
  } else if (c.pair_eof && c.tcp_eof) {
    c.dead = true;
  }
}

}  // namespace devcloud

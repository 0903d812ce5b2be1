// The client's WebSocket frames on their way to the server, unmasked in
// passing: every payload byte is XORed with its frame's key and the key in
// the head is rewritten to zeros (a valid key, which the server library
// applies without touching the bytes), so the frames keep their length and
// the server's own unmasking pass has nothing to do. A stream is taken in
// pieces of any size: a head or a key split between two pieces is followed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace devcloud {

// Longest frame head: 2 bytes, 8 for a 64-bit length, 4 for the key.
constexpr size_t frame_head_max = 14;

struct unmask_state {
  uint8_t head[frame_head_max] = {};
  size_t head_seen = 0;  // bytes of the current head taken so far
  size_t head_len = 0;   // its full length, once its second byte is known
  uint64_t payload_left = 0;
  uint8_t key[4] = {};
  bool masked = false;
  unsigned key_at = 0;  // position in the key of the next payload byte
};

// Copies n bytes of the stream from from to to (to may equal from), the
// payloads unmasked and the keys zeroed; the state carries over to the next
// piece.
void unmask_frames(unmask_state& st, const uint8_t* from, uint8_t* to, size_t n);

// The server's side of a connection that switched to WebSocket: its answer's
// head, then frames. Followed so that each TLS record holds whole frames (a
// message of the tunnel in one record, which the client opens at once).
struct frame_cursor {
  bool in_answer = true;  // still in the answer's head (until its empty line)
  int line_end = 0;       // bytes of "\r\n\r\n" matched so far
  uint8_t head[frame_head_max] = {};
  size_t head_seen = 0;
  size_t head_len = 0;
  uint64_t payload_left = 0;
};

// Takes up to n bytes of the stream, stopping right after the answer's head
// or a frame ends (ended then true); returns how many it took.
size_t frame_step(frame_cursor& c, const uint8_t* p, size_t n, bool& ended);
// How many of the n bytes at p the next record should hold: the whole
// frames (and answer head) that fit in max, when at least one is there;
// else max when n reaches it (a frame longer than a record); else 0: wait
// for the rest of the frame.
size_t record_length(const frame_cursor& c, const uint8_t* p, size_t n, size_t max);

}  // namespace devcloud

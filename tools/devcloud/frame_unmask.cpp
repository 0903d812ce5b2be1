// Unmasking the client's WebSocket frames in passing (frame_unmask.h).
#include "frame_unmask.h"

#include "wire/websocket_mask.h"

#include <algorithm>
#include <cstring>

namespace devcloud {
namespace {

// The head's length once its second byte is known.
size_t head_length(uint8_t second) {
  // Second byte 0xFE (mask bit set, length code 126) gives 2 + 2 + 4 = 8; 0x05 (unmasked, short
  // length) gives 2.
  const uint8_t len7 = second & 0x7f;
  return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (second & 0x80 ? 4 : 0);
}

// Extended lengths are big-endian and follow the first two bytes; length code 126 followed by 0x01
// 0x00 gives 256.
uint64_t payload_length(const uint8_t* head) {
  const uint8_t len7 = head[1] & 0x7f;
  if (len7 < 126) return len7;
  const size_t bytes = len7 == 126 ? 2 : 8;
  uint64_t v = 0;
  for (size_t i = 0; i < bytes; i++) v = v << 8 | head[2 + i];
  return v;
}

}  // namespace

void unmask_frames(unmask_state& st, const uint8_t* from, uint8_t* to, size_t n) {
  while (n) {
    // A head byte is expected when no payload is pending and either no head has begun (head_len 0)
    // or the current head is still incomplete.
    if (st.payload_left == 0 && (st.head_len == 0 || st.head_seen < st.head_len)) {
      // A head byte: kept, except the key's, which become zeros.
      const uint8_t b = *from;
      st.head[st.head_seen++] = b;
      if (st.head_seen == 2) st.head_len = head_length(b), st.masked = (b & 0x80) != 0;
      // The key is the last four bytes of a masked head; with head_len 6, head_seen values 3 to 6
      // fill key[0] to key[3].
      const bool key_byte = st.masked && st.head_len && st.head_seen > st.head_len - 4;
      if (key_byte) st.key[st.head_seen - (st.head_len - 4) - 1] = b;
      *to = key_byte ? 0 : b;
      from++, to++, n--;
      if (st.head_len && st.head_seen == st.head_len) {
        st.payload_left = payload_length(st.head);
        st.key_at = 0;
        // A frame with an empty payload ends at its head, so the state is reset here for the next
        // head.
        if (!st.payload_left) st.head_seen = st.head_len = 0;
      }
      continue;
    }
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, st.payload_left));
    if (st.masked) {
      // The key is rotated to start at key_at, so a payload split across pieces stays aligned;
      // key_at 2 passes key[2], key[3], key[0], key[1].
      const uint8_t key[4] = {st.key[st.key_at], st.key[(st.key_at + 1) & 3], st.key[(st.key_at + 2) & 3],
                              st.key[(st.key_at + 3) & 3]};
      mask_copy(to, from, k, key);
      // From key_at 2, a 5-byte piece leaves (2 + 5) & 3 = 3 for the next piece.
      st.key_at = static_cast<unsigned>((st.key_at + k) & 3);
    } else if (to != from) {
      std::memmove(to, from, k);
    }
    from += k, to += k, n -= k;
    st.payload_left -= k;
    if (!st.payload_left) st.head_seen = st.head_len = 0;
  }
}

size_t frame_step(frame_cursor& c, const uint8_t* p, size_t n, bool& ended) {
  ended = false;
  size_t taken = 0;
  while (taken < n && !ended) {
    if (c.in_answer) {
      static const char blank_line[] = "\r\n\r\n";
      const char b = static_cast<char>(p[taken++]);
      // Counts how much of "\r\n\r\n" the latest bytes match; a stray '\r' restarts the count at
      // 1, so "\r\r\n\r\n" still ends the head.
      c.line_end = b == blank_line[c.line_end] ? c.line_end + 1 : b == '\r' ? 1 : 0;
      if (c.line_end == 4) c.in_answer = false, ended = true;
      continue;
    }
    if (c.payload_left == 0) {
      const uint8_t b = p[taken++];
      c.head[c.head_seen++] = b;
      if (c.head_seen == 2) c.head_len = head_length(b);
      // head_len already includes the key bytes, so masked and unmasked heads are both skipped
      // whole.
      if (c.head_seen < 2 || c.head_seen < c.head_len) continue;
      c.payload_left = payload_length(c.head);
      c.head_seen = c.head_len = 0;
      // A zero-length frame ends at its head.
      ended = c.payload_left == 0;
      continue;
    }
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n - taken, c.payload_left));
    taken += k;
    c.payload_left -= k;
    ended = c.payload_left == 0;
  }
  return taken;
}

size_t record_length(const frame_cursor& c, const uint8_t* p, size_t n, size_t max) {
  // A copy is stepped, so the caller's cursor stays where it is until the caller steps through the
  // bytes it actually sends.
  frame_cursor ahead = c;
  const size_t limit = std::min(n, max);
  size_t at = 0, whole = 0;
  while (at < limit) {
    bool ended = false;
    at += frame_step(ahead, p + at, limit - at, ended);
    // whole keeps the end of the last frame or head that completed within the limit; frames of 10
    // and 30 bytes with max 32 give 10.
    if (ended) whole = at;
  }
  if (whole) return whole;
  // When nothing completed, a frame longer than a record is cut at max if max bytes are there;
  // otherwise 0 means wait.
  return n >= max ? max : 0;
}

}  // namespace devcloud

/*
 * The message formats exchanged with the proxy over the tunnel WebSocket:
 * byte layouts, length rules, the client side's frame head and masking, and
 * the hello document. Bytes to messages and back; nothing here connects.
 */
#pragma once

#include <libwebsockets.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "base/shared.h"
#include "wire/websocket_mask.h"

/* Type bytes (byte 0 of every binary message). */
enum tunnel_message_type : uint8_t {
    OPEN = 0x4F,
    CLOSE = 0x43,
    DATA = 0x44,
    PAUSE = 0x50,
    RESUME = 0x52,
    BW_PROBE = 0x57,
    BW_PROBE_ACK = 0x58,
    UPLOAD_PROBE = 0x55,
    UPLOAD_PROBE_REPLY = 0x56,
};

constexpr size_t message_header_len = 3; /* type and client_id of OPEN, CLOSE, DATA, PAUSE, RESUME */
constexpr size_t open_message_len = 4;
constexpr size_t probe_head_len = 25; /* type, probe id, timestamp (or 8 unused bytes) */
constexpr size_t probe_id_len = 16;
constexpr size_t upload_probe_min_len = 29;
constexpr uint32_t probe_reply_cap = 10485760;

/* Writes the 64-bit pattern of value to out[0..7], most significant first. */
void put_be64_double(double value, uint8_t *out);
/* The big-endian 32-bit value at in[0..3]; no alignment needed. */
uint32_t get_be32(const uint8_t *in);
/* client_id at bytes 1-2 of a message, little-endian, any alignment. */
uint16_t get_client_id(const uint8_t *message);
void put_client_id(uint8_t *message, uint16_t client_id);

/* Where a complete received message goes. */
enum class message_route { ignore, open, close, data, pause, resume, upload_probe };
/* Routes a whole message by its type byte and length rule; anything
 * unknown or of a wrong length is ignored. */
message_route route_message(const uint8_t *message, size_t length);
/* True when the first chunk of a message begins a bandwidth probe. */
bool begins_bw_probe(const uint8_t *chunk, size_t length);
/* Writes a 25-byte probe reply head: type, the 16-byte probe id at
 * probe[1..16], and now as a big-endian binary64. */
void put_probe_reply_head(uint8_t *out, uint8_t type, const uint8_t *probe, time_t now);
/* The zero bytes an UPLOAD_PROBE_REPLY carries for a requested size. */
uint32_t upload_reply_filler(uint32_t requested);
/* Writes the 3-byte CLOSE for client_id. */
void put_close_message(uint8_t *out, uint16_t client_id);

/* Longest head of a binary frame from the client side of the WebSocket:
 * 2 bytes, 8 for a 64-bit length, 4 for the masking key. */
constexpr size_t masked_frame_head_max = 14;
static_assert(masked_frame_head_max <= LWS_PRE, "the frame head is built in the headroom");

/* Writes the head of one final binary WebSocket frame from the client side
 * for `length` payload bytes masked with key (FIN and the binary opcode, the
 * shortest length form with the mask bit, then key) into the bytes just
 * before payload; returns its length. The payload is not touched. */
size_t put_masked_frame_head(uint8_t *payload, size_t length, const uint8_t key[4]);

/* Frames `length` bytes at payload in place as one final binary WebSocket
 * frame from the client side: writes the head (FIN and the binary opcode,
 * the shortest length form with the mask bit, then key) into the bytes just
 * before payload and masks the payload with key. Returns the head's length;
 * the frame starts that many bytes before payload. */
size_t frame_masked_binary(uint8_t *payload, size_t length, const uint8_t key[4]);

/* The hello document for the filled forward slots, compact JSON; free it
 * with cJSON_free. Null when out of memory. */
char *build_hello_document(const forward_entry *forwards);

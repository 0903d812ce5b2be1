/*
 * The tunnel's message format, shared by both ends of the tunnel: type
 * bytes, header lengths, the client id, probe heads and their length rules,
 * big-endian fields, and the routing of a whole message by its type and
 * length. Bytes in and out only: no state, no settings, no library.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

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
constexpr size_t open_message_len = 4;   /* the header and the forward's index */
constexpr size_t probe_head_len = 25;    /* type, probe id, timestamp (or 8 unused bytes) */
constexpr size_t probe_id_len = 16;
constexpr size_t probe_timestamp_at = 1 + probe_id_len; /* a big-endian binary64 */
constexpr size_t upload_size_at = probe_head_len;       /* an UPLOAD_PROBE's requested size, big-endian */
constexpr size_t upload_probe_min_len = 29;
constexpr uint32_t probe_reply_cap = 10485760;

/* Writes the 64-bit pattern of value to out[0..7], most significant first. */
void put_be64_double(double value, uint8_t *out);
/* The binary64 whose pattern is at in[0..7], most significant first. */
double get_be64_double(const uint8_t *in);
/* The big-endian 32-bit value at in[0..3]; no alignment needed. */
uint32_t get_be32(const uint8_t *in);
void put_be32(uint32_t value, uint8_t *out);
/* client_id at bytes 1-2 of a message, little-endian, any alignment. */
uint16_t get_client_id(const uint8_t *message);
void put_client_id(uint8_t *message, uint16_t client_id);
/* True for the types whose bytes 1-2 are a client id. */
bool has_client_id(uint8_t type);
/* Writes the 3-byte header of a client's message: type, then client_id. */
void put_client_header(uint8_t *out, uint8_t type, uint16_t client_id);
/* Writes the 4-byte OPEN of client_id for the forward at index. */
void put_open_message(uint8_t *out, uint16_t client_id, uint8_t forward_index);
/* Writes the 3-byte CLOSE for client_id. */
void put_close_message(uint8_t *out, uint16_t client_id);

/* Where a complete message from the proxy goes. */
enum class message_route { ignore, open, close, data, pause, resume, upload_probe };
/* Routes a whole message by its type byte and length rule; anything
 * unknown or of a wrong length is ignored. */
message_route route_message(const uint8_t *message, size_t length);
/* Where a complete message from the agent goes, by its type byte and its
 * whole length: DATA carries a header, CLOSE and BW_PROBE_ACK have their
 * exact lengths, an UPLOAD_PROBE_REPLY at least a probe head; anything
 * else is other. */
enum class agent_message_route { other, data, close, probe_reply };
agent_message_route route_agent_message(uint8_t type, uint64_t length);
/* True when the first chunk of a message begins a bandwidth probe. */
bool begins_bw_probe(const uint8_t *chunk, size_t length);

/* Writes a 25-byte probe head: type, the 16-byte id, timestamp as a
 * big-endian binary64 (zero bytes for 0.0). */
void put_probe_head(uint8_t *out, uint8_t type, const uint8_t *id, double timestamp);
/* Writes the 29 bytes of an UPLOAD_PROBE: its probe head (no timestamp)
 * with the 16-byte id, then the requested reply size, big-endian. */
void put_upload_probe(uint8_t *out, const uint8_t *id, uint32_t requested);
/* The timestamp of a probe head (or reply head). */
double probe_timestamp(const uint8_t *head);
/* Writes a 25-byte probe reply head: type, the 16-byte probe id at
 * probe[1..16], and now as a big-endian binary64. */
void put_probe_reply_head(uint8_t *out, uint8_t type, const uint8_t *probe, time_t now);
/* The zero bytes an UPLOAD_PROBE_REPLY carries for a requested size. */
uint32_t upload_reply_filler(uint32_t requested);

/*
 * The tunnel's byte layouts: pure functions, bytes in and out, with no
 * socket in sight.
 */
#include "wire/tunnel_codec.h"

#include <cstring>

// Copies the double's bit pattern into an integer, then fills out from the end, low byte first:
// out[7] gets bits 0-7 and out[0] bits 56-63, so the field is big-endian on any host. For 1.0,
// pattern 0x3FF0000000000000, out is 3F F0 00 00 00 00 00 00.
void put_be64_double(double value, uint8_t *out)
{
    uint64_t bits;
    memcpy(&bits, &value, sizeof(bits));
    for (int i = 7; i >= 0; i--) {
        out[i] = static_cast<uint8_t>(bits & 0xFF);
        bits >>= 8;
    }
}

// The inverse of put_be64_double: in[0] is shifted in first and so ends as the top byte.
double get_be64_double(const uint8_t *in)
{
    uint64_t bits = 0;
    for (int i = 0; i < 8; i++)
        bits = bits << 8 | in[i];
    double value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}

uint32_t get_be32(const uint8_t *in)
{
    return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
           (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}

void put_be32(uint32_t value, uint8_t *out)
{
    // Byte i takes bits 31-8i and down, so 0x01020304 is written as 01 02 03 04.
    for (int i = 0; i < 4; i++)
        out[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

uint16_t get_client_id(const uint8_t *message)
{
    // Unlike the other fields, the client id is little-endian: bytes 34 12 give 0x1234.
    return static_cast<uint16_t>(message[1] | (message[2] << 8));
}

void put_client_id(uint8_t *message, uint16_t client_id)
{
    message[1] = static_cast<uint8_t>(client_id & 0xFF);
    message[2] = static_cast<uint8_t>(client_id >> 8);
}

bool has_client_id(uint8_t type)
{
    return type == OPEN || type == CLOSE || type == DATA || type == PAUSE || type == RESUME;
}

void put_client_header(uint8_t *out, uint8_t type, uint16_t client_id)
{
    out[0] = type;
    put_client_id(out, client_id);
}

void put_open_message(uint8_t *out, uint16_t client_id, uint8_t forward_index)
{
    put_client_header(out, OPEN, client_id);
    out[message_header_len] = forward_index;
}

void put_close_message(uint8_t *out, uint16_t client_id)
{
    put_client_header(out, CLOSE, client_id);
}

// Each type has its own length rule: OPEN exactly 4 bytes; CLOSE, PAUSE and RESUME exactly the
// 3-byte header; DATA more than the header, so a DATA with no payload is ignored; UPLOAD_PROBE at
// least 29 bytes.
message_route route_message(const uint8_t *message, size_t length)
{
    // An empty message has no type byte to read.
    if (length == 0)
        return message_route::ignore;
    switch (message[0]) {
    case OPEN:
        return length == open_message_len ? message_route::open : message_route::ignore;
    case CLOSE:
        return length == message_header_len ? message_route::close : message_route::ignore;
    case DATA:
        return length > message_header_len ? message_route::data : message_route::ignore;
    case PAUSE:
        return length == message_header_len ? message_route::pause : message_route::ignore;
    case RESUME:
        return length == message_header_len ? message_route::resume : message_route::ignore;
    case UPLOAD_PROBE:
        return length >= upload_probe_min_len ? message_route::upload_probe : message_route::ignore;
    default:
        return message_route::ignore;
    }
}

agent_message_route route_agent_message(uint8_t type, uint64_t length)
{
    switch (type) {
    case DATA:
        // From the agent a DATA of just its 3-byte header is accepted, where route_message ignores
        // one from the proxy.
        return length >= message_header_len ? agent_message_route::data : agent_message_route::other;
    case CLOSE:
        return length == message_header_len ? agent_message_route::close : agent_message_route::other;
    case BW_PROBE_ACK:
        return length == probe_head_len ? agent_message_route::probe_reply : agent_message_route::other;
    case UPLOAD_PROBE_REPLY:
        return length >= probe_head_len ? agent_message_route::probe_reply : agent_message_route::other;
    default:
        return agent_message_route::other;
    }
}

bool begins_bw_probe(const uint8_t *chunk, size_t length)
{
    // Only the first chunk is looked at, and it must hold the whole 25-byte head; a shorter first
    // chunk does not count as a probe.
    return length >= probe_head_len && chunk[0] == BW_PROBE;
}

void put_probe_head(uint8_t *out, uint8_t type, const uint8_t *id, double timestamp)
{
    out[0] = type;
    memcpy(out + 1, id, probe_id_len);
    put_be64_double(timestamp, out + probe_timestamp_at);
}

void put_upload_probe(uint8_t *out, const uint8_t *id, uint32_t requested)
{
    // The timestamp is written as 0.0, whose pattern is eight zero bytes, and the requested size
    // follows at bytes 25-28.
    put_probe_head(out, UPLOAD_PROBE, id, 0.0);
    put_be32(requested, out + upload_size_at);
}

double probe_timestamp(const uint8_t *head)
{
    return get_be64_double(head + probe_timestamp_at);
}

void put_probe_reply_head(uint8_t *out, uint8_t type, const uint8_t *probe, time_t now)
{
    // probe + 1 skips the probe's type byte, so the reply echoes its 16-byte id; now, in seconds,
    // becomes a binary64.
    put_probe_head(out, type, probe + 1, static_cast<double>(now));
}

uint32_t upload_reply_filler(uint32_t requested)
{
    // A request of 20000000 gets 10485760 filler bytes; one of 1000 gets 1000.
    return requested > probe_reply_cap ? probe_reply_cap : requested;
}

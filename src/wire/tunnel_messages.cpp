/*
 * Byte layouts of the tunnel messages and the hello document: pure
 * functions, bytes in and out, with no socket in sight.
 */
#include "wire/tunnel_messages.h"

#include <cJSON.h>

#include <cstring>

void put_be64_double(double value, uint8_t *out)
{
    uint64_t bits;
    memcpy(&bits, &value, sizeof(bits));
    for (int i = 7; i >= 0; i--) {
        out[i] = static_cast<uint8_t>(bits & 0xFF);
        bits >>= 8;
    }
}

uint32_t get_be32(const uint8_t *in)
{
    return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
           (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}

uint16_t get_client_id(const uint8_t *message)
{
    return static_cast<uint16_t>(message[1] | (message[2] << 8));
}

void put_client_id(uint8_t *message, uint16_t client_id)
{
    message[1] = static_cast<uint8_t>(client_id & 0xFF);
    message[2] = static_cast<uint8_t>(client_id >> 8);
}

message_route route_message(const uint8_t *message, size_t length)
{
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

bool begins_bw_probe(const uint8_t *chunk, size_t length)
{
    return length >= probe_head_len && chunk[0] == BW_PROBE;
}

void put_probe_reply_head(uint8_t *out, uint8_t type, const uint8_t *probe, time_t now)
{
    out[0] = type;
    memcpy(out + 1, probe + 1, probe_id_len);
    put_be64_double(static_cast<double>(now), out + 1 + probe_id_len);
}

uint32_t upload_reply_filler(uint32_t requested)
{
    return requested > probe_reply_cap ? probe_reply_cap : requested;
}

void put_close_message(uint8_t *out, uint16_t client_id)
{
    out[0] = CLOSE;
    put_client_id(out, client_id);
}

size_t put_masked_frame_head(uint8_t *payload, size_t length, const uint8_t key[4])
{
    uint8_t head[masked_frame_head_max];
    size_t n = 0;
    head[n++] = 0x82; /* FIN, binary */
    if (length < 126) {
        head[n++] = static_cast<uint8_t>(0x80 | length);
    } else if (length < 65536) {
        head[n++] = 0x80 | 126;
        head[n++] = static_cast<uint8_t>(length >> 8);
        head[n++] = static_cast<uint8_t>(length);
    } else {
        head[n++] = 0x80 | 127;
        for (int shift = 56; shift >= 0; shift -= 8)
            head[n++] = static_cast<uint8_t>(static_cast<uint64_t>(length) >> shift);
    }
    memcpy(head + n, key, 4);
    n += 4;
    memcpy(payload - n, head, n);
    return n;
}

size_t frame_masked_binary(uint8_t *payload, size_t length, const uint8_t key[4])
{
    size_t n = put_masked_frame_head(payload, length, key);
    mask_copy(payload, payload, length, key);
    return n;
}

namespace {

const char *proto_text(int32_t proto)
{
    return proto == proto_http ? "http" : proto == proto_https ? "https" : "tcp";
}

bool add_forward(cJSON *list, const forward_entry &forward)
{
    cJSON *item = cJSON_CreateObject();
    if (!item)
        return false;
    cJSON_AddItemToArray(list, item);
    return cJSON_AddStringToObject(item, "name", forward.name) &&
           cJSON_AddStringToObject(item, "protocol", proto_text(forward.proto)) &&
           cJSON_AddStringToObject(item, "host", forward.host) &&
           cJSON_AddNumberToObject(item, "port", static_cast<double>(forward.port)) &&
           cJSON_AddBoolToObject(item, "realtime", forward.realtime != 0);
}

bool fill_hello(cJSON *hello, const forward_entry *forwards)
{
    if (!cJSON_AddNumberToObject(hello, "websocket_buffer_size", tunnel_rx_buffer_size) ||
        !cJSON_AddStringToObject(hello, "agent_version", agent_version))
        return false;
    cJSON *capabilities = cJSON_AddObjectToObject(hello, "capabilities");
    if (!capabilities || !cJSON_AddTrueToObject(capabilities, "bw_probe"))
        return false;
    cJSON *list = cJSON_AddArrayToObject(hello, "forwards");
    if (!list)
        return false;
    for (int i = 0; i < forward_slots && forwards[i].proto != proto_empty; i++)
        if (!add_forward(list, forwards[i]))
            return false;
    return true;
}

} // namespace

char *build_hello_document(const forward_entry *forwards)
{
    cJSON *hello = cJSON_CreateObject();
    if (!hello)
        return nullptr;
    char *text = fill_hello(hello, forwards) ? cJSON_PrintUnformatted(hello) : nullptr;
    cJSON_Delete(hello);
    return text;
}

/*
 * The client side's frame heads and the hello document: pure functions,
 * bytes in and out, with no socket in sight.
 */
#include "wire/tunnel_messages.h"

#include <cJSON.h>

#include <cstring>

// The head is built in a local array first, because its length (6, 8 or 14 bytes) is known only at
// the end, and then copied so that it ends just before payload. Lengths up to 125 fit the second
// byte, up to 65535 take 126 and two bytes, longer ones 127 and eight; 300 gives 82 FE 01 2C, then
// the key, 8 bytes in all. The caller must have that many writable bytes before payload.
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
    // The pass masks from payload on, so the head just written before it is left unmasked.
    mask_copy(payload, payload, length, key);
    return n;
}

namespace {

const char *proto_text(int32_t proto)
{
    // Any proto other than http and https is sent as tcp.
    return proto == proto_http ? "http" : proto == proto_https ? "https" : "tcp";
}

bool add_forward(cJSON *list, const forward_entry &forward)
{
    cJSON *item = cJSON_CreateObject();
    if (!item)
        return false;
    // The item joins the list before its fields are added, so when a field fails it still belongs
    // to the document and is freed with it.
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
    // The walk stops at the first empty slot, so no slot after an empty one is sent.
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
    // On failure the partly built document is still deleted, and null is returned.
    char *text = fill_hello(hello, forwards) ? cJSON_PrintUnformatted(hello) : nullptr;
    cJSON_Delete(hello);
    return text;
}

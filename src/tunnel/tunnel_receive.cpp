/*
 * Reception on the tunnel: every chunk is counted; bandwidth probes are
 * counted and dropped chunk by chunk and acknowledged after their last one;
 * other messages are reassembled (a message in one chunk is used straight
 * from the library's buffer) and dispatched by type and length; a DATA
 * message in several chunks is not reassembled but passed on to its client
 * chunk by chunk. Its lines begin with "websocket_callback", the handler's
 * name as the lines' readers match it, whichever function logs them.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "diagnostics/diagnostics.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_internal.h"
#include "wire/tunnel_messages.h"

namespace {

bool is_last_chunk(struct lws *wsi)
{
    return lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0;
}

void send_probe_ack(struct lws *wsi)
{
    uint8_t buffer[LWS_PRE + probe_head_len] = {};
    put_probe_reply_head(buffer + LWS_PRE, BW_PROBE_ACK, tunnel_part().probe_header, time(nullptr));
    int written = lws_write(wsi, buffer + LWS_PRE, probe_head_len, LWS_WRITE_BINARY);
    if (written < static_cast<int>(probe_head_len))
        corlan_log(LLL_WARN, "bandwidth probe ack write incomplete: %d\n", written);
}

int receive_probe_chunk(struct lws *wsi, const uint8_t *in)
{
    if (!tunnel_part().probe_active) {
        memcpy(tunnel_part().probe_header, in, probe_head_len);
        tunnel_part().probe_active = 1;
    }
    if (is_last_chunk(wsi)) {
        send_probe_ack(wsi);
        tunnel_part().probe_active = 0;
    }
    return 0;
}

void send_upload_probe_reply(struct lws *wsi, const uint8_t *request)
{
    uint32_t filler = upload_reply_filler(get_be32(request + probe_head_len));
    size_t total = probe_head_len + filler;
    auto *buffer = static_cast<uint8_t *>(malloc(LWS_PRE + total));
    if (!buffer) {
        corlan_log(LLL_ERR, "%s: OOM building upload-probe reply (%u bytes)\n", "websocket_callback", filler);
        return;
    }
    memset(buffer + LWS_PRE, 0, total);
    put_probe_reply_head(buffer + LWS_PRE, UPLOAD_PROBE_REPLY, request, time(nullptr));
    int written = lws_write(wsi, buffer + LWS_PRE, total, LWS_WRITE_BINARY);
    if (written < static_cast<int>(total))
        corlan_log(LLL_WARN, "upload-probe reply write incomplete: %d/%u\n", written, static_cast<unsigned>(total));
    free(buffer);
}

void drop_held_message()
{
    free(tunnel_part().reassembly);
    tunnel_part().reassembly = nullptr;
    tunnel_part().reassembly_len = 0;
}

void reassembly_out_of_memory()
{
    drop_held_message();
    corlan_log(LLL_ERR, "%s: OOM during fragment reassembly\n", "websocket_callback");
}

/* The longest message that reassembly accepts (longest_message_bytes) is
 * 128 times the largest message the proxy is told to send (the hello's
 * buffer size), and within every length it leads to (the held count, a ring
 * element's signed payload length). A longer message would hold the
 * device's memory for nothing; the tunnel is closed with status 1009
 * (message too big) and reconnected. Probes are never reassembled and know
 * no limit. */

/* True when the chunk would make the message longer than the limit. The
 * sum is never formed: where size_t has 32 bits it could wrap. */
bool exceeds_reassembly_limit(size_t len, size_t held)
{
    return held > longest_message_bytes || len > longest_message_bytes - held;
}

/* A DATA message in pieces ends without its last piece reaching its client. */
void abandon_data_in_pieces()
{
    if (!tunnel_part().data_in_pieces)
        return;
    tunnel_part().data_in_pieces = false;
    if (tunnel_part().data_payload_begun)
        tunnel_part().client_handlers->abandon_pieces();
    tunnel_part().data_payload_begun = false;
}

/* Drops what is held of an over-long message; the tunnel is closed with
 * status 1009. */
int refuse_long_message(struct lws *wsi)
{
    drop_held_message();
    abandon_data_in_pieces();
    lws_close_reason(wsi, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE, nullptr, 0);
    corlan_log(LLL_ERR, "%s: message longer than %zu bytes refused, closing the tunnel\n", "websocket_callback",
               longest_message_bytes);
    return -1;
}

/* Appends a later chunk to the held message; false when out of memory. */
bool append_chunk(const uint8_t *in, size_t len)
{
    size_t total = tunnel_part().reassembly_len + len;
    auto *grown = static_cast<uint8_t *>(realloc(tunnel_part().reassembly, total));
    if (!grown) {
        grown = static_cast<uint8_t *>(malloc(total));
        if (!grown)
            return false;
        if (tunnel_part().reassembly_len)
            memcpy(grown, tunnel_part().reassembly, tunnel_part().reassembly_len);
        free(tunnel_part().reassembly);
    }
    memcpy(grown + tunnel_part().reassembly_len, in, len);
    tunnel_part().reassembly = grown;
    tunnel_part().reassembly_len = static_cast<uint32_t>(total);
    return true;
}

/* Collects one chunk; true when a whole message is ready at reassembly. */
bool collect_chunk(uint8_t *in, size_t len, bool first, bool last)
{
    if (first) {
        if (tunnel_part().reassembly)
            drop_held_message();
        if (last) {
            tunnel_part().reassembly = in; /* borrowed for this event only */
            tunnel_part().reassembly_len = static_cast<uint32_t>(len);
            return true;
        }
        tunnel_part().reassembly = static_cast<uint8_t *>(malloc(len));
        if (!tunnel_part().reassembly) {
            reassembly_out_of_memory();
            return false;
        }
        memcpy(tunnel_part().reassembly, in, len);
        tunnel_part().reassembly_len = static_cast<uint32_t>(len);
        return false;
    }
    if (!append_chunk(in, len)) {
        reassembly_out_of_memory();
        return false;
    }
    return last;
}

int dispatch_message(struct lws *wsi, const uint8_t *message, size_t length)
{
    const tunnel_client_handlers &clients = *tunnel_part().client_handlers;
    switch (route_message(message, length)) {
    case message_route::upload_probe:
        send_upload_probe_reply(wsi, message);
        return 0;
    case message_route::open:
        return clients.open(get_client_id(message), message[3]);
    case message_route::close:
        clients.close(get_client_id(message));
        return 0;
    case message_route::pause:
        clients.pause(get_client_id(message));
        return 0;
    case message_route::resume:
        clients.resume(get_client_id(message));
        return 0;
    case message_route::data:
        return clients.deliver(get_client_id(message), message + message_header_len, length - message_header_len);
    case message_route::ignore:
        break;
    }
    return 0;
}

/* A DATA message that does not arrive in one chunk goes to its client as
 * it arrives: its 3-byte header is gathered here (it may be split too), its
 * payload passes on piece by piece, straight from the library's buffer. */
void begin_data_in_pieces()
{
    tunnel_part().data_in_pieces = true;
    tunnel_part().data_payload_begun = false;
    tunnel_part().data_header_len = 0;
    tunnel_part().data_received = 0;
}

int receive_data_piece(struct lws *wsi, const uint8_t *in, size_t len, bool last)
{
    tunnel_state &t = tunnel_part();
    t.data_received += static_cast<uint32_t>(len);
    size_t header_part = message_header_len - t.data_header_len;
    if (header_part > len)
        header_part = len;
    memcpy(t.data_header + t.data_header_len, in, header_part);
    t.data_header_len = static_cast<uint8_t>(t.data_header_len + header_part);
    int result = 0;
    if (len > header_part) {
        data_piece piece{get_client_id(t.data_header),      in + header_part,      len - header_part,
                         lws_remaining_packet_payload(wsi), !t.data_payload_begun, last};
        t.data_payload_begun = true;
        result = t.client_handlers->deliver_piece(piece);
    }
    if (last || result) {
        /* After a refusal the forwarded side has dropped what it gathered. */
        t.data_in_pieces = false;
        t.data_payload_begun = false;
    }
    return result;
}

/* Releases the dispatched message: a borrowed buffer is forgotten, an owned
 * one freed. */
void end_of_message(const uint8_t *in)
{
    if (tunnel_part().reassembly == in) {
        tunnel_part().reassembly = nullptr;
        tunnel_part().reassembly_len = 0;
        return;
    }
    drop_held_message();
}

} // namespace

void tunnel_dump_reception(int level)
{
    lwsl_hexdump_level(level, tunnel_part().reassembly, tunnel_part().reassembly_len);
}

int tunnel_receive(struct lws *wsi, uint8_t *in, size_t len)
{
    lws_validity_confirmed(wsi);
    lwsl_hexdump_level(LLL_DEBUG, in, len);
    count_tunnel_received(len);
    if (!lws_frame_is_binary(wsi) || len == 0)
        return 0;
    bool first = lws_is_first_fragment(wsi);
    if (tunnel_part().probe_active || (first && begins_bw_probe(in, len)))
        return receive_probe_chunk(wsi, in);
    bool last = lws_is_final_fragment(wsi);
    if (first) {
        abandon_data_in_pieces();
        if (!last && in[0] == DATA)
            begin_data_in_pieces();
    }
    if (tunnel_part().data_in_pieces) {
        if (exceeds_reassembly_limit(len, first ? 0 : tunnel_part().data_received))
            return refuse_long_message(wsi);
        return receive_data_piece(wsi, in, len, last);
    }
    if (exceeds_reassembly_limit(len, first ? 0 : tunnel_part().reassembly_len))
        return refuse_long_message(wsi);
    if (!collect_chunk(in, len, first, last))
        return 0;
    int result = dispatch_message(wsi, tunnel_part().reassembly, tunnel_part().reassembly_len);
    end_of_message(in);
    return result;
}

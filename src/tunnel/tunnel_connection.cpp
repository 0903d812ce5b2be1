/*
 * The tunnel connection: opens the WebSocket to the endpoint that the proxy
 * API named, with its handshake headers; judges the upgrade status; sends
 * the hello once established; drains the transmit queue whenever the socket
 * can take data; and, when the tunnel fails or closes, tears its state down
 * and reports the outcome, on which the supervisor starts a fresh pass of
 * the provisioning chain through the tunnel's backoff.
 */
#include <cJSON.h>
#include <sys/random.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/chain.h"
#include "diagnostics/diagnostics.h"
#include "outbound/outbound.h"
#include "tunnel/heap_release.h"
#include "tunnel/tls_write_gather.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_internal.h"
#include "tunnel/tx_queue.h"
#include "wire/tunnel_messages.h"

tunnel_state *bound_tunnel = nullptr;

void bind_tunnel(tunnel_state &part)
{
    bound_tunnel = &part;
}

void tunnel_set_endpoint(const tunnel_endpoint &endpoint)
{
    tunnel_part().endpoint = endpoint;
}

namespace {

/* Bulk DATA messages go out in slices of about slice_us of sending at the
 * link's drain rate (smallest_slice at least, also before anything is
 * measured, so that a slow link cannot keep itself unmeasured): the socket takes a whole
 * slice once it reports writeable, so a realtime message would otherwise
 * wait behind a whole local read (128 KiB, 10 ms at 100 Mbit/s, 210 ms at
 * 5 Mbit/s). On a fast link a slice is larger than any message: no slicing. */
constexpr uint64_t slice_us = 5000;
constexpr size_t smallest_slice = 8192;
/* A realtime message waiting within this long keeps the kernel queue at its
 * least: the realtime class is in use (a session's keystrokes come well
 * within it). */
constexpr int64_t realtime_recent_us = 1000000;

tunnel_state &tunnel()
{
    return tunnel_part();
}

/* The tunnel failed or closed: the chain goes on after the tunnel's backoff. */
int reconnect(struct lws *wsi)
{
    report_outcome(chain_stage::tunnel, stage_outcome::retry, wsi, &tunnel().tunnel_conn);
    return 0;
}

int on_tunnel_headers(struct lws *wsi, void *in, size_t len)
{
    if (append_authorization(wsi, in, len, tunnel().endpoint.token))
        return -1;
    return append_sticky_cookie(wsi, in, len, tunnel().endpoint.cookie);
}

/* Acts on the HTTP status that answered the upgrade request. */
int on_upgrade_status(struct lws *wsi, int status)
{
    tunnel().upgrade_status_judged = true;
    corlan_log(LLL_USER, "Got HTTP %d response from websocket endpoint\n", status);
    if (status == 403) {
        corlan_log(LLL_ERR, "Access token is invalid.");
        tunnel().upgrade_answer_handled = true;
        report_outcome(chain_stage::tunnel, stage_outcome::restart);
        return 0;
    }
    if (status < 500 || status > 599)
        return 0;
    if (status == 508) {
        corlan_log(LLL_WARN, "HTTP 508 Loop Detected - stale proxy session detected. Clearing connection state "
                             "and reconnecting...\n");
        tunnel_teardown();
        report_outcome(chain_stage::tunnel, stage_outcome::restart_later);
    } else if (status == 503) {
        corlan_log(LLL_WARN, "HTTP 503 Service Unavailable - no reservation on proxy yet. Retrying with "
                             "backoff...\n");
        report_outcome(chain_stage::tunnel, stage_outcome::restart_later);
    } else {
        corlan_log(LLL_WARN, "Got HTTP %d error from proxy. Retrying with backoff...\n", status);
    }
    tunnel().upgrade_answer_handled = true;
    return reconnect(wsi);
}

int on_tunnel_http_status(struct lws *wsi)
{
    if (exchange_abandoned(&tunnel().tunnel_conn, wsi) || tunnel().tunnel_conn.deadline_passed)
        return 0;
    note_answer_head(&tunnel().tunnel_conn);
    return on_upgrade_status(wsi, static_cast<int>(lws_http_client_http_response(wsi)));
}

int on_tunnel_connection_error(struct lws *wsi, const void *in)
{
    connection_state *record = &tunnel().tunnel_conn;
    if (exchange_abandoned(record, wsi))
        return 0;
    bool deadline_logged = record->deadline_passed;
    end_attempt(record);
    const char *text = static_cast<const char *>(in);
    /* An upgrade answered with another status than 101 ends in a connection
     * error; the status is judged here should the library not have reported
     * it on its own event first. */
    int status = wsi ? static_cast<int>(lws_http_client_http_response(wsi)) : 0;
    if (!tunnel().upgrade_status_judged && status > 0 && status != 101)
        on_upgrade_status(wsi, status);
    tunnel().probe_active = 0;
    corlan_log(LLL_ERR, "CLIENT_CONNECTION_ERROR (%d): %s\n", wsi ? static_cast<int>(lws_get_socket_fd(wsi)) : -1,
               text ? text : "(null)");
    if (!tunnel().upgrade_status_judged && !deadline_logged) /* an answered upgrade has its own line */
        log_connect_failure("websocket_callback", tunnel().endpoint.domain, settings_part().server_port,
                            text ? text : "(null)", settings_part().proxy.port != 0,
                            tunnel().tunnel_conn.attempt_started);
    tunnel_teardown();
    if (note_tls_setup_failure(text)) {
        report_outcome(chain_stage::tunnel, stage_outcome::restart);
        return 0;
    }
    if (tunnel().upgrade_answer_handled)
        return 0;
    return reconnect(wsi);
}

int send_hello(struct lws *wsi)
{
    char *text = build_hello_document(settings_part().forwards);
    size_t length = text ? strlen(text) : 0;
    auto *buffer = text ? static_cast<uint8_t *>(malloc(LWS_PRE + length)) : nullptr;
    if (buffer)
        memcpy(buffer + LWS_PRE, text, length);
    if (text)
        cJSON_free(text);
    if (!buffer) {
        corlan_log(LLL_USER, "OOM: dropping\n");
        return 0;
    }
    int written = lws_write(wsi, buffer + LWS_PRE, length, LWS_WRITE_TEXT);
    free(buffer);
    if (written < static_cast<int>(length)) {
        corlan_log(LLL_ERR, "ERROR %d writing to ws socket\n", written);
        return -1;
    }
    lws_validity_confirmed(wsi);
    return 0;
}

/* After a drain: the kernel's queue of the socket follows the drain rate
 * that the socket reports. The order of the transmit queue (realtime first)
 * only counts for what is still in it, so the socket's own buffer, which the
 * kernel would otherwise grow to megabytes, holds a few milliseconds of
 * sending at any rate. */
void follow_drain_rate(struct lws *wsi)
{
    kernel_queue_sample(tunnel().kernel_queue, lws_get_socket_fd(wsi), kernel_queue_clock_us());
}

/* How much time of sending the kernel holds: its least while realtime
 * messages pass; otherwise, back at a socket that was left with messages
 * waiting, whether the kernel still had bytes to send decides. */
void size_kernel_queue(struct lws *wsi)
{
    tunnel_state &t = tunnel();
    const int64_t now = kernel_queue_clock_us();
    if (tx_queue_lane_waiting(*t.transmit_queue, lane_realtime))
        t.realtime_waiting_at_us = now;
    if (t.realtime_waiting_at_us && now - t.realtime_waiting_at_us < realtime_recent_us)
        kernel_queue_hold_least(t.kernel_queue, lws_get_socket_fd(wsi));
    else if (t.drain_left_waiting)
        kernel_queue_check_answer(t.kernel_queue, lws_get_socket_fd(wsi), now);
}

int on_tunnel_established(struct lws *wsi)
{
    if (exchange_abandoned(&tunnel().tunnel_conn, wsi))
        return -1;
    end_attempt(&tunnel().tunnel_conn);
    corlan_log(LLL_USER, "%s: established\n", "websocket_callback");
    tunnel().receive_refused = false;
    reset_tls_setup_failures();
    lws_validity_confirmed(wsi);
    set_tcp_no_delay(wsi);
    buffer_tls_reads(wsi);
    gather_tls_writes(lws_get_ssl(wsi));
    kernel_queue_start(tunnel().kernel_queue, lws_get_socket_fd(wsi)); /* conservative until measured */
    tunnel().drain_left_waiting = false;
    write_status_file("connected\n");
    traffic_report_start();
    tunnel().transmit_queue = tx_queue_create();
    tunnel().client_handlers->established();
    if (!tunnel().transmit_queue)
        return 1;
    tunnel().established_at = lws_now_usecs();
    heap_release_note_connected();
    report_outcome(chain_stage::tunnel, stage_outcome::done);
    return send_hello(wsi);
}

/* One received chunk. A chunk that the tunnel refuses (an over-long
 * message, a client without memory) ends the tunnel, but not by failing the
 * callback: the library's parser would go on with the bytes behind the
 * chunk in the same read (4.1 writes them past the end of its receive
 * buffer). The library closes the tunnel on its next pass instead, with the
 * close status the refusal set, and whatever arrives until then is
 * dropped. */
int on_tunnel_receive(struct lws *wsi, uint8_t *in, size_t len)
{
    if (tunnel().receive_refused)
        return 0;
    if (tunnel_receive(wsi, in, len) == 0)
        return 0;
    tunnel().receive_refused = true;
    lws_set_timeout(wsi, PENDING_TIMEOUT_CLOSE_SEND, LWS_TO_KILL_ASYNC);
    return 0;
}

int on_tunnel_pong(struct lws *wsi)
{
    time_t now = time(nullptr);
    long gap = tunnel().last_pong_time ? static_cast<long>(now - tunnel().last_pong_time) : 0;
    corlan_log(LLL_USER, "RECEIVE_PONG (gap=%lds)\n", gap);
    tunnel().last_pong_time = now;
    lws_validity_confirmed(wsi);
    return 0;
}

/* Masking keys come from the system's random source, drawn in batches: one
 * call per 64 frames instead of one read per frame. The call never blocks:
 * while the kernel's generator is not yet ready (early boot) the library's
 * own source (/dev/urandom) fills the batch instead. */
bool refill_key_pool(struct lws *wsi)
{
    masking_key_pool &key_pool = tunnel().key_pool;
    const ssize_t size = static_cast<ssize_t>(sizeof(key_pool.bytes));
    if (getrandom(key_pool.bytes, sizeof(key_pool.bytes), GRND_NONBLOCK) != size &&
        static_cast<ssize_t>(lws_get_random(lws_get_context(wsi), key_pool.bytes, sizeof(key_pool.bytes))) != size)
        return false;
    key_pool.used = 0;
    return true;
}

} // namespace

bool next_masking_key(struct lws *wsi, uint8_t key[4])
{
    masking_key_pool &key_pool = tunnel().key_pool;
    if (key_pool.used + 4 > sizeof(key_pool.bytes) && !refill_key_pool(wsi))
        return false;
    memcpy(key, key_pool.bytes + key_pool.used, 4);
    key_pool.used += 4;
    return true;
}

namespace {

/* A message masked while it was copied in, as its frame: the head goes into
 * the headroom. A rest after a slice (sent from offset on) is masked with a
 * fresh key here: its head, written again unmasked, and its payload, which
 * still carries the first key at the phase of its place in the whole
 * message, are masked over to the new key in one pass. */
size_t frame_premasked(struct lws *wsi, const tx_entry &entry, uint8_t *message, size_t length)
{
    if (entry.offset == 0)
        return put_masked_frame_head(message, length, entry.key);
    uint8_t key[4];
    if (!next_masking_key(wsi, key))
        return 0;
    mask_copy(message, message, message_header_len, key);
    /* payload byte at position p carries entry.key[(p + offset) % 4] and
     * needs key[p % 4], for p from 3 on */
    uint8_t over[4];
    for (size_t i = 0; i < 4; i++) {
        size_t p = message_header_len + i;
        over[i] = static_cast<uint8_t>(entry.key[(p + entry.offset) & 3] ^ key[p & 3]);
    }
    mask_copy(message + message_header_len, message + message_header_len, length - message_header_len, over);
    return put_masked_frame_head(message, length, key);
}

/* Sends one queued message as a binary frame that is framed and masked
 * here, in the message's own headroom, and handed to the connection as it
 * is: the library's byte-at-a-time masking costs several times more than
 * the rest of the path. Returns the payload bytes accepted, or a negative
 * result. */
int write_queued_message(struct lws *wsi, const tx_entry &entry, size_t length)
{
    uint8_t *payload = tx_message(entry);
    size_t head;
    if (entry.masked) {
        head = frame_premasked(wsi, entry, payload, length);
    } else {
        uint8_t key[4];
        head = next_masking_key(wsi, key) ? frame_masked_binary(payload, length, key) : 0;
    }
    if (!head)
        return -1;
    int written = lws_write(wsi, payload - head, head + length, LWS_WRITE_RAW);
    return written < static_cast<int>(head) ? written : written - static_cast<int>(head);
}

/* The unmasked bytes of a queued message, for the debug dump only. */
void dump_queued_message(const tx_entry &entry, size_t length)
{
    if (!entry.masked || !lwsl_visible(LLL_DEBUG)) {
        lwsl_hexdump_level(LLL_DEBUG, tx_message(entry), length);
        return;
    }
    auto *plain = static_cast<uint8_t *>(malloc(length));
    if (!plain)
        return;
    memcpy(plain, tx_message(entry), length);
    size_t from = entry.offset ? message_header_len : 0; /* a rest's head is unmasked */
    for (size_t p = from; p < length; p++)
        plain[p] ^= entry.key[(p + entry.offset) & 3];
    lwsl_hexdump_level(LLL_DEBUG, plain, length);
    free(plain);
}

tls_gather *gather_of(struct lws *wsi)
{
    return tls_gather_of(lws_get_ssl(wsi));
}

/* Writes what the drain gathered; false when the socket is broken. */
bool flush_gathered(tls_gather *gather, bool &waiting)
{
    gather_flush result = gather ? tls_gather_flush(*gather) : gather_flush::done;
    waiting = result == gather_flush::waiting;
    if (result == gather_flush::failed) {
        corlan_log(LLL_ERR, "ERROR %d writing to ws socket\n", -1);
        return false;
    }
    return true;
}

/* Sends queued messages in the queue's order (realtime first, clients
 * taking turns) until it is empty or the connection is choked. Over TLS the
 * records of the drain are gathered and written together; records that the
 * socket did not take go out first on the next writeable event, before any
 * new message. */
int on_tunnel_writeable(struct lws *wsi)
{
    tunnel_state &t = tunnel();
    if (!t.transmit_queue)
        return 0;
    tls_gather *gather = gather_of(wsi);
    bool waiting = false;
    bool had_held = gather && tls_gather_held(*gather);
    if (!flush_gathered(gather, waiting))
        return -1;
    /* What was held went out (or part of it): new messages follow only once
     * the socket is writeable again by the kernel queue rule, as after the
     * library's own flush of a short write. */
    if (waiting || (had_held && lws_send_pipe_choked(wsi))) {
        lws_callback_on_writable(wsi);
        return 0;
    }
    size_kernel_queue(wsi);
    const tx_entry *message;
    const uint64_t bytes_before = t.transmit_queue->data_bytes;
    size_t slice_payload = slice_payload_for_rate(t.kernel_queue.rule.rate);
    size_t flush_at = gathered_flush_bytes(t.kernel_queue.rule.rate);
    if (gather)
        tls_gather_begin(*gather);
    int result = 0;
    while ((message = tx_queue_front(*t.transmit_queue))) {
        size_t length = tx_queue_front_send_length(*t.transmit_queue, slice_payload);
        dump_queued_message(*message, length);
        /* A short write leaves the rest in the library's own copy: every
         * byte given is taken when this returns, so that the bytes before
         * the rest of a sliced message can hold its next head. */
        int written = write_queued_message(wsi, *message, length);
        if (written < static_cast<int>(length)) {
            corlan_log(LLL_ERR, "ERROR %d writing to ws socket\n", written);
            result = -1;
            break;
        }
        tx_queue_sent_front(*t.transmit_queue, length);
        t.client_handlers->queue_went_down();
        if (gather && tls_gather_held(*gather) < flush_at)
            continue;
        if (!flush_gathered(gather, waiting)) {
            result = -1;
            break;
        }
        if (waiting || lws_send_pipe_choked(wsi))
            break;
    }
    if (gather) {
        tls_gather_end(*gather);
        if (result == 0 && !flush_gathered(gather, waiting))
            result = -1;
    }
    if (result)
        return result;
    follow_drain_rate(wsi);
    const bool drained = !tx_queue_front(*t.transmit_queue);
    t.drain_left_waiting = !drained;
    heap_release_note_drain(bytes_before, drained);
    if (waiting || !drained)
        lws_callback_on_writable(wsi);
    return 0;
}

/* A tunnel that stayed up for stable_tunnel_seconds was a working link: the
 * loss that ended it starts the backoff at its first delay again. A proxy
 * that accepts and drops at once keeps meeting the growing delays. */
void restart_backoff_after_stable_tunnel()
{
    tunnel_state &t = tunnel();
    lws_usec_t stable = static_cast<lws_usec_t>(stable_tunnel_seconds) * control_part().clock.usec_per_second;
    if (t.established_at && lws_now_usecs() - t.established_at >= stable)
        t.tunnel_conn.retry_count = 0;
    t.established_at = 0;
}

int on_tunnel_closed(struct lws *wsi)
{
    if (exchange_abandoned(&tunnel().tunnel_conn, wsi)) /* never served: its attempt is already retried */
        return 0;
    tunnel().probe_active = 0;
    corlan_log(LLL_USER, "%s: closed\n", "websocket_callback");
    write_status_file("disconnected\n");
    traffic_report_stop();
    tunnel_teardown();
    restart_backoff_after_stable_tunnel();
    return reconnect(wsi);
}

} // namespace

namespace {

constexpr uint64_t gathered_flush_us = 250;
constexpr size_t smallest_gathered_flush = 16384;
constexpr size_t largest_gathered_flush = 128 * 1024;

/* The bytes sent in `us` microseconds at a rate, as a size: SIZE_MAX for
 * rates far beyond any message (and where the product would overflow). */
size_t bytes_sent_in(uint64_t bytes_per_second, uint64_t us)
{
    if (bytes_per_second >= (uint64_t{1} << 40))
        return SIZE_MAX;
    const uint64_t bytes = bytes_per_second * us / 1000000u;
    return bytes > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(bytes);
}

} // namespace

size_t slice_payload_for_rate(uint64_t bytes_per_second)
{
    return std::max(bytes_sent_in(bytes_per_second, slice_us), smallest_slice);
}

size_t gathered_flush_bytes(uint64_t bytes_per_second)
{
    const size_t bytes = bytes_sent_in(bytes_per_second, gathered_flush_us);
    return bytes < smallest_gathered_flush ? 0 : std::min(bytes, largest_gathered_flush);
}

void tunnel_teardown()
{
    tunnel_state &t = tunnel();
    bool had_queue = t.transmit_queue != nullptr;
    if (had_queue) {
        tx_queue_destroy(t.transmit_queue);
        t.transmit_queue = nullptr;
    }
    t.client_handlers->torn_down(had_queue);
}

void tunnel_reset_for_start()
{
    tunnel_state &t = tunnel();
    free(t.reassembly);
    t.reassembly = nullptr;
    t.reassembly_len = 0;
    t.data_in_pieces = false;
    t.data_payload_begun = false;
    t.data_header_len = 0;
    t.data_received = 0;
    t.receive_refused = false;
    t.tunnel_conn = connection_state{};
    t.transmit_queue = nullptr;
    t.established_at = 0;
    t.kernel_queue = kernel_queue_sampler{};
    t.drain_left_waiting = false;
    t.realtime_waiting_at_us = 0;
    t.heap_release = heap_release_state{};
}

void websocket_connect(lws_sorted_usec_list_t *sul)
{
    auto *record = reinterpret_cast<connection_state *>(sul);
    const tunnel_endpoint &e = tunnel().endpoint;
    tunnel().upgrade_status_judged = false;
    tunnel().upgrade_answer_handled = false;
    corlan_log(LLL_USER, "Trying to connect to %s:%d%s\n", e.domain, settings_part().server_port, e.path);
    notify_service_manager("STATUS=Connecting the tunnel");
    outbound_request request{record, e.domain, e.path, "ra-proxy", "qor-websocket", nullptr, chain_stage::tunnel};
    if (!start_request(request))
        report_outcome(chain_stage::tunnel, stage_outcome::retry, nullptr, record);
}

int websocket_callback(struct lws *wsi, enum lws_callback_reasons reason, void *, void *in, size_t len)
{
    switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        return on_tunnel_connection_error(wsi, in);
    case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER:
        note_request_sent(&tunnel().tunnel_conn);
        return on_tunnel_headers(wsi, in, len);
    case LWS_CALLBACK_ESTABLISHED_CLIENT_HTTP:
        return on_tunnel_http_status(wsi);
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
        return on_tunnel_established(wsi);
    case LWS_CALLBACK_CLIENT_RECEIVE:
        return on_tunnel_receive(wsi, static_cast<uint8_t *>(in), len);
    case LWS_CALLBACK_CLIENT_RECEIVE_PONG:
        return on_tunnel_pong(wsi);
    case LWS_CALLBACK_CLIENT_WRITEABLE:
        return on_tunnel_writeable(wsi);
    case LWS_CALLBACK_CLIENT_CLOSED:
        return on_tunnel_closed(wsi);
    case LWS_CALLBACK_WSI_DESTROY:
        attempt_connection_destroyed(wsi);
        return 0;
    default:
        return 0;
    }
}

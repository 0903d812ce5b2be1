/*
 * Proxy clients: one raw local TCP connection per OPEN from the proxy. DATA
 * from the proxy waits in the client's ring until the local socket can take
 * it; bytes read locally become DATA messages in the tunnel's transmit
 * queue. A CLOSE from the proxy lets the waiting data reach the local socket
 * first; a local socket that takes nothing for too long is closed toward
 * the proxy.
 */
#include "forwarding/proxy_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostics/diagnostics.h"
#include "forwarding/forwarding.h"
#include "forwarding/name_lookup.h"
#include "outbound/outbound.h"
#include "tunnel/tunnel.h"
#include "wire/tunnel_messages.h"

forwarding_state *bound_forwarding = nullptr;

void bind_forwarding(forwarding_state &part)
{
    bound_forwarding = &part;
}

void ring_message_destroy(void *element)
{
    auto *message = static_cast<ring_message *>(element);
    free(message->buffer);
    message->buffer = nullptr;
    message->length = 0;
}

const size_t proxy_client_record_size = sizeof(proxy_client);

namespace {

forwarding_state &forwarding()
{
    return forwarding_part();
}

void kill_later(struct lws *wsi)
{
    lws_set_timeout(wsi, PENDING_TIMEOUT_KILLED_BY_PROXY_CLIENT_CLOSE, LWS_TO_KILL_ASYNC);
}

/* Closes the connection inside the call: the client's teardown has run and
 * freed the record when this returns. */
void kill_now(struct lws *wsi)
{
    lws_set_timeout(wsi, PENDING_TIMEOUT_KILLED_BY_PROXY_CLIENT_CLOSE, LWS_TO_KILL_SYNC);
}

/* Every listed client was counted in its class when it opened. */
void count_client_gone(const proxy_client *client)
{
    int32_t &class_count = client->bulk ? forwarding().bulk_clients : forwarding().realtime_clients;
    corlan_invariant(class_count > 0);
    class_count--;
}

/* A heap buffer with LWS_PRE bytes of headroom before `length` bytes. */
uint8_t *new_message_buffer(size_t length)
{
    return static_cast<uint8_t *>(malloc(LWS_PRE + length));
}

/* Inserts one message into a ring; the ring owns the buffer only on success. */
bool insert_message(struct lws_ring *ring, uint8_t *buffer, size_t length)
{
    ring_message element{buffer, static_cast<int32_t>(length)};
    return lws_ring_insert(ring, &element, 1) == 1;
}

/* The size class of a buffer that holds `length` bytes; message_buffer_classes
 * for lengths beyond the largest class, which are never kept. */
int message_buffer_class(size_t length)
{
    int size_class = 0;
    while (size_class < message_buffer_classes && message_buffer_room(size_class) < length)
        size_class++;
    return size_class;
}

uint8_t *next_idle(const uint8_t *buffer)
{
    uint8_t *next;
    memcpy(&next, buffer, sizeof(next));
    return next;
}

/* Hands back a buffer that was taken for `length` bytes (or more): kept for
 * reuse while the idle buffers stay within their bound, freed otherwise. */
void give_back_buffer(uint8_t *buffer, size_t length)
{
    message_buffer_pool &pool = forwarding().buffers;
    int size_class = message_buffer_class(length);
    if (!buffer || size_class == message_buffer_classes ||
        pool.idle_bytes + message_buffer_room(size_class) > idle_buffer_bytes) {
        free(buffer);
        return;
    }
    memcpy(buffer, &pool.idle[size_class], sizeof(uint8_t *));
    pool.idle[size_class] = buffer;
    pool.idle_bytes += message_buffer_room(size_class);
}

/* The payload buffers of the DATA messages gathered so far: released
 * together once no client is left. */
void release_idle_buffers()
{
    message_buffer_pool &pool = forwarding().buffers;
    for (uint8_t *&head : pool.idle)
        while (head) {
            uint8_t *next = next_idle(head);
            free(head);
            head = next;
        }
    pool.idle_bytes = 0;
}

/* A buffer for `length` payload bytes behind LWS_PRE bytes of headroom, from
 * the pool when one of its class is idle; null when the heap has none. */
uint8_t *take_buffer(size_t length)
{
    message_buffer_pool &pool = forwarding().buffers;
    int size_class = message_buffer_class(length);
    if (size_class == message_buffer_classes)
        return new_message_buffer(length);
    if (uint8_t *buffer = pool.idle[size_class]) {
        pool.idle[size_class] = next_idle(buffer);
        pool.idle_bytes -= message_buffer_room(size_class);
        return buffer;
    }
    pool.allocations++;
    return new_message_buffer(message_buffer_room(size_class));
}

int data_buffer_out_of_memory()
{
    /* The tunnel handler's name and a fixed number, as these out-of-memory
     * lines have always read: log watchers match the text, so it stays. */
    corlan_log(LLL_ERR, "%s:%d: malloc() error\n", "websocket_callback", 1210);
    return -1;
}

/* Closes the client's connection now, or tears down a client that has none
 * yet (its forward's name still being looked up). */
void end_now(proxy_client *client)
{
    if (client->wsi)
        kill_now(client->wsi);
    else
        destroy_proxy_client(client);
}

/* Puts the client on the pass's write list, once, behind those already on
 * it. */
void write_at_pass_end(proxy_client *client)
{
    if (client->write_listed)
        return;
    forwarding_state &f = forwarding();
    client->write_listed = 1;
    client->write_next = nullptr;
    if (f.write_list_tail)
        f.write_list_tail->write_next = client;
    else
        f.write_list = client;
    f.write_list_tail = client;
}

/* Takes the client off the pass's write list. */
void unlist_for_pass_end(proxy_client *client)
{
    if (!client->write_listed)
        return;
    forwarding_state &f = forwarding();
    proxy_client *before = nullptr;
    for (proxy_client *c = f.write_list; c && c != client; c = c->write_next)
        before = c;
    (before ? before->write_next : f.write_list) = client->write_next;
    if (f.write_list_tail == client)
        f.write_list_tail = before;
    client->write_next = nullptr;
    client->write_listed = 0;
}

/* Puts one DATA payload, in a buffer of the pool, on the client's ring
 * (which has a free element) and counts it; the ring owns the buffer. A
 * connected local socket that took everything so far is written at the end
 * of the pass, together with whatever else the pass brings it, with no
 * writeable event in between; one still connecting, or one that took less
 * than it was offered, on its next writeable event. */
void queue_for_local_socket(proxy_client *client, uint8_t *buffer, size_t length)
{
    if (!insert_message(client->ring, buffer, length)) {
        give_back_buffer(buffer, length);
        corlan_log(LLL_ERR, "LWS_CALLBACK_CLIENT_RECEIVE: lws_ring_insert() error\n");
        end_now(client);
        return;
    }
    forwarding().queued_to_clients++;
    client->queued_bytes += length;
    forwarding().queued_bytes_to_clients += length;
    if (client->wsi && client->awaits_writeable)
        lws_callback_on_writable(client->wsi);
    else if (client->wsi)
        write_at_pass_end(client);
    /* else it is written once the connection is up */
    maybe_block_tunnel_rx();
}

void forget_inbound()
{
    inbound_message &inbound = forwarding().inbound;
    inbound.client = nullptr;
    inbound.buffer = nullptr;
    inbound.length = 0;
    inbound.room = 0;
}

/* The DATA message in pieces is dropped with what was gathered of it. */
void drop_inbound()
{
    give_back_buffer(forwarding().inbound.buffer, forwarding().inbound.room);
    forget_inbound();
}

/* Copies one piece behind what was gathered; a buffer that is too small is
 * replaced by one of the class that the known rest of the message needs.
 * False when the heap has no buffer. */
bool gather_piece(inbound_message &inbound, const data_piece &piece)
{
    size_t needed = inbound.length + piece.length;
    if (needed > inbound.room) {
        size_t wanted = needed;
        if (needed <= reassembly_room && piece.still_expected <= reassembly_room - needed)
            wanted += piece.still_expected; /* the rest of the frame, known to follow */
        uint8_t *buffer = take_buffer(wanted);
        if (!buffer)
            return false;
        if (inbound.length)
            memcpy(buffer + LWS_PRE, inbound.buffer + LWS_PRE, inbound.length);
        give_back_buffer(inbound.buffer, inbound.room);
        inbound.buffer = buffer;
        int size_class = message_buffer_class(wanted);
        inbound.room = size_class == message_buffer_classes ? wanted : message_buffer_room(size_class);
    }
    memcpy(inbound.buffer + LWS_PRE + inbound.length, piece.bytes, piece.length);
    inbound.length = needed;
    return true;
}

/* One line naming the forward, the client and why its local connection
 * failed; library_text is null when the attempt failed at once.
 * name_resolved: the forward's name was looked up already (or is an
 * address), the failure is not told apart by looking it up again. */
void log_local_failure(const proxy_client *client, const char *function, const char *library_text,
                       bool name_resolved = false)
{
    const forward_entry &forward = settings_part().forwards[client->forward_index];
    char who[100];
    snprintf(who, sizeof(who), "%s: forward [%s] client %u", function, forward.name, client->client_id);
    log_connect_failure(who, forward.host, forward.port, library_text, false, 0, name_resolved);
}

/* Starts the raw connection to the forward at `address`: its host when that
 * is an address, else the address its name was found at. */
void connect_local(proxy_client *client, const forward_entry &forward, const char *address)
{
    lws_client_connect_info info{};
    info.context = control_part().context;
    info.vhost = local_forward_vhost(); /* never through the outbound proxy */
    info.address = address;
    info.port = forward.port;
    info.ssl_connection = 0;
    info.method = "RAW";
    info.local_protocol_name = "qor-proxy";
    info.userdata = client;
    info.pwsi = &client->wsi;

    forwarding().opening_client = client;
    forwarding().opening_client_destroyed = false;
    struct lws *wsi = lws_client_connect_via_info(&info);
    forwarding().opening_client = nullptr;
    if (forwarding().opening_client_destroyed) {
        free(client);
        return;
    }
    if (!wsi) {
        corlan_log(LLL_ERR, "lws_client_connect_via_info() failed\n");
        log_local_failure(client, "open_proxy_client", nullptr, true);
        destroy_proxy_client(client);
        return;
    }
    if (client->rx_paused) /* paused by the proxy while the name was looked up */
        lws_rx_flow_control(wsi, 0);
}

/* The forward's name was looked up: the connection starts at the address
 * chosen from the answer, or the client ends with the line that a failed
 * start has. */
void on_name_found(proxy_client *client, int error, const char *address)
{
    const forward_entry &forward = settings_part().forwards[client->forward_index];
    if (!error) {
        connect_local(client, forward, address);
        return;
    }
    char who[100], cause[160];
    snprintf(who, sizeof(who), "%s: forward [%s] client %u", "open_proxy_client", forward.name, client->client_id);
    snprintf(cause, sizeof(cause), "name not resolved (%s)", gai_strerror(error));
    corlan_log(LLL_ERR, "lws_client_connect_via_info() failed\n");
    log_connect_failure_cause(who, forward.host, forward.port, cause);
    destroy_proxy_client(client);
}

bool is_address(const char *host)
{
    in6_addr numeric;
    return inet_pton(AF_INET, host, &numeric) == 1 || inet_pton(AF_INET6, host, &numeric) == 1;
}

/* An address is connected to at once; a name is looked up first, without
 * holding the event loop, and the connection starts when it is found. */
void start_local_connection(proxy_client *client, const forward_entry &forward)
{
    if (is_address(forward.host)) {
        connect_local(client, forward, forward.host);
        return;
    }
    int error = 0;
    if (!start_name_lookup(client, forward.host, on_name_found, error))
        on_name_found(client, error, nullptr);
}

int on_local_connected(struct lws *wsi, proxy_client *client)
{
    client->wsi = wsi;
    if (!client->bulk)
        set_tcp_no_delay(wsi);
    lws_callback_on_writable(wsi);
    return 0;
}

void count_local_read(proxy_client *client, size_t n)
{
    client->bytes_up += n;
    count_data_up(client->bulk, n);
}

int on_local_rx(struct lws *wsi, proxy_client *client, const void *in, size_t n)
{
    if (client->draining) /* the proxy closed its end: nothing more goes up */
        return 0;
    lwsl_hexdump_level(LLL_DEBUG, in, n);
    count_local_read(client, n);
    if (!tunnel_queue_exists()) {
        kill_later(wsi);
        return -1;
    }
    size_t free_before = tunnel_queue_free();
    if (!free_before) {
        corlan_log(LLL_ERR, "LWS_CALLBACK_RAW_RX: lws_ring_insert() - ring is full!\n");
        kill_later(wsi);
        return 0;
    }
    size_t length = message_header_len + n;
    uint8_t *buffer = new_message_buffer(length);
    if (!buffer) {
        corlan_log(LLL_ERR, "%s: malloc() error\n", "proxy_client_callback");
        return -1;
    }
    if (!tunnel_queue_data_from(client->client_id, client->bulk, buffer, static_cast<const uint8_t *>(in), n)) {
        free(buffer);
        corlan_log(LLL_ERR, "LWS_CALLBACK_RAW_RX: lws_ring_insert() error\n");
        kill_later(wsi);
        return -1;
    }
    maybe_pause_local_reads(client, free_before);
    return 0;
}

/* Takes bytes that left a client's ring (written, or dropped with it) off
 * the client's and the tunnel's waiting counts. The total is the sum of the
 * listed clients' counts, and a client's count is what its ring holds less
 * what its socket took of the oldest message: neither can go below zero. */
void forget_queued_bytes(proxy_client *client, uint64_t bytes)
{
    uint64_t &total = forwarding().queued_bytes_to_clients;
    corlan_invariant(bytes <= client->queued_bytes && client->queued_bytes <= total);
    client->queued_bytes -= bytes;
    total -= bytes;
}

/* Waiting messages that go to the local socket in one call at most. */
constexpr size_t most_messages_per_write = 64;

/* The waiting messages, oldest first, as the parts of one write: what the
 * socket has not yet taken of each; how many. */
size_t gather_waiting(proxy_client *client, iovec (&parts)[most_messages_per_write])
{
    uint32_t tail = client->ring_tail;
    size_t count = 0;
    const ring_message *element;
    while (count < most_messages_per_write &&
           (element = static_cast<const ring_message *>(lws_ring_get_element(client->ring, &tail)))) {
        size_t taken = count ? 0 : client->write_offset;
        parts[count].iov_base = element->buffer + LWS_PRE + taken;
        parts[count].iov_len = static_cast<size_t>(element->length) - taken;
        count++;
        lws_ring_consume(client->ring, &tail, nullptr, 1);
    }
    return count;
}

/* Counts bytes the local socket took. */
void count_written(proxy_client *client, uint64_t bytes)
{
    client->bytes_down += bytes;
    count_data_down(client->bulk, bytes);
    forget_queued_bytes(client, bytes);
}

/* Takes the messages that a write of sent bytes finished off the ring; a
 * message taken in part stays first with what was taken marked. True when
 * every part went. */
bool take_written(proxy_client *client, const iovec *parts, size_t count, size_t sent)
{
    count_written(client, sent);
    for (size_t i = 0; i < count; i++) {
        if (sent < parts[i].iov_len) {
            client->write_offset += sent;
            return false;
        }
        sent -= parts[i].iov_len;
        client->write_offset = 0;
        lws_ring_consume(client->ring, &client->ring_tail, nullptr, 1);
        forwarding().queued_to_clients--;
    }
    return true;
}

/* Writes what waits, oldest first, up to most_messages_per_write messages
 * a call, until nothing waits or the socket takes no more; false after a
 * failed write, which has been logged and the kill requested. The socket is
 * written directly (non-blocking): the library then holds nothing of a
 * client's, and no poll is needed to learn that it would block. */
bool write_waiting(struct lws *wsi, proxy_client *client)
{
    int fd = lws_get_socket_fd(wsi);
    for (;;) {
        iovec parts[most_messages_per_write];
        size_t count = gather_waiting(client, parts);
        if (!count)
            return true;
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = count;
        ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return true;
        if (sent < 0) {
            corlan_log(LLL_ERR, "ERROR %d writing to ws socket\n", -1);
            kill_later(wsi);
            return false;
        }
        bool all = take_written(client, parts, count, static_cast<size_t>(sent));
        lws_ring_update_oldest_tail(client->ring, client->ring_tail);
        maybe_unblock_tunnel_rx(false);
        if (!all)
            return true;
    }
}

/* After the waiting messages were written until the ring emptied or the
 * socket would block: asks for the next writeable event if anything still
 * waits (until then the socket is written on its writeable events only).
 * True when a draining client has written everything: its connection is to
 * close. */
bool finish_writing(struct lws *wsi, proxy_client *client)
{
    if (lws_ring_get_count_waiting_elements(client->ring, &client->ring_tail) > 0) {
        client->awaits_writeable = 1;
        lws_callback_on_writable(wsi);
        return false;
    }
    return client->draining;
}

/* Writes waiting messages until the ring is empty or the socket would
 * block, then asks for the next writeable event if anything still waits. A
 * draining client closes once everything has been written. */
int on_local_writeable(struct lws *wsi, proxy_client *client)
{
    client->awaits_writeable = 0;
    if (!client->ring)
        return 0;
    if (!write_waiting(wsi, client))
        return -1;
    return finish_writing(wsi, client) ? -1 : 0;
}

/* CLOSE from the proxy with data still waiting: the connection stays until
 * the data is written (or the local socket fails, or takes nothing for
 * no_progress_seconds); the client no longer answers to its id. */
void start_drain(proxy_client *client)
{
    set_draining(client);
    client->stalled_since = 0;
    client->progress_mark = client->bytes_down;
    release_local_reads(client);
    if (client->wsi)
        lws_callback_on_writable(client->wsi);
}

/* A client that leaves with data still waiting says how much it dropped,
 * once. */
void report_lost_bytes(proxy_client *client)
{
    if (!client->queued_bytes || client->loss_reported)
        return;
    client->loss_reported = 1;
    corlan_log(LLL_WARN, "%s: client_id=%u forward=%s closed with %llu bytes not delivered to the local socket\n",
               "proxy_client_callback", client->client_id, settings_part().forwards[client->forward_index].name,
               static_cast<unsigned long long>(client->queued_bytes));
}

/* Closes a client whose local socket took nothing for no_progress_seconds,
 * with one line; a client that the proxy had not closed gets a CLOSE. */
void close_stalled_client(proxy_client *client)
{
    client->loss_reported = 1;
    corlan_log(LLL_WARN,
               "%s: client_id=%u forward=%s: the local socket took no data for %u s, closing it with %llu bytes not "
               "delivered\n",
               "proxy_client_stall_check", client->client_id, settings_part().forwards[client->forward_index].name,
               no_progress_seconds, static_cast<unsigned long long>(client->queued_bytes));
    if (client->wsi)
        kill_now(client->wsi);
    else
        destroy_proxy_client(client);
}

void stall_check(lws_sorted_usec_list_t *)
{
    lws_usec_t now = lws_now_usecs();
    confirm_link_while_blocked();
    for (proxy_client *client = forwarding().clients, *next; client; client = next) {
        next = client->next;
        if (proxy_client_stalled(client, now))
            close_stalled_client(client);
    }
    start_stall_checks();
}

} // namespace

void client_message_destroy(void *element)
{
    auto *message = static_cast<ring_message *>(element);
    give_back_buffer(message->buffer, static_cast<size_t>(message->length));
    message->buffer = nullptr;
    message->length = 0;
}

proxy_client *find_proxy_client(uint16_t client_id, bool needs_ring, bool needs_connection)
{
    for (proxy_client *client = first_with_id(client_id); client; client = next_with_id(client))
        if (client->client_id == client_id && !client->draining && (!needs_ring || client->ring) &&
            (!needs_connection || client->wsi || client->lookup))
            return client;
    return nullptr;
}

namespace {

lws_usec_t stall_check_period()
{
    return control_part().clock.usec_per_second / stall_checks_per_second;
}

} // namespace

void start_stall_checks()
{
    lws_sul_schedule(control_part().context, 0, &forwarding().stall_timer, stall_check, stall_check_period());
}

void stop_stall_checks()
{
    lws_sul_cancel(&forwarding().stall_timer);
}

bool proxy_client_stalled(proxy_client *client, lws_usec_t now)
{
    if (!client->queued_bytes || client->bytes_down != client->progress_mark) {
        client->progress_mark = client->bytes_down;
        client->stalled_since = 0;
        return false;
    }
    if (!client->stalled_since)
        client->stalled_since = now - stall_check_period(); /* nothing written since the previous check */
    if (now - client->stalled_since <
        static_cast<lws_usec_t>(no_progress_seconds) * control_part().clock.usec_per_second)
        return false;
    return client->draining || client->queued_bytes >= client_queue_bound || forwarding().rx_blocked;
}

void forwarding_tunnel_established()
{
    forwarding().queued_to_clients = 0;
    if (tunnel_queue_exists())
        start_stall_checks();
}

void forwarding_tunnel_torn_down(bool had_queue)
{
    stop_stall_checks();
    if (had_queue)
        forwarding().queued_to_clients = 0;
    close_proxy_clients_later();
}

const tunnel_client_handlers forwarding_client_handlers = {
    open_proxy_client,
    close_proxy_client,
    deliver_to_proxy_client,
    pause_from_proxy,
    resume_from_proxy,
    deliver_piece_to_proxy_client,
    abandon_pieces_for_proxy_client,
    resume_local_reads,
    forwarding_tunnel_established,
    forwarding_tunnel_torn_down,
};

void forwarding_reset_for_start()
{
    forwarding_state &f = forwarding();
    f.clients = nullptr;
    f.index = client_index{};
    f.queued_to_clients = 0;
    f.queued_bytes_to_clients = 0;
    f.realtime_clients = 0;
    f.bulk_clients = 0;
    f.rx_blocked = 0;
    f.stall_timer = lws_sorted_usec_list_t{};
    f.write_list = nullptr;
    f.write_list_tail = nullptr;
    drop_inbound();
    release_idle_buffers();
    name_lookups_reset_for_start();
}

void close_proxy_clients_later()
{
    for (proxy_client *client = forwarding().clients, *next; client; client = next) {
        next = client->next;
        if (client->wsi)
            kill_later(client->wsi);
        else if (client->lookup) /* no connection to close yet */
            destroy_proxy_client(client);
    }
}

int open_proxy_client(uint16_t client_id, uint8_t forward_index)
{
    if (forward_index >= forward_slots || settings_part().forwards[forward_index].proto == proto_empty) {
        corlan_log(LLL_ERR, "Received invalid forward_index=%d\n", forward_index);
        tunnel_dump_reception(LLL_NOTICE);
        return 0;
    }
    auto *client = static_cast<proxy_client *>(malloc(sizeof(proxy_client)));
    if (!client) {
        /* Fixed text, as data_buffer_out_of_memory's. */
        corlan_log(LLL_ERR, "%s:%d: malloc() error\n", "websocket_callback", 1078);
        return -1;
    }
    memset(client, 0, sizeof(*client));
    const forward_entry &forward = settings_part().forwards[forward_index];
    client->client_id = client_id;
    client->forward_index = forward_index;
    client->bulk = forward.realtime ? 0 : 1;
    client->awaits_writeable = 1; /* until its connection is up */
    link_proxy_client(client);
    if (client->bulk)
        forwarding().bulk_clients++;
    else
        forwarding().realtime_clients++;

    client->ring = lws_ring_create(sizeof(ring_message), ring_elements, client_message_destroy);
    if (!client->ring) {
        corlan_log(LLL_ERR, "lws_ring_create() error\n");
        destroy_proxy_client(client);
        return 0;
    }
    client->ring_tail = 0;
    start_local_connection(client, forward);
    return 0;
}

void close_proxy_client(uint16_t client_id)
{
    tunnel_queue_drop_client(client_id);
    proxy_client *client = find_proxy_client(client_id, false, false);
    if (!client)
        return;
    client->close_notified = 1;
    if ((client->wsi || client->lookup) && client->queued_bytes)
        start_drain(client);
    else if (client->wsi)
        kill_now(client->wsi);
    else
        destroy_proxy_client(client);
}

int deliver_to_proxy_client(uint16_t client_id, const uint8_t *payload, size_t length)
{
    proxy_client *client = find_proxy_client(client_id, true, true);
    if (!client)
        return 0;
    if (!lws_ring_get_count_free_elements(client->ring)) {
        corlan_log(LLL_ERR, "LWS_CALLBACK_CLIENT_RECEIVE: lws_ring_insert() - ring is full!\n");
        end_now(client);
        return 0;
    }
    uint8_t *buffer = take_buffer(length);
    if (!buffer)
        return data_buffer_out_of_memory();
    memcpy(buffer + LWS_PRE, payload, length);
    queue_for_local_socket(client, buffer, length);
    return 0;
}

int deliver_piece_to_proxy_client(const data_piece &piece)
{
    inbound_message &inbound = forwarding().inbound;
    if (piece.first) {
        drop_inbound();
        inbound.client = find_proxy_client(piece.client_id, true, true);
    }
    if (!inbound.client)
        return 0; /* no client for the id, or it went away: the piece is dropped */
    if (!gather_piece(inbound, piece)) {
        /* as when a message in chunks cannot be held: it is dropped, the
         * tunnel goes on */
        drop_inbound();
        corlan_log(LLL_ERR, "%s: OOM during fragment reassembly\n", "websocket_callback");
        return 0;
    }
    if (!piece.last)
        return 0;
    proxy_client *client = inbound.client;
    uint8_t *buffer = inbound.buffer;
    size_t length = inbound.length;
    forget_inbound();
    if (!lws_ring_get_count_free_elements(client->ring)) {
        give_back_buffer(buffer, length);
        corlan_log(LLL_ERR, "LWS_CALLBACK_CLIENT_RECEIVE: lws_ring_insert() - ring is full!\n");
        end_now(client);
        return 0;
    }
    queue_for_local_socket(client, buffer, length);
    return 0;
}

void abandon_pieces_for_proxy_client()
{
    drop_inbound();
}

void write_local_sockets_of_pass()
{
    forwarding_state &f = forwarding();
    while (proxy_client *client = f.write_list) {
        unlist_for_pass_end(client);
        if (client->awaits_writeable || !client->wsi || !client->ring)
            continue;
        /* a failed write has had its close asked for */
        if (write_waiting(client->wsi, client) && finish_writing(client->wsi, client))
            kill_later(client->wsi);
    }
}

int proxy_client_connection_closed_notification(proxy_client *client)
{
    if (!tunnel_queue_exists() || client->close_notified)
        return -1;
    uint8_t *buffer = new_message_buffer(message_header_len);
    if (!buffer) {
        corlan_log(LLL_ERR, "%s: malloc() error\n", "proxy_client_connection_closed_notification");
        return -1;
    }
    put_close_message(buffer + LWS_PRE, client->client_id);
    if (!tunnel_queue_close(client->client_id, client->bulk, buffer, message_header_len)) {
        free(buffer);
        corlan_log(LLL_ERR, "LWS_CALLBACK_CLIENT_RECEIVE: lws_ring_insert() error\n");
        return -1;
    }
    client->close_notified = 1;
    return 0;
}

int destroy_proxy_client(proxy_client *client)
{
    forget_name_lookup(client);
    unlist_for_pass_end(client);
    report_lost_bytes(client);
    if (client == forwarding().inbound.client)
        drop_inbound(); /* the rest of the DATA message in pieces is dropped */
    if (client->ring) {
        forwarding().queued_to_clients -= lws_ring_get_count_waiting_elements(client->ring, &client->ring_tail);
        forget_queued_bytes(client, client->queued_bytes);
        maybe_unblock_tunnel_rx(true);
        lws_ring_destroy(client->ring);
        client->ring = nullptr;
    }
    /* Later events of the closing connection find no record. */
    if (client->wsi)
        lws_set_wsi_user(client->wsi, nullptr);
    client->wsi = nullptr;
    proxy_client_connection_closed_notification(client);
    unlink_proxy_client(client);
    count_client_gone(client);
    if (!forwarding().clients) {
        const uint64_t idle = forwarding().buffers.idle_bytes;
        release_idle_buffers();
        tunnel_note_freed_buffers(idle);
    }
    if (client == forwarding().opening_client) {
        forwarding().opening_client_destroyed = true;
        return 0;
    }
    free(client);
    return 0;
}

int proxy_client_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len)
{
    auto *client = static_cast<proxy_client *>(user);
    if (!client)
        return 0;
    switch (reason) {
    case LWS_CALLBACK_RAW_ADOPT:
        corlan_log(LLL_USER, "LWS_CALLBACK_RAW_ADOPT\n");
        client->wsi = wsi;
        return 0;
    case LWS_CALLBACK_RAW_CONNECTED:
        return on_local_connected(wsi, client);
    case LWS_CALLBACK_RAW_RX:
        return on_local_rx(wsi, client, in, len);
    case LWS_CALLBACK_RAW_WRITEABLE:
        return on_local_writeable(wsi, client);
    case LWS_CALLBACK_RAW_CLOSE:
        return destroy_proxy_client(client);
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        log_local_failure(client, "proxy_client_callback", in ? static_cast<const char *>(in) : "(null)");
        return destroy_proxy_client(client);
    default:
        return 0;
    }
}

void forwarding_report_figures(report_figures &out)
{
    const forwarding_state &f = forwarding();
    out.reception_blocked = f.rx_blocked != 0;
    out.realtime_clients = f.realtime_clients;
    out.bulk_clients = f.bulk_clients;
    out.queued_to_clients = f.queued_to_clients;
}

namespace {

const char *reads_state(const proxy_client *client)
{
    if (client->peer_paused)
        return "paused by the proxy";
    return client->rx_paused ? "paused" : "on";
}

/* The DATA payload bytes on the client's ring. */
uint64_t ring_payload_bytes(const proxy_client *client)
{
    uint64_t waiting = 0;
    if (client->ring) {
        uint32_t tail = client->ring_tail;
        const ring_message *element;
        while ((element = static_cast<const ring_message *>(lws_ring_get_element(client->ring, &tail)))) {
            waiting += static_cast<uint64_t>(element->length);
            lws_ring_consume(client->ring, &tail, nullptr, 1);
        }
    }
    return waiting;
}

} // namespace

void forwarding_each_client(client_summary_fn visit)
{
    for (const proxy_client *client = forwarding().clients; client; client = client->next)
        visit(client_summary{client->forward_index, client->client_id, client->bulk != 0, client->bytes_up,
                             client->bytes_down, ring_payload_bytes(client), reads_state(client)});
}

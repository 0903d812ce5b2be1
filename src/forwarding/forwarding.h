/*
 * Forwarded connections: the local TCP connections opened on behalf of the
 * proxy (proxy clients) and the flow control that couples them to the
 * tunnel.
 */
#pragma once

#include <libwebsockets.h>

#include <cstddef>
#include <cstdint>

#include "forwarding/forwarding_state.h"

struct data_piece;
struct report_figures;
struct tunnel_client_handlers;
struct client_summary;

/* The size of a client record, for the library's per-connection data. */
extern const size_t proxy_client_record_size;

/* Proxy clients. */

/* OPEN: a new client for forward_index; 0, or -1 when the record cannot be
 * allocated (the tunnel is then closed). An invalid index is logged and
 * dropped. */
int open_proxy_client(uint16_t client_id, uint8_t forward_index);
/* CLOSE from the proxy: the oldest client with that id is closed and no
 * CLOSE goes back. A client with data waiting for its local socket drains
 * first: it writes what waits, then closes (see draining). */
void close_proxy_client(uint16_t client_id);
/* DATA from the proxy: queues a copy of the payload on the client's ring; 0,
 * or -1 when the copy cannot be allocated. */
int deliver_to_proxy_client(uint16_t client_id, const uint8_t *payload, size_t length);
/* DATA in several chunks from the proxy, piece by piece: the payload is
 * gathered straight into the buffer that goes on the client's ring with the
 * last piece, where it counts as one DATA message as if it had arrived
 * whole. The client is the one found for the first piece; if it goes away
 * before the last, the rest is dropped; so is the message when no buffer
 * can be had for it (logged as a message in chunks that cannot be held).
 * Always 0: the tunnel goes on. */
int deliver_piece_to_proxy_client(const data_piece &piece);
/* The DATA message in pieces ends unfinished: what was gathered is dropped. */
void abandon_pieces_for_proxy_client();
/* Writes the local sockets that DATA arrived for during the event loop's
 * pass, in the order the DATA arrived, each once with everything that waits
 * for it; one that takes less is written on its writeable events from then
 * on. Called at the end of every pass. */
void write_local_sockets_of_pass();
/* Destroy callback of the client rings: the element's buffer goes back to
 * the pool of payload buffers. */
void client_message_destroy(void *element);
/* Handler of the raw local connections ("qor-proxy"). */
int proxy_client_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len);
/* Tears one client down (ring, CLOSE to the proxy unless it closed the
 * client, list, counters) and frees it; returns 0. */
int destroy_proxy_client(proxy_client *client);
/* Queues a CLOSE for the client on the tunnel: 0 when queued, -1 otherwise. */
int proxy_client_connection_closed_notification(proxy_client *client);
/* The oldest client with that id that is not draining, among those with a
 * ring (needs_ring) and a connection handle (needs_connection) when asked;
 * null when none. */
proxy_client *find_proxy_client(uint16_t client_id, bool needs_ring, bool needs_connection);
/* Has the library close every client's connection on its next pass; their
 * close events then tear them down. */
void close_proxy_clients_later();

/* The payload buffers of DATA from the proxy are reused (see
 * message_buffer_pool): a buffer of size class c holds message_buffer_room(c)
 * bytes; idle ones are kept up to idle_buffer_bytes, the bytes at which the
 * tunnel's reception resumes, so that a blocked tunnel refills from idle
 * buffers. */
constexpr size_t message_buffer_room(int size_class)
{
    return static_cast<size_t>(256) << size_class;
}
constexpr uint64_t idle_buffer_bytes = 8388608;
/* The largest DATA payload the tunnel delivers, the room of the largest
 * class. */
constexpr size_t reassembly_room = message_buffer_room(message_buffer_classes - 1);
static_assert(reassembly_room == longest_message_bytes, "the largest class holds the longest message");

/* Stuck local services. The tunnel protocol has no way to slow the proxy
 * down for one client, so a local socket that takes nothing would keep data
 * waiting and, through the tunnel's receive block, stop every client. A
 * client whose local socket takes no byte for no_progress_seconds while
 * data waits for it is closed toward the proxy (CLOSE queued, one line) when
 * it holds client_queue_bound bytes or more, when the tunnel's reception is
 * blocked, or when it is draining after the proxy's CLOSE. The check runs
 * stall_checks_per_second times a second while the tunnel is established; a
 * client without progress since the previous check counts as stalled since
 * that check, so it is closed between 25 and 25.5 s after its socket took
 * its last byte, and other clients pause no longer than that. */
constexpr unsigned no_progress_seconds = 25;
constexpr uint64_t client_queue_bound = 4194304;
constexpr unsigned stall_checks_per_second = 2;

/* At establishment and at teardown of the tunnel. */
void start_stall_checks();
void stop_stall_checks();

/* The tunnel is established: the count of the messages waiting in the
 * clients' rings starts from zero (their bytes are counted as long as the
 * clients hold them), and the stall checks start when its queue exists. */
void forwarding_tunnel_established();
/* The tunnel's state was torn down: the stall checks stop, the count of the
 * messages in the rings is forgotten when it was established (had_queue),
 * and every client is closed on the library's next pass (no CLOSE goes
 * out). */
void forwarding_tunnel_torn_down(bool had_queue);
/* The functions above through which the tunnel reaches the forwarded
 * connections; the entry layer installs them on the tunnel. */
extern const tunnel_client_handlers forwarding_client_handlers;
/* For the reports: forwarding's figures (reception, clients per class,
 * messages waiting for local sockets), and every live client in list
 * order. */
void forwarding_report_figures(report_figures &out);
void forwarding_each_client(void (*visit)(const client_summary &client));
/* At every start: the client list, its indexes and counts are forgotten. */
void forwarding_reset_for_start();
/* One check of one client at time now: updates its progress record; true
 * when it is to be closed. */
bool proxy_client_stalled(proxy_client *client, lws_usec_t now);

/* The client list and its indexes (by id; resumable clients per class). */

/* Appends a client whose client_id and bulk are set at the list's tail and
 * indexes it. */
void link_proxy_client(proxy_client *client);
/* Takes the client off the list and out of every index; the record stays
 * the caller's. */
void unlink_proxy_client(proxy_client *client);
/* Candidates for an id, oldest first, among them every listed client with
 * that id: start with first_with_id, go on with next_with_id. */
proxy_client *first_with_id(uint16_t client_id);
proxy_client *next_with_id(const proxy_client *client);
/* Set the two pause flags, and mark a client draining after the proxy's
 * CLOSE; a client with rx_paused 1, peer_paused 0 and not draining is on its
 * class's resumable list. */
void set_rx_paused(proxy_client *client, int8_t paused);
void set_peer_paused(proxy_client *client, int8_t paused);
void set_draining(proxy_client *client);
/* The oldest resumable client of a class (bulk 0 or 1), or of both (-1);
 * null when there is none. */
proxy_client *oldest_resumable(int bulk_class);

/* Flow control. */

struct flow_limits {
    uint32_t fill;  /* messages waiting for the tunnel, plus 1 */
    uint64_t bytes; /* DATA bytes waiting for the tunnel */
};

constexpr flow_limits realtime_pause_limits{7800, 16777216};
constexpr flow_limits bulk_pause_limits{6600, 12582912};
constexpr flow_limits realtime_resume_limits{6000, 8388608};
constexpr flow_limits bulk_resume_limits{4500, 6291456};
constexpr uint32_t tunnel_rx_block_limit = 7800;
constexpr uint32_t tunnel_rx_unblock_limit = 6000;
/* The same rule in bytes: DATA waiting in client rings, the figures of the
 * byte limits of the transmit queue. Either count or bytes blocks; both must be down to
 * their low marks to unblock. */
constexpr uint64_t tunnel_rx_block_bytes = 16777216;
constexpr uint64_t tunnel_rx_unblock_bytes = 8388608;

/* Both classes have live clients. */
bool both_classes_live();
/* The limits that apply to a client now. */
flow_limits pause_limits_of(const proxy_client *client);
flow_limits resume_limits_of(const proxy_client *client);
/* The transmit queue's fill now: the messages waiting plus 1, as a ring of
 * ring_elements would count its used elements. */
uint32_t tx_ring_fill();

/* After a local read was queued for the tunnel; free_before is the queue's
 * free count read before the insertion. */
void maybe_pause_local_reads(proxy_client *client, size_t free_before);
/* After each message sent from the transmit queue, and after messages of a
 * client closed by the proxy were dropped from it. */
void resume_local_reads();
void pause_from_proxy(uint16_t client_id);
void resume_from_proxy(uint16_t client_id);
/* After a DATA element was queued on a client ring. */
void maybe_block_tunnel_rx();
/* After queued_to_clients (and queued_bytes_to_clients) went down; with_log
 * for a client's teardown. */
void maybe_unblock_tunnel_rx(bool with_log);
/* While the agent itself holds the tunnel's reception off, the proxy's
 * pongs are not read: the link is confirmed valid here instead, so that the
 * library's idle hang-up does not take a working tunnel down. */
void confirm_link_while_blocked();
/* Switches a draining client's reads back on if flow control had paused
 * them: what arrives is read and dropped, so that the close finds no unread
 * data (which would reset the connection before the peer read it all). */
void release_local_reads(proxy_client *client);

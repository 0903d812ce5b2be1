/*
 * The tunnel: the WebSocket to the proxy, with its handler and connect
 * step, and its interface toward the forwarded connections. Messages from
 * the proxy reach the forwarded connections through the handlers that the
 * entry layer installs; the forwarded connections queue their messages for
 * the proxy through the tunnel_queue_* functions.
 */
#pragma once

#include <libwebsockets.h>

#include <cstddef>
#include <cstdint>

#include "tunnel/tunnel_state.h"

/* One piece of the payload of a DATA message that arrives in several
 * chunks. first: the message's first payload bytes; last: its final ones.
 * still_expected: what the current frame still holds after this piece, at
 * most the rest of the message. */
struct data_piece {
    uint16_t client_id;
    const uint8_t *bytes;
    size_t length;
    size_t still_expected;
    bool first;
    bool last;
};

/* Where the tunnel hands what concerns the forwarded connections. */
struct tunnel_client_handlers {
    /* OPEN, CLOSE, DATA, PAUSE and RESUME from the proxy; open and deliver
     * return -1 to have the tunnel closed. */
    int (*open)(uint16_t client_id, uint8_t forward_index);
    void (*close)(uint16_t client_id);
    int (*deliver)(uint16_t client_id, const uint8_t *payload, size_t length);
    void (*pause)(uint16_t client_id);
    void (*resume)(uint16_t client_id);
    /* DATA in several chunks, piece by piece (never an empty one); the
     * message counts as delivered with its last piece. -1 to have the
     * tunnel closed. A DATA message without payload never comes here. */
    int (*deliver_piece)(const data_piece &piece);
    /* The DATA message in pieces ends unfinished (refused, or followed by
     * another message): what was gathered of it is dropped. */
    void (*abandon_pieces)();
    /* Messages left the transmit queue (sent, or dropped for a closed id). */
    void (*queue_went_down)();
    /* The tunnel is established; its queue exists unless it could not be
     * allocated. */
    void (*established)();
    /* The tunnel's state is torn down (had_queue: it was established); every
     * client is to be closed. */
    void (*torn_down)(bool had_queue);
};

/* Timer callback of the tunnel's connect step, and its handler. */
void websocket_connect(lws_sorted_usec_list_t *sul);
int websocket_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len);

/* After every pass of the run loop: what the tunnel's TLS read buffer holds
 * is handed to the library, which the socket alone would not wake for. */
void tunnel_serve_buffered_input(struct lws_context *context);

/* At every start: the tunnel's connection record and the state of its
 * last connection, the held part of a message included, are forgotten. */
void tunnel_reset_for_start();

/* Where the tunnel connects from now on (the endpoint request's answer);
 * the tunnel keeps its own copy. */
void tunnel_set_endpoint(const tunnel_endpoint &endpoint);

/* Logs the message being received (the held part of one that arrives in
 * chunks) as a hex dump at level, for the line that refuses it. */
void tunnel_dump_reception(int level);

/* The tunnel's side for the forwarded connections: the queue of the
 * established tunnel, its counts, and the writeable
 * request that goes with every message queued. */

/* The tunnel is established: its queue exists. */
bool tunnel_queue_exists();
/* Messages that can still be queued now (tx_queue_capacity minus waiting). */
uint32_t tunnel_queue_free();
/* Messages waiting now. */
uint32_t tunnel_queue_waiting();
/* Bytes of the DATA messages waiting now. */
uint64_t tunnel_queue_bytes();
/* The tunnel's connection handle, or null while there is none. */
struct lws *tunnel_wsi();
/* Queues a DATA or CLOSE message of the client client_id in the lane of its
 * class (bulk or realtime) and asks for the tunnel's writeable event; false
 * (buffer still the caller's) without a tunnel or when the queue is full. */
bool tunnel_queue_data(uint16_t client_id, bool bulk, uint8_t *buffer, size_t length);
bool tunnel_queue_close(uint16_t client_id, bool bulk, uint8_t *buffer, size_t length);
/* Queues a DATA message of the client with `length` bytes of payload copied
 * from payload into buffer (LWS_PRE + 3 + length bytes), its head written
 * and the whole message masked for its frame in the same pass; as
 * tunnel_queue_data otherwise. */
bool tunnel_queue_data_from(uint16_t client_id, bool bulk, uint8_t *buffer, const uint8_t *payload, size_t length);
/* The proxy closed the id: what still waits for it (DATA, and a CLOSE of
 * an earlier client with that id) is not sent; the local reads that the
 * lower fill allows resume. */
void tunnel_queue_drop_client(uint16_t client_id);
/* `bytes` of message buffers were just freed (the forwarded connections'
 * idle payload buffers, once no client is left): when that is a burst's
 * worth, the free heap goes back to the system once the transmit queue has
 * stayed empty for a while (tunnel/heap_release.h). */
void tunnel_note_freed_buffers(uint64_t bytes);

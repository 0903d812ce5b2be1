/*
 * The record of one forwarded connection (proxy client); forwarding's own,
 * named by nothing outside it.
 */
#pragma once

#include "forwarding/forwarding_state.h"

struct proxy_client {
    struct lws *wsi;
    struct lws_ring *ring;
    uint8_t forward_index;
    uint16_t client_id;
    uint32_t ring_tail;
    int8_t rx_paused;
    int8_t peer_paused;
    int8_t close_notified;
    uint8_t bulk;
    proxy_client *next;
    proxy_client *prev;
    uint64_t bytes_up;     /* read from the local socket */
    uint64_t bytes_down;   /* written to the local socket */
    uint64_t queued_bytes; /* DATA payload bytes waiting in ring for the local socket */
    size_t write_offset;   /* bytes of the oldest waiting message that the local socket already took */
    /* CLOSE from the proxy arrived while data waited: the client writes what
     * waits, then closes. A draining client is no longer found by its id,
     * which the proxy may give to a new connection at once. */
    int8_t draining;
    int8_t loss_reported;         /* its line already named the bytes it dropped */
    uint64_t progress_mark;       /* bytes_down at the last stall check */
    lws_usec_t stalled_since;     /* first stall check that saw data wait without progress; 0 otherwise */
    uint64_t order;               /* position on the client list: older clients have lower numbers */
    proxy_client *id_next;        /* next in the chain of its id's bucket */
    proxy_client *resumable_next; /* on its class's resumable list */
    proxy_client *resumable_prev;
    name_lookup *lookup; /* the forward's host name being looked up; the connection starts after it */
    /* Written at the end of the event loop's pass (on the pass's write
     * list): DATA arrived for it during the pass. */
    proxy_client *write_next;
    int8_t write_listed;
    /* Its local socket is still connecting, or took less than it was
     * offered: it is written on its next writeable event, not at the end
     * of a pass. */
    int8_t awaits_writeable;
};

/* Destroy callback of a ring of ring_message elements: frees the element's
 * buffer and leaves it null with length 0; safe on an element whose buffer
 * is already null. */
void ring_message_destroy(void *element);

/*
 * The tunnel's part of the agent's record: its connection, the transmit
 * queue and send-rate bookkeeping of the established tunnel, the state of
 * reception, and the endpoint it connects to.
 */
#pragma once

#include "base/chain.h"
#include "base/kernel_queue.h"
#include "base/shared.h"

struct tx_queue;
struct tunnel_client_handlers;

/* Masking keys of the frames sent on the tunnel, drawn in batches. */
struct masking_key_pool {
    uint8_t bytes[256];
    size_t used = sizeof(bytes);
};

/* Freed heap handed back to the system once a burst of queued data is
 * over (tunnel/heap_release.h): the timer is armed when the transmit queue
 * drains empty after holding a burst, and releases once a quiet period
 * passed without another drain. */
struct heap_release_state {
    lws_sorted_usec_list_t timer = {};
    uint64_t peak_bytes = 0;   /* most DATA bytes waiting at once since the last release */
    uint32_t empty_drains = 0; /* drains that left the queue empty since the timer was armed */
    bool armed = false;
};

struct tunnel_state {
    tunnel_endpoint endpoint = {}; /* where the tunnel connects: the endpoint request's answer */
    connection_state tunnel_conn = {};
    tx_queue *transmit_queue = nullptr; /* messages for the proxy, while the tunnel is established */
    lws_usec_t established_at = 0;      /* lws_now_usecs() at establishment; 0 while not established */
    /* The kernel's send queue of the tunnel's socket, sized by the drain
     * rate that the socket reports; the rate also sizes bulk slices. */
    kernel_queue_sampler kernel_queue = {};
    /* The last drain left messages waiting for the socket: the next one
     * tells the rule whether the kernel still had bytes to send. */
    bool drain_left_waiting = false;
    /* When a drain last found realtime messages waiting
     * (kernel_queue_clock_us; 0: none yet): for realtime_recent_us after it
     * the kernel holds its least. */
    int64_t realtime_waiting_at_us = 0;
    /* The upgrade answer of the current handshake: whether its status has
     * been judged, and whether that already decided what follows, so that
     * the connection error which follows it reports nothing more. */
    bool upgrade_status_judged = false;
    bool upgrade_answer_handled = false;
    masking_key_pool key_pool = {};
    /* reception */
    uint8_t *reassembly = nullptr;
    uint32_t reassembly_len = 0;
    int32_t probe_active = 0;
    uint8_t probe_header[25] = {};
    /* A DATA message in several chunks is not held here: its header is
     * gathered and its payload passes to its client chunk by chunk. */
    bool data_in_pieces = false;
    bool data_payload_begun = false;
    uint8_t data_header[3] = {};
    uint8_t data_header_len = 0;
    uint32_t data_received = 0; /* bytes of the message so far, header included */
    /* Reception was refused (an over-long message, a client without
     * memory): the tunnel closes on the library's next pass and what still
     * arrives until then is dropped. */
    bool receive_refused = false;
    int64_t last_pong_time = 0;
    /* where OPEN, CLOSE, DATA, PAUSE and RESUME go; set by the entry layer */
    const tunnel_client_handlers *client_handlers = nullptr;
    heap_release_state heap_release = {};
};

extern tunnel_state *bound_tunnel;
/* The tunnel's part, bound by the entry layer (bind_tunnel). */
inline tunnel_state &tunnel_part()
{
    return *bound_tunnel;
}
void bind_tunnel(tunnel_state &part);

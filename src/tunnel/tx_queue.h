/*
 * The tunnel's transmit queue: messages for the proxy wait in two lanes,
 * realtime before bulk, and within a lane the clients take turns, one message
 * each; a client's own messages keep their order. The totals (messages
 * waiting, DATA bytes waiting) are those of one queue holding the same
 * messages, so flow control sees the same fill and bytes as with one queue.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/shared.h"

/* At most this many messages wait, as in a ring of ring_elements (one
 * element of a ring always stays empty). */
constexpr uint32_t tx_queue_capacity = static_cast<uint32_t>(ring_elements) - 1;

enum tx_lane : uint8_t { lane_realtime = 0, lane_bulk = 1 };

/* One waiting message: a buffer with LWS_PRE bytes of headroom before the
 * message, as the producers allocate it. A DATA message sent in slices
 * starts further in: its first `offset` bytes of payload are sent and its
 * head was written again in front of the rest. */
struct tx_entry {
    uint8_t *buffer;
    int32_t length; /* message bytes, headroom and what was sent not counted */
    uint32_t offset;
    uint16_t next; /* the client's next message, or tx_none */
    uint8_t is_data;
    /* Masked already (while its payload was copied in) with key from its
     * first byte on; a rest after a slice keeps its head unmasked. */
    uint8_t masked;
    uint8_t key[4];
};

/* The message bytes of a waiting message. */
inline uint8_t *tx_message(const tx_entry &entry)
{
    return entry.buffer + LWS_PRE + entry.offset;
}

/* The waiting messages of one client id, and its place in its lane's turn. */
struct tx_flow {
    uint16_t head;
    uint16_t tail;
    uint16_t next; /* next flow of the lane, or tx_none */
    uint16_t prev;
    uint16_t client_id;
    uint8_t lane;
};

constexpr uint16_t tx_none = 0xffff;

/* The flows of one lane that have messages waiting, in turn order. */
struct tx_lane_turns {
    uint16_t head;
    uint16_t tail;
};

/*
 * Entries and flows come from fixed pools of tx_queue_capacity slots (a
 * client with no message waiting has no flow), so no message costs an
 * allocation beyond its own buffer; slots are taken from the free lists or,
 * before those have any, from the never-used end, so that untouched pages
 * stay unmapped. flow_of_client maps a client id to its flow's index plus
 * one (0 for none, so that the zeroed table is empty): the id is the client's whole identity here, so that a CLOSE
 * queued for a client whose record is already freed still follows its DATA.
 */
struct tx_queue {
    tx_entry entries[tx_queue_capacity];
    tx_flow flows[tx_queue_capacity];
    uint16_t flow_of_client[65536];
    tx_lane_turns lanes[2];
    uint16_t free_entries;
    uint16_t free_flows;
    uint16_t unused_entries; /* entries[unused_entries..] were never used */
    uint16_t unused_flows;
    uint32_t waiting;    /* messages waiting, DATA and CLOSE */
    uint64_t data_bytes; /* bytes of the DATA messages waiting, heads included */
};

/* An empty queue in an anonymous mapping of its own (its pools stay
 * untouched, and so not resident, until used), or null without memory;
 * tx_queue_destroy unmaps it and frees every buffer still waiting. */
tx_queue *tx_queue_create();
void tx_queue_destroy(tx_queue *queue);

/* Queues one message of client_id at the end of the client's messages; a new
 * client (no message waiting) joins the end of the lane's turn. The queue
 * owns the buffer on success; false (nothing changed) when it is full. */
bool tx_queue_push(tx_queue &queue, uint16_t client_id, tx_lane lane, uint8_t *buffer, size_t length, bool is_data);

/* As tx_queue_push, for a DATA message masked with key from its first byte
 * on. */
bool tx_queue_push_masked(tx_queue &queue, uint16_t client_id, tx_lane lane, uint8_t *buffer, size_t length,
                          const uint8_t key[4]);

/* Whether messages of a lane wait. */
inline bool tx_queue_lane_waiting(const tx_queue &queue, tx_lane lane)
{
    return queue.lanes[lane].head != tx_none;
}

/* The message to send next, null when none waits: the oldest of the client
 * whose turn it is, realtime lane first. Valid until the queue changes. */
const tx_entry *tx_queue_front(const tx_queue &queue);

/* Removes the front message and frees its buffer; the client, if more of its
 * messages wait, goes to the end of its lane's turn. */
void tx_queue_pop(tx_queue &queue);

/* The message bytes to send now of the front message (0 when none waits):
 * all of it, or for a DATA message of the bulk lane whose payload is longer
 * than slice_payload (0: no slicing), a slice of the head and that many
 * bytes of payload, which is a whole DATA message of its own. */
size_t tx_queue_front_send_length(const tx_queue &queue, size_t slice_payload);

/* After `sent` message bytes of the front message went out: all of it, and
 * it is removed as by tx_queue_pop; a slice, and the rest stays at the front
 * of its client's messages as a DATA message of its own, its head written
 * into the bytes just before it (sent already, so the caller's write must
 * have taken them), the totals less the payload sent. Either way the client
 * goes to the end of its lane's turn. */
void tx_queue_sent_front(tx_queue &queue, size_t sent);

/* Frees every message waiting for client_id; returns how many there were. */
uint32_t tx_queue_drop_client(tx_queue &queue, uint16_t client_id);

/*
 * The tunnel's transmit queue: two lanes of per-client message lists over
 * fixed pools, turns between the clients of a lane, exact totals; and the
 * tunnel's interface through which the forwarded connections queue their
 * messages.
 */
#include "tunnel/tx_queue.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "tunnel/tunnel.h"
#include "tunnel/tunnel_internal.h"
#include "wire/tunnel_messages.h"

namespace {

// Reuses a released slot from the free list first, and only otherwise takes the next never-used
// slot. It makes no capacity check of its own: tx_queue_push refuses once waiting reaches
// tx_queue_capacity, before it calls this.
uint16_t take_entry(tx_queue &q)
{
    uint16_t index = q.free_entries;
    if (index != tx_none) {
        q.free_entries = q.entries[index].next;
        return index;
    }
    return q.unused_entries++;
}

// The entry owns its buffer, so releasing it frees the message. The slot's next link is reused as
// the free-list link.
void release_entry(tx_queue &q, uint16_t index)
{
    tx_entry &e = q.entries[index];
    free(e.buffer);
    e.buffer = nullptr;
    e.length = 0;
    e.offset = 0;
    e.next = q.free_entries;
    q.free_entries = index;
}

// Same scheme as take_entry: free list first, then the next never-used flow slot.
uint16_t take_flow(tx_queue &q)
{
    uint16_t index = q.free_flows;
    if (index != tx_none) {
        q.free_flows = q.flows[index].next;
        return index;
    }
    return q.unused_flows++;
}

/* Appends the flow at the end of its lane's turn. */
void join_turns(tx_queue &q, uint16_t index)
{
    tx_flow &f = q.flows[index];
    tx_lane_turns &lane = q.lanes[f.lane];
    f.next = tx_none;
    f.prev = lane.tail;
    if (lane.tail != tx_none)
        q.flows[lane.tail].next = index;
    else
        lane.head = index;
    lane.tail = index;
}

// Unlinks the flow from its lane's doubly linked turn order, fixing head or tail when it was at an
// end. The flow's own entries are left untouched.
void leave_turns(tx_queue &q, uint16_t index)
{
    tx_flow &f = q.flows[index];
    tx_lane_turns &lane = q.lanes[f.lane];
    if (f.prev != tx_none)
        q.flows[f.prev].next = f.next;
    else
        lane.head = f.next;
    if (f.next != tx_none)
        q.flows[f.next].prev = f.prev;
    else
        lane.tail = f.prev;
    f.next = f.prev = tx_none;
}

/* The flow of client_id, created at the end of the lane's turn if none. */
uint16_t flow_for(tx_queue &q, uint16_t client_id, tx_lane lane)
{
    // flow_of_client holds the flow index plus one, so the zeroed table means no client has a flow
    // (flow 0 is stored as 1). An existing flow is returned in the lane it was created in,
    // whatever lane this call asks for.
    uint16_t mapped = q.flow_of_client[client_id];
    if (mapped)
        return static_cast<uint16_t>(mapped - 1);
    uint16_t index = take_flow(q);
    tx_flow &f = q.flows[index];
    f.head = f.tail = tx_none;
    f.client_id = client_id;
    f.lane = lane;
    q.flow_of_client[client_id] = static_cast<uint16_t>(index + 1);
    join_turns(q, index);
    return index;
}

/* Unlinks an empty flow and returns it to its pool. */
void end_flow(tx_queue &q, uint16_t index)
{
    // Clearing the mapping lets the client's next message create a fresh flow at the end of a
    // lane's turn.
    leave_turns(q, index);
    tx_flow &f = q.flows[index];
    q.flow_of_client[f.client_id] = 0;
    f.next = q.free_flows;
    q.free_flows = index;
}

/* Takes the oldest entry off a flow and releases it, keeping the totals. */
void remove_head(tx_queue &q, tx_flow &f)
{
    // Keeps waiting and data_bytes equal to what the lists hold. Only DATA entries count toward
    // data_bytes, matching tx_queue_push.
    uint16_t index = f.head;
    const tx_entry &e = q.entries[index];
    f.head = e.next;
    if (f.head == tx_none)
        f.tail = tx_none;
    q.waiting--;
    if (e.is_data) {
        corlan_invariant(q.data_bytes >= static_cast<uint64_t>(e.length));
        q.data_bytes -= static_cast<uint64_t>(e.length);
    }
    release_entry(q, index);
}

uint16_t front_flow(const tx_queue &q)
{
    // The realtime lane has strict priority: a bulk flow is served only while no realtime flow has
    // anything queued.
    return q.lanes[lane_realtime].head != tx_none ? q.lanes[lane_realtime].head : q.lanes[lane_bulk].head;
}

/* Queues a message in the client's lane; a DATA message already masked
 * carries its key. */
bool queue_for(uint16_t client_id, bool bulk, uint8_t *buffer, size_t length, bool is_data,
               const uint8_t *masked_with = nullptr)
{
    // Returns false while no tunnel is established (no queue) or when the queue is full. In both
    // cases the buffer stays the caller's.
    tx_queue *q = tunnel_part().transmit_queue;
    tx_lane lane = bulk ? lane_bulk : lane_realtime;
    if (!q)
        return false;
    if (masked_with ? !tx_queue_push_masked(*q, client_id, lane, buffer, length, masked_with)
                    : !tx_queue_push(*q, client_id, lane, buffer, length, is_data))
        return false;
    // A successful push asks the library for a writable callback on the tunnel, where the queue is
    // drained.
    lws_callback_on_writable(tunnel_part().tunnel_conn.wsi);
    return true;
}

} // namespace

/* The queue is a mapping of its own rather than heap memory: fresh anonymous
 * pages read as zero and become resident only when first written, whatever
 * the heap's layout or reuse would do to a calloc'd block. */
tx_queue *tx_queue_create()
{
    void *memory = mmap(nullptr, sizeof(tx_queue), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return nullptr;
    auto *q = static_cast<tx_queue *>(memory);
    // The mapping reads as zero, so counters, totals and flow_of_client start empty. Only the lane
    // ends and free lists need tx_none.
    q->lanes[lane_realtime] = {tx_none, tx_none};
    q->lanes[lane_bulk] = {tx_none, tx_none};
    q->free_entries = q->free_flows = tx_none;
    return q;
}

void tx_queue_destroy(tx_queue *queue)
{
    if (!queue)
        return;
    // Every queued entry belongs to a flow that is in its lane's turn order, so walking the lanes
    // reaches each buffer still held.
    for (tx_lane_turns &lane : queue->lanes)
        for (uint16_t f = lane.head; f != tx_none; f = queue->flows[f].next)
            for (uint16_t e = queue->flows[f].head; e != tx_none; e = queue->entries[e].next)
                free(queue->entries[e].buffer);
    munmap(queue, sizeof(tx_queue));
}

bool tx_queue_push(tx_queue &queue, uint16_t client_id, tx_lane lane, uint8_t *buffer, size_t length, bool is_data)
{
    // Checked before an entry is taken, so the pools never hold more than capacity messages at
    // once.
    if (queue.waiting >= tx_queue_capacity)
        return false;
    uint16_t index = take_entry(queue);
    tx_entry &e = queue.entries[index];
    e.buffer = buffer;
    e.length = static_cast<int32_t>(length);
    e.offset = 0;
    e.next = tx_none;
    e.is_data = is_data ? 1 : 0;
    e.masked = 0;
    tx_flow &f = queue.flows[flow_for(queue, client_id, lane)];
    if (f.tail != tx_none)
        queue.entries[f.tail].next = index;
    else
        f.head = index;
    f.tail = index;
    queue.waiting++;
    if (is_data)
        queue.data_bytes += length;
    return true;
}

bool tx_queue_push_masked(tx_queue &queue, uint16_t client_id, tx_lane lane, uint8_t *buffer, size_t length,
                          const uint8_t key[4])
{
    if (!tx_queue_push(queue, client_id, lane, buffer, length, true))
        return false;
    // The entry just pushed is the tail of the client's flow; flow_of_client gives its index plus
    // one.
    tx_entry &e = queue.entries[queue.flows[queue.flow_of_client[client_id] - 1].tail];
    e.masked = 1;
    memcpy(e.key, key, sizeof(e.key));
    return true;
}

const tx_entry *tx_queue_front(const tx_queue &queue)
{
    uint16_t f = front_flow(queue);
    return f == tx_none ? nullptr : &queue.entries[queue.flows[f].head];
}

void tx_queue_pop(tx_queue &queue)
{
    uint16_t index = front_flow(queue);
    if (index == tx_none)
        return;
    tx_flow &f = queue.flows[index];
    remove_head(queue, f);
    // An emptied flow leaves its lane. A flow with more messages goes to the end of its lane's
    // turn, so clients of a lane alternate one message at a time.
    if (f.head == tx_none) {
        end_flow(queue, index);
        return;
    }
    leave_turns(queue, index);
    join_turns(queue, index);
}

size_t tx_queue_front_send_length(const tx_queue &queue, size_t slice_payload)
{
    uint16_t f = front_flow(queue);
    if (f == tx_none)
        return 0;
    const tx_entry &e = queue.entries[queue.flows[f].head];
    size_t length = static_cast<size_t>(e.length);
    // Only a DATA message in the bulk lane is sliced, and only when slicing is asked for
    // (slice_payload not 0). For example, a 3 + 20000 byte entry with an 8192-byte slice sends
    // 8195 bytes; a 3 + 5000 byte entry goes whole.
    if (!slice_payload || !e.is_data || queue.flows[f].lane != lane_bulk ||
        length <= message_header_len + slice_payload)
        return length;
    return message_header_len + slice_payload;
}

void tx_queue_sent_front(tx_queue &queue, size_t sent)
{
    uint16_t index = front_flow(queue);
    if (index == tx_none)
        return;
    tx_flow &f = queue.flows[index];
    tx_entry &e = queue.entries[f.head];
    if (sent >= static_cast<size_t>(e.length)) {
        tx_queue_pop(queue);
        return;
    }
    // A partial send consumed a 3-byte head plus part of the payload. With length 20003 and 8195
    // sent, payload_sent is 8192, offset advances 8192 and length becomes 11811 (3 + 11808).
    size_t payload_sent = sent - message_header_len;
    e.offset += static_cast<uint32_t>(payload_sent);
    e.length -= static_cast<int32_t>(payload_sent);
    // A fresh DATA head with the client's id is written at tx_message(e), so the remainder goes
    // out as a message of its own.
    uint8_t *head = tx_message(e);
    head[0] = DATA;
    put_client_id(head, f.client_id);
    corlan_invariant(queue.data_bytes >= payload_sent);
    queue.data_bytes -= payload_sent;
    // After a slice the flow goes to the end of its lane's turn, so another bulk client's message
    // or slice comes next.
    leave_turns(queue, index);
    join_turns(queue, index);
}

uint32_t tx_queue_drop_client(tx_queue &queue, uint16_t client_id)
{
    // No flow means nothing is queued for the client, and 0 is returned.
    uint16_t mapped = queue.flow_of_client[client_id];
    if (!mapped)
        return 0;
    uint16_t index = static_cast<uint16_t>(mapped - 1);
    tx_flow &f = queue.flows[index];
    uint32_t dropped = 0;
    while (f.head != tx_none) {
        remove_head(queue, f);
        dropped++;
    }
    end_flow(queue, index);
    return dropped;
}

bool tunnel_queue_exists()
{
    return tunnel_part().transmit_queue != nullptr;
}

uint32_t tunnel_queue_waiting()
{
    return tunnel_part().transmit_queue ? tunnel_part().transmit_queue->waiting : 0;
}

uint64_t tunnel_queue_bytes()
{
    const tx_queue *q = tunnel_part().transmit_queue;
    return q ? q->data_bytes : 0;
}

struct lws *tunnel_wsi()
{
    return tunnel_part().tunnel_conn.wsi;
}

uint32_t tunnel_queue_free()
{
    // Free message slots; 0 while no queue exists, the same as a full queue.
    return tunnel_part().transmit_queue ? tx_queue_capacity - tunnel_part().transmit_queue->waiting : 0;
}

bool tunnel_queue_data(uint16_t client_id, bool bulk, uint8_t *buffer, size_t length)
{
    return queue_for(client_id, bulk, buffer, length, true);
}

bool tunnel_queue_data_from(uint16_t client_id, bool bulk, uint8_t *buffer, const uint8_t *payload, size_t length)
{
    tx_queue *q = tunnel_part().transmit_queue;
    uint8_t key[4];
    // Capacity is checked before the key is drawn and the payload copied, so neither is spent on a
    // message the queue would refuse.
    if (!q || q->waiting >= tx_queue_capacity || !next_masking_key(tunnel_part().tunnel_conn.wsi, key))
        return false;
    uint8_t head[message_header_len] = {DATA};
    put_client_id(head, client_id);
    uint8_t *message = buffer + LWS_PRE;
    mask_copy(message, head, message_header_len, key);
    /* the payload follows the 3-byte head: the key's phase moves on by 3 */
    const uint8_t payload_key[4] = {key[3], key[0], key[1], key[2]};
    mask_copy(message + message_header_len, payload, length, payload_key);
    // The entry records the key because its bytes are already masked.
    return queue_for(client_id, bulk, buffer, message_header_len + length, true, key);
}

bool tunnel_queue_close(uint16_t client_id, bool bulk, uint8_t *buffer, size_t length)
{
    return queue_for(client_id, bulk, buffer, length, false);
}

void tunnel_queue_drop_client(uint16_t client_id)
{
    tx_queue *q = tunnel_part().transmit_queue;
    // The connections are told only when the client had queued messages that were dropped.
    if (!q || !tx_queue_drop_client(*q, client_id))
        return;
    tunnel_part().client_handlers->queue_went_down();
}

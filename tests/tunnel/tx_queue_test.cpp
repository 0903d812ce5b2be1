/*
 * The tunnel's transmit queue: the order of the drain (realtime first, turns
 * between the clients of a lane, each client's own order), its bound, its
 * totals against one plain queue holding the same messages, and the
 * tunnel's interface used by the forwarded connections (queueing, the
 * proxy's CLOSE dropping what waits), and how much unsent data the socket
 * may hold at a measured send rate; the slicing of large bulk DATA messages
 * on a slow link, checked on the bytes of the frames as the drain frames and
 * masks them.
 */
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "forwarding/forwarding.h"
#include "forwarding/proxy_client.h"
#include "forwarding_test_support.h"
#include "library_stand_in.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_internal.h"
#include "tunnel/tx_queue.h"
#include "wire/tunnel_messages.h"

namespace {

/* A message buffer as the producers make it, whose payload names its client
 * and its number within that client ("A1"). */
uint8_t *tagged_buffer(const std::string &tag)
{
    auto *buffer = static_cast<uint8_t *>(malloc(LWS_PRE + tag.size()));
    memcpy(buffer + LWS_PRE, tag.data(), tag.size());
    return buffer;
}

std::string tag_of(const tx_entry &entry)
{
    return std::string(reinterpret_cast<const char *>(entry.buffer + LWS_PRE), static_cast<size_t>(entry.length));
}

/* Clients R and S are realtime, every other letter bulk; the client id is
 * the letter. */
tx_lane lane_of(char client)
{
    return client == 'R' || client == 'S' ? lane_realtime : lane_bulk;
}

struct order_case {
    const char *name;
    /* "A1" queues message 1 of client A; "-A1" sends the next message and
     * expects it to be A1; "xA" is the proxy closing client A. */
    const char *script;
};

void PrintTo(const order_case &c, std::ostream *os)
{
    *os << c.name;
}

class TxQueueOrder : public ::testing::TestWithParam<order_case> {
  protected:
    void SetUp() override { queue = tx_queue_create(); }
    void TearDown() override { tx_queue_destroy(queue); }
    tx_queue *queue = nullptr;
};

TEST_P(TxQueueOrder, DrainsInLaneAndTurnOrder)
{
    std::istringstream steps(GetParam().script);
    std::string step;
    while (steps >> step) {
        SCOPED_TRACE(step);
        if (step[0] == '-') {
            const tx_entry *front = tx_queue_front(*queue);
            ASSERT_NE(front, nullptr);
            EXPECT_EQ(tag_of(*front), step.substr(1));
            tx_queue_pop(*queue);
        } else if (step[0] == 'x') {
            tx_queue_drop_client(*queue, static_cast<uint16_t>(step[1]));
        } else {
            ASSERT_TRUE(tx_queue_push(*queue, static_cast<uint16_t>(step[0]), lane_of(step[0]), tagged_buffer(step),
                                      step.size(), step[1] != 'c'));
        }
    }
    EXPECT_EQ(tx_queue_front(*queue), nullptr) << "the script sends everything it queues";
    EXPECT_EQ(queue->waiting, 0u);
    EXPECT_EQ(queue->data_bytes, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, TxQueueOrder,
    ::testing::Values(order_case{"RealtimeBeforeWaitingBulk", "A1 A2 A3 R1 -R1 -A1 -A2 -A3"},
                      order_case{"RealtimeArrivingMidDrainGoesNext", "A1 A2 A3 -A1 R1 -R1 -A2 -A3"},
                      order_case{"BulkClientsTakeTurnsByMessage", "A1 A2 A3 B1 B2 -A1 -B1 -A2 -B2 -A3"},
                      order_case{"RealtimeClientsTakeTurnsToo", "R1 R2 S1 A1 -R1 -S1 -R2 -A1"},
                      order_case{"ANewClientWaitsOneTurnNotTheBacklog", "A1 A2 A3 A4 -A1 B1 -A2 -B1 -A3 -A4"},
                      order_case{"TheClientServedGoesToTheEndOfTheTurn", "A1 A2 B1 -A1 C1 -B1 -A2 -C1"},
                      order_case{"AClientThatEmptiedJoinsAgainAtTheEnd", "A1 B1 B2 -A1 A2 -B1 -A2 -B2"},
                      order_case{"DataThenCloseOfOneClientStayInOrder", "A1 A2 Ac B1 -A1 -B1 -A2 -Ac"},
                      order_case{"ProxyCloseDropsOnlyThatClient", "A1 A2 B1 B2 C1 xB -A1 -C1 -A2"},
                      order_case{"ProxyCloseDropsAWaitingCloseToo", "A1 Ac B1 xA -B1"},
                      order_case{"AReusedIdStartsAfresh", "A1 A2 B1 xA A3 -B1 -A3"},
                      order_case{"DropOfAClientWithNothingWaiting", "A1 xB -A1"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

class TxQueueTest : public ::testing::Test {
  protected:
    void SetUp() override { queue = tx_queue_create(); }
    void TearDown() override { tx_queue_destroy(queue); }
    tx_queue *queue = nullptr;
};

TEST_F(TxQueueTest, HoldsAsManyMessagesAsTheRingItReplaces)
{
    for (uint32_t i = 0; i < tx_queue_capacity; i++)
        ASSERT_TRUE(tx_queue_push(*queue, static_cast<uint16_t>(i % 300), i % 2 ? lane_bulk : lane_realtime,
                                  tagged_buffer("x"), 4, true));
    EXPECT_EQ(queue->waiting, 8191u);
    EXPECT_EQ(queue->data_bytes, 4u * 8191u);

    uint8_t *refused = tagged_buffer("y");
    EXPECT_FALSE(tx_queue_push(*queue, 7, lane_realtime, refused, 4, true));
    free(refused);
    EXPECT_EQ(queue->waiting, 8191u) << "a refused message changes nothing";
    EXPECT_EQ(queue->data_bytes, 4u * 8191u);

    tx_queue_pop(*queue);
    EXPECT_TRUE(tx_queue_push(*queue, 9000, lane_bulk, tagged_buffer("z"), 4, true));
    EXPECT_EQ(queue->waiting, 8191u);
}

/* A random sequence of queueing, sending and dropping, checked after every
 * step against a plain model: one list per client and the totals of one
 * queue. What comes out first is always realtime while realtime waits, and
 * always the oldest message of its client. */
TEST_F(TxQueueTest, TotalsAndEachClientsOrderHoldOverARandomSequence)
{
    std::mt19937 random(20261217);
    std::map<uint16_t, std::deque<std::string>> model;
    std::map<std::string, size_t> length_of;
    uint32_t waiting = 0;
    uint64_t data_bytes = 0;
    uint32_t sequence = 0;
    auto realtime_waits = [&] {
        for (const auto &client : model)
            if (!client.second.empty() && client.first < 3)
                return true;
        return false;
    };

    for (int step = 0; step < 20000; step++) {
        const uint32_t action = random() % 10;
        const auto client = static_cast<uint16_t>(random() % 8); /* 0..2 realtime, 3..7 bulk */
        if (action < 6) {
            const bool is_data = random() % 5 != 0;
            std::string tag = std::to_string(client) + ":" + std::to_string(sequence++) + (is_data ? "d" : "c");
            const size_t length = is_data ? tag.size() + random() % 2000 : tag.size();
            auto *buffer = static_cast<uint8_t *>(calloc(1, LWS_PRE + length + 1)); /* the tag ends in a NUL */
            memcpy(buffer + LWS_PRE, tag.data(), tag.size());
            const bool queued =
                tx_queue_push(*queue, client, client < 3 ? lane_realtime : lane_bulk, buffer, length, is_data);
            ASSERT_TRUE(queued) << "the sequence stays below the bound";
            model[client].push_back(tag);
            length_of[tag] = length;
            waiting++;
            data_bytes += is_data ? length : 0;
        } else if (action < 9) {
            const tx_entry *front = tx_queue_front(*queue);
            ASSERT_EQ(front == nullptr, waiting == 0);
            if (!front)
                continue;
            const std::string tag(reinterpret_cast<const char *>(front->buffer + LWS_PRE));
            const auto owner = static_cast<uint16_t>(std::stoi(tag));
            ASSERT_EQ(model[owner].front(), tag) << "a client's messages leave in their order";
            ASSERT_TRUE(owner < 3 || !realtime_waits()) << "bulk went while realtime waited";
            model[owner].pop_front();
            waiting--;
            data_bytes -= tag.back() == 'd' ? length_of[tag] : 0;
            tx_queue_pop(*queue);
        } else {
            const uint32_t dropped = tx_queue_drop_client(*queue, client);
            ASSERT_EQ(dropped, model[client].size());
            for (const std::string &tag : model[client]) {
                waiting--;
                data_bytes -= tag.back() == 'd' ? length_of[tag] : 0;
            }
            model[client].clear();
        }
        ASSERT_EQ(queue->waiting, waiting) << "step " << step;
        ASSERT_EQ(queue->data_bytes, data_bytes) << "step " << step;
    }
}

/* The interface the forwarded connections use, on an established tunnel
 * whose handle is the stand-in. */
class TunnelQueueTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        agenttest::reset_forwarding();
        agenttest::reset_stand_in();
        agenttest::capture_logs();
        agenttest::open_stand_in_tunnel(agenttest::stand_in());
    }
    void TearDown() override
    {
        agenttest::free_listed_clients();
        agenttest::close_stand_in_tunnel();
    }

    static void queue_data(const proxy_client &client, size_t payload)
    {
        const size_t length = message_header_len + payload;
        auto *buffer = static_cast<uint8_t *>(calloc(1, LWS_PRE + length));
        buffer[LWS_PRE] = DATA;
        put_client_id(buffer + LWS_PRE, client.client_id);
        ASSERT_TRUE(tunnel_queue_data(client.client_id, client.bulk, buffer, length));
    }

    /* Type and client id of every waiting message, in the order of the drain;
     * sends them all. */
    static std::vector<std::string> drain()
    {
        std::vector<std::string> out;
        tx_queue &queue = agenttest::tunnel_queue();
        while (const tx_entry *e = tx_queue_front(queue)) {
            const uint8_t *m = e->buffer + LWS_PRE;
            out.push_back(std::string(1, static_cast<char>(m[0])) + std::to_string(m[1] | m[2] << 8));
            tx_queue_pop(queue);
        }
        return out;
    }
};

TEST_F(TunnelQueueTest, BytesCountTheDataWaitingExactly)
{
    proxy_client *client = agenttest::list_client(5, true);
    queue_data(*client, 1000);
    queue_data(*client, 20);
    EXPECT_EQ(tunnel_queue_bytes(), 1026u);
    EXPECT_EQ(tx_ring_fill(), 3u);
    EXPECT_EQ(tunnel_queue_free(), 8189u);
    EXPECT_EQ(agenttest::stand_in_calls().writable_requests, 2u);

    destroy_proxy_client(client); /* closed from the local side: its CLOSE follows its DATA */
    EXPECT_EQ(tx_ring_fill(), 4u);
    EXPECT_EQ(tunnel_queue_bytes(), 1026u) << "a CLOSE carries no DATA bytes";
    EXPECT_EQ(drain(), (std::vector<std::string>{"D5", "D5", "C5"}));
    EXPECT_EQ(agenttest::tunnel_queue().data_bytes, 0u);
}

TEST_F(TunnelQueueTest, ProxyCloseDropsWhatWaitsForThatClientOnly)
{
    proxy_client *bulk = agenttest::list_client(7, true);
    proxy_client *other = agenttest::list_client(8, true);
    proxy_client *realtime = agenttest::list_client(9, false);
    for (int i = 0; i < 3; i++)
        queue_data(*bulk, 100);
    queue_data(*other, 10);
    queue_data(*realtime, 1);

    close_proxy_client(7); /* the record has no connection: it is torn down at once */

    EXPECT_EQ(tunnel_queue_bytes(), 13u + 4u);
    EXPECT_EQ(tx_ring_fill(), 3u);
    EXPECT_EQ(drain(), (std::vector<std::string>{"D9", "D8"})) << "no DATA and no CLOSE for 7";
    (void)other;
}

TEST_F(TunnelQueueTest, ProxyCloseOfALocallyClosedIdDropsItsDataAndClose)
{
    proxy_client *client = agenttest::list_client(3, false);
    queue_data(*client, 50);
    destroy_proxy_client(client);
    ASSERT_EQ(tx_ring_fill(), 3u);

    close_proxy_client(3); /* crossed: the proxy closed the id too, and may reuse it */
    EXPECT_EQ(tx_ring_fill(), 1u);
    EXPECT_EQ(tunnel_queue_bytes(), 0u);
    EXPECT_TRUE(drain().empty());
}

TEST_F(TunnelQueueTest, DroppingResumesTheReadsThatTheLowerBytesAllow)
{
    proxy_client *paused = agenttest::list_client(1, true, agenttest::stand_in(1));
    proxy_client *closing = agenttest::list_client(2, true);
    set_rx_paused(paused, 1);
    auto *buffer = static_cast<uint8_t *>(calloc(1, LWS_PRE + message_header_len));
    buffer[LWS_PRE] = DATA;
    put_client_id(buffer + LWS_PRE, 2);
    const size_t above_resume_bytes = 8388609; /* a length as counted; the drain here reads only the head */
    ASSERT_TRUE(tunnel_queue_data(closing->client_id, closing->bulk, buffer, above_resume_bytes));
    resume_local_reads();
    ASSERT_EQ(paused->rx_paused, 1);

    close_proxy_client(2);
    EXPECT_EQ(paused->rx_paused, 0);
    const std::vector<agenttest::rx_flow_switch> &switches = agenttest::stand_in_calls().rx_flow_switches;
    int switched_on = 0;
    for (const agenttest::rx_flow_switch &s : switches) {
        switched_on += s.enable;
        if (s.enable) {
            EXPECT_EQ(s.wsi, paused->wsi);
        }
    }
    EXPECT_EQ(switched_on, 1);
    EXPECT_EQ(agenttest::traffic().unblocked_bulk, 1u);
}

/* What the drain does, without a socket: frames and masks the bytes it would
 * send of the front message in place and appends the frame to the wire. */
void drain_one(tx_queue &queue, size_t slice_payload, std::vector<uint8_t> &wire)
{
    const tx_entry *front = tx_queue_front(queue);
    size_t length = tx_queue_front_send_length(queue, slice_payload);
    uint8_t *message = tx_message(*front);
    const uint8_t key[4] = {0x5a, 0xc3, 0x01, 0xfe};
    size_t head = frame_masked_binary(message, length, key);
    wire.insert(wire.end(), message - head, message + length);
    tx_queue_sent_front(queue, length);
}

struct wire_message {
    uint8_t type;
    uint16_t client_id;
    std::string payload;
};

/* The binary frames on the wire, unmasked; a frame that is not one whole
 * masked binary message fails the test. */
std::vector<wire_message> messages_on(const std::vector<uint8_t> &wire)
{
    std::vector<wire_message> out;
    size_t at = 0;
    while (at < wire.size()) {
        EXPECT_EQ(wire[at], 0x82) << "FIN and binary, no fragments";
        size_t length = wire[at + 1] & 0x7f;
        size_t n = 2;
        if (length == 126) {
            length = static_cast<size_t>(wire[at + 2]) << 8 | wire[at + 3];
            n = 4;
        } else if (length == 127) {
            length = 0;
            for (int i = 0; i < 8; i++)
                length = length << 8 | wire[at + 2 + static_cast<size_t>(i)];
            n = 10;
        }
        const uint8_t *key = &wire[at + n];
        std::string bytes;
        for (size_t i = 0; i < length; i++)
            bytes.push_back(static_cast<char>(wire[at + n + 4 + i] ^ key[i & 3]));
        out.push_back({static_cast<uint8_t>(bytes[0]), get_client_id(reinterpret_cast<const uint8_t *>(bytes.data())),
                       bytes.substr(message_header_len)});
        at += n + 4 + length;
    }
    EXPECT_EQ(at, wire.size());
    return out;
}

/* A DATA message of client_id whose payload is `payload`. */
uint8_t *data_buffer(uint16_t client_id, const std::string &payload)
{
    auto *buffer = static_cast<uint8_t *>(malloc(LWS_PRE + message_header_len + payload.size()));
    buffer[LWS_PRE] = DATA;
    put_client_id(buffer + LWS_PRE, client_id);
    memcpy(buffer + LWS_PRE + message_header_len, payload.data(), payload.size());
    return buffer;
}

std::string random_payload(size_t length)
{
    std::mt19937 random(static_cast<uint32_t>(length));
    std::string payload(length, '\0');
    for (char &c : payload)
        c = static_cast<char>(random());
    return payload;
}

struct slice_case {
    const char *name;
    uint64_t bytes_per_second;
    size_t payload;
    size_t slice;    /* slice_payload_for_rate */
    size_t messages; /* DATA messages the payload goes out in */
};

void PrintTo(const slice_case &c, std::ostream *os)
{
    *os << c.name << " (" << c.bytes_per_second << " B/s, " << c.payload << " bytes)";
}

class BulkSlices : public ::testing::TestWithParam<slice_case> {
  protected:
    void SetUp() override { queue = tx_queue_create(); }
    void TearDown() override { tx_queue_destroy(queue); }
    tx_queue *queue = nullptr;
};

TEST_P(BulkSlices, ReassembleToThePayloadWithExactCounts)
{
    const slice_case &c = GetParam();
    size_t slice = slice_payload_for_rate(c.bytes_per_second);
    ASSERT_EQ(slice, c.slice);
    const std::string payload = random_payload(c.payload);
    const std::string next = "the client's next read";
    ASSERT_TRUE(tx_queue_push(*queue, 0x4142, lane_bulk, data_buffer(0x4142, payload),
                              message_header_len + payload.size(), true));
    ASSERT_TRUE(
        tx_queue_push(*queue, 0x4142, lane_bulk, data_buffer(0x4142, next), message_header_len + next.size(), true));
    std::vector<uint8_t> wire;
    size_t payload_sent = 0;
    for (size_t sent = 1; sent < c.messages; sent++) {
        drain_one(*queue, slice, wire);
        payload_sent += slice;
        SCOPED_TRACE(sent);
        EXPECT_EQ(queue->waiting, 2u) << "the rest is still one waiting message";
        EXPECT_EQ(queue->data_bytes, 2 * message_header_len + payload.size() - payload_sent + next.size());
        EXPECT_EQ(tx_queue_front(*queue)->length,
                  static_cast<int32_t>(message_header_len + payload.size() - payload_sent));
    }
    drain_one(*queue, slice, wire);
    EXPECT_EQ(queue->waiting, 1u);
    EXPECT_EQ(queue->data_bytes, message_header_len + next.size());
    drain_one(*queue, slice, wire);
    EXPECT_EQ(tx_queue_front(*queue), nullptr);
    EXPECT_EQ(queue->data_bytes, 0u);

    std::vector<wire_message> messages = messages_on(wire);
    ASSERT_EQ(messages.size(), c.messages + 1);
    std::string stream;
    for (const wire_message &m : messages) {
        EXPECT_EQ(m.type, DATA);
        EXPECT_EQ(m.client_id, 0x4142);
        stream += m.payload;
    }
    EXPECT_EQ(stream, payload + next);
    EXPECT_EQ(messages.back().payload, next) << "the client's next message stays a message of its own";
}

INSTANTIATE_TEST_SUITE_P(RatesAndLengths, BulkSlices,
                         ::testing::Values(slice_case{"NothingMeasured", 0, 131072, 8192, 16},
                                           slice_case{"Loopback", 800u << 20, 131072, 4194304, 1},
                                           slice_case{"SliceOfAWholeRead", 26214400, 131072, 131072, 1},
                                           slice_case{"JustBelowAWholeRead", 26214399, 131072, 131071, 2},
                                           slice_case{"HundredMbit", 12500000, 131072, 62500, 3},
                                           slice_case{"TwentyMbit", 2500000, 131072, 12500, 11},
                                           slice_case{"FiveMbit", 625000, 131072, 8192, 16},
                                           slice_case{"JustAboveTheSmallestSlice", 1638600, 131072, 8193, 16},
                                           slice_case{"PayloadOfExactlyOneSlice", 12500000, 62500, 62500, 1},
                                           slice_case{"OneByteMoreThanASlice", 12500000, 62501, 62500, 2},
                                           slice_case{"SmallRead", 625000, 100, 8192, 1}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

/* Gathering is a matter of the link's rate alone, not of how little the
 * kernel queue holds: a gigabit LAN gathers as a loopback does. */
TEST(GatheredFlush, BytesFollowTheRateWithinTheirBounds)
{
    const struct {
        const char *name;
        uint64_t bytes_per_second;
        size_t bytes;
    } cases[] = {
        {"NothingMeasured", 0, 0},
        {"HundredMbit", 12500000, 0},
        {"JustBelowGathering", 65535999, 0},
        {"FirstGathered", 65536000, 16384},
        {"GigabitLan", 125000000, 31250},
        {"Loopback450MiB", 450u << 20, 117964},
        {"AtTheLargest", 524288000, 131072},
        {"FasterStill", 800u << 20, 131072},
        {"NoOverflowAtTheTop", std::numeric_limits<uint64_t>::max(), 131072},
    };
    for (const auto &c : cases)
        EXPECT_EQ(gathered_flush_bytes(c.bytes_per_second), c.bytes) << c.name;
}

TEST_F(TxQueueTest, SlicesTakeTurnsAndOnlyBulkDataIsSliced)
{
    const size_t slice = slice_payload_for_rate(625000);
    const std::string bulk = random_payload(2 * slice + 5000);
    const std::string realtime = random_payload(slice + 7500);
    const std::string other = "B's read";
    ASSERT_TRUE(tx_queue_push(*queue, 'A', lane_bulk, data_buffer('A', bulk), message_header_len + bulk.size(), true));
    ASSERT_TRUE(
        tx_queue_push(*queue, 'B', lane_bulk, data_buffer('B', other), message_header_len + other.size(), true));
    auto *close = static_cast<uint8_t *>(malloc(LWS_PRE + message_header_len));
    put_close_message(close + LWS_PRE, 'B');
    ASSERT_TRUE(tx_queue_push(*queue, 'B', lane_bulk, close, message_header_len, false));
    std::vector<uint8_t> wire;
    drain_one(*queue, slice, wire);
    ASSERT_TRUE(tx_queue_push(*queue, 'R', lane_realtime, data_buffer('R', realtime),
                              message_header_len + realtime.size(), true));
    while (tx_queue_front(*queue))
        drain_one(*queue, slice, wire);
    EXPECT_EQ(queue->waiting, 0u);
    EXPECT_EQ(queue->data_bytes, 0u);

    std::vector<wire_message> messages = messages_on(wire);
    std::string order;
    for (const wire_message &m : messages)
        order += std::string(1, static_cast<char>(m.client_id)) + (m.type == DATA ? "d" : "c") + " ";
    EXPECT_EQ(order, "Ad Rd Bd Ad Bc Ad ") << "realtime first, whole; the slices take turns with B";
    EXPECT_EQ(messages[1].payload, realtime);
    EXPECT_EQ(messages[0].payload + messages[3].payload + messages[5].payload, bulk);
}

/* Pages of [begin, begin + length) that are resident. */
size_t resident_pages(const void *begin, size_t length)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    auto start = reinterpret_cast<uintptr_t>(begin) & ~(page - 1);
    auto end = reinterpret_cast<uintptr_t>(begin) + length;
    std::vector<unsigned char> pages((end - start + page - 1) / page);
    if (mincore(reinterpret_cast<void *>(start), end - start, pages.data()) != 0)
        return SIZE_MAX;
    size_t resident = 0;
    for (unsigned char p : pages)
        resident += p & 1;
    return resident;
}

/* The pools cost no resident memory until messages use them, even where the
 * heap has freed, resident memory of the queue's size to hand out (the
 * agent's allocator settings keep such memory instead of trimming it). */
TEST(TxQueueMemory, PoolsStayUntouchedUntilUsed)
{
    mallopt(M_MMAP_THRESHOLD, 512 * 1024);
    mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
    std::vector<void *> used;
    for (int i = 0; i < 8; i++) {
        used.push_back(malloc(96 * 1024));
        memset(used.back(), 0x5a, 96 * 1024);
    }
    for (void *block : used)
        free(block);

    tx_queue *queue = tx_queue_create();
    ASSERT_NE(queue, nullptr);
    EXPECT_LE(resident_pages(queue, sizeof(tx_queue)), 1u) << "the page of the lanes and free lists only";

    ASSERT_TRUE(tx_queue_push(*queue, 'A', lane_bulk, tagged_buffer("A1"), 2, false));
    EXPECT_LE(resident_pages(queue, sizeof(tx_queue)), 4u) << "besides it, those of one entry, flow and client";
    tx_queue_destroy(queue);
}

/* DATA masked while it is copied in, sent by the tunnel's own drain: whole,
 * or at a slow link's rate in slices, every frame with a key of its own; the
 * frames unmask to the client's bytes in order, whatever the payload's
 * length against the 4-byte key. */
struct masked_drain_case {
    const char *name;
    uint64_t rate; /* the link's measured drain rate, bytes per second */
    size_t payload;
    size_t frames; /* of the first message */
};

void PrintTo(const masked_drain_case &c, std::ostream *os)
{
    *os << c.name;
}

class MaskedDrain : public TunnelQueueTest, public ::testing::WithParamInterface<masked_drain_case> {
  protected:
    static void queue_copy(const proxy_client &client, const std::string &payload)
    {
        auto *buffer = static_cast<uint8_t *>(malloc(LWS_PRE + message_header_len + payload.size()));
        ASSERT_TRUE(tunnel_queue_data_from(client.client_id, client.bulk, buffer,
                                           reinterpret_cast<const uint8_t *>(payload.data()), payload.size()));
    }
};

/* Realtime messages in flight bring the kernel queue back to its least
 * time of sending (the bulk may have grown it); bulk messages alone leave
 * the time to the rule. */
TEST_F(MaskedDrain, RealtimeTrafficHoldsTheKernelQueueAtItsLeast)
{
    const struct {
        bool bulk;
        int64_t queue_us;
    } cases[] = {{true, largest_kernel_queue_us}, {false, kernel_queue_us}};
    for (const auto &c : cases) {
        tunnel_part().realtime_waiting_at_us = 0;
        kernel_queue_rule &rule = tunnel_part().kernel_queue.rule;
        rule.rate = 400000000;
        rule.queue_us = largest_kernel_queue_us;
        rule.bytes = kernel_queue_for_rate(rule.rate, rule.queue_us);
        proxy_client *client = agenttest::list_client(c.bulk ? 0x0301 : 0x0302, c.bulk);
        queue_copy(*client, "a message");
        ASSERT_EQ(websocket_callback(agenttest::stand_in(), LWS_CALLBACK_CLIENT_WRITEABLE, nullptr, nullptr, 0), 0);
        EXPECT_EQ(tunnel_part().realtime_waiting_at_us != 0, !c.bulk) << "bulk " << c.bulk;
        EXPECT_EQ(rule.queue_us, c.queue_us) << "bulk " << c.bulk;
        EXPECT_EQ(rule.bytes, kernel_queue_for_rate(rule.rate, c.queue_us)) << "bulk " << c.bulk;
    }
}

TEST_P(MaskedDrain, FramesUnmaskToTheClientsBytesWithAKeyPerFrame)
{
    const masked_drain_case &c = GetParam();
    proxy_client *client = agenttest::list_client(0x0203, true);
    const std::string first = random_payload(c.payload), second = "and the next read";
    queue_copy(*client, first);
    queue_copy(*client, second);
    tunnel_part().kernel_queue.rule.rate = c.rate;
    for (int pass = 0; pass < 1000 && tx_queue_front(agenttest::tunnel_queue()); pass++)
        ASSERT_EQ(websocket_callback(agenttest::stand_in(), LWS_CALLBACK_CLIENT_WRITEABLE, nullptr, nullptr, 0), 0);
    ASSERT_EQ(tx_queue_front(agenttest::tunnel_queue()), nullptr);
    EXPECT_EQ(agenttest::tunnel_queue().data_bytes, 0u);

    std::vector<uint8_t> wire;
    std::vector<std::vector<uint8_t>> keys;
    for (const std::vector<uint8_t> &frame : agenttest::stand_in_calls().writes) {
        wire.insert(wire.end(), frame.begin(), frame.end());
        size_t key_at = (frame[1] & 0x7f) == 127 ? 10 : (frame[1] & 0x7f) == 126 ? 4 : 2;
        keys.emplace_back(frame.begin() + static_cast<long>(key_at), frame.begin() + static_cast<long>(key_at) + 4);
    }
    std::vector<wire_message> messages = messages_on(wire);
    ASSERT_EQ(messages.size(), c.frames + 1);
    std::string stream;
    for (const wire_message &m : messages) {
        EXPECT_EQ(m.type, DATA);
        EXPECT_EQ(m.client_id, 0x0203);
        stream += m.payload;
    }
    EXPECT_EQ(stream, first + second);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end()) << "a fresh key for every frame";
}

INSTANTIATE_TEST_SUITE_P(RatesAndLengths, MaskedDrain,
                         ::testing::Values(masked_drain_case{"OneByteWhole", 800u << 20, 1, 1},
                                           masked_drain_case{"WholeRead", 800u << 20, 131072, 1},
                                           masked_drain_case{"OddLengthWhole", 800u << 20, 131075, 1},
                                           masked_drain_case{"SlicesAtFiveMbit", 625000, 131072, 16},
                                           masked_drain_case{"OddSlicesAtFiveMbit", 625000, 131075, 17},
                                           masked_drain_case{"OddRestAtHundredMbit", 12500000, 125001, 3},
                                           masked_drain_case{"SlicesOfAnOddLength", 1638600, 131075, 16},
                                           masked_drain_case{"SlicesOfAnOddLengthEvenPayload", 1638600, 131072, 16},
                                           masked_drain_case{"NothingMeasured", 0, 8193, 2}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

} // namespace

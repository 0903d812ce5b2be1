/*
 * Reception on the tunnel without a network: chunks with their frame flags
 * go through tunnel_receive on the stand-in handle, which records the
 * replies written on it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "forwarding/forwarding.h"
#include "forwarding/proxy_client.h"
#include "forwarding_test_support.h"
#include "library_stand_in.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_internal.h"
#include "wire/tunnel_messages.h"

namespace {

using bytes = std::vector<uint8_t>;

struct chunk {
    bool first;
    bool final;
    bytes payload;
    bool text = false;
    size_t remaining = 0;
};

bytes probe_head(uint8_t type)
{
    bytes head(probe_head_len, 0);
    head[0] = type;
    for (size_t i = 1; i <= probe_id_len; i++)
        head[i] = static_cast<uint8_t>(0xA0 + i);
    return head;
}

bytes operator+(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class TunnelReceiveTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        agenttest::reset_forwarding();
        agenttest::reset_stand_in();
        agenttest::capture_logs();
    }
    void TearDown() override
    {
        agenttest::free_listed_clients_and_rings();
        free(tunnel_part().reassembly);
        tunnel_part().reassembly = nullptr;
    }

    /* Each chunk from a heap copy of its own size; the last result. */
    int receive(const std::vector<chunk> &chunks)
    {
        int result = 0;
        for (const chunk &c : chunks) {
            agenttest::frame_flags frame;
            frame.first = c.first;
            frame.final = c.final;
            frame.binary = !c.text;
            frame.remaining = c.remaining;
            agenttest::set_frame(frame);
            bytes copy = c.payload;
            result = tunnel_receive(agenttest::stand_in(), copy.data(), copy.size());
        }
        return result;
    }

    /* A listed client with a ring, whose connection is the stand-in. */
    proxy_client *client_with_ring(uint16_t id)
    {
        proxy_client *client = agenttest::list_client(id, true, agenttest::stand_in());
        agenttest::give_ring(client);
        return client;
    }

    std::vector<bytes> queued(proxy_client *client) { return agenttest::ring_payloads(client); }
};

TEST_F(TunnelReceiveTest, ChunkSequencesAreAnsweredOnce)
{
    const bytes bw = probe_head(BW_PROBE);
    bytes upload = probe_head(UPLOAD_PROBE) + bytes{0x00, 0x00, 0x00, 0x05};
    struct {
        const char *name;
        std::vector<chunk> chunks;
        std::vector<size_t> reply_sizes;
        uint8_t reply_type;
    } cases[] = {
        {"TextMessage", {{true, true, bytes{'{', '}'}, true}}, {}, 0},
        {"EmptyBinary", {{true, true, {}}}, {}, 0},
        {"ProbeInOneChunk", {{true, true, bw}}, {probe_head_len}, BW_PROBE_ACK},
        {"ProbeInThreeChunks",
         {{true, false, bw + bytes(131047, 0), 0, 200},
          {false, false, bytes(100000), 0, 100},
          {false, true, bytes(68953)}},
         {probe_head_len},
         BW_PROBE_ACK},
        {"ProbeChunkOf24Bytes", {{true, false, bytes(bw.begin(), bw.end() - 1)}, {false, true, bytes(10)}}, {}, 0},
        {"DataWhoseSecondChunkLooksLikeAProbe", {{true, false, bytes{DATA, 1, 0}}, {false, true, bw}}, {}, 0},
        {"UploadProbe", {{true, true, upload}}, {probe_head_len + 5}, UPLOAD_PROBE_REPLY},
        {"UploadProbeOf28Bytes", {{true, true, bytes(upload.begin(), upload.end() - 1)}}, {}, 0},
        {"ContinuationWithoutFirst", {{false, false, bytes{CLOSE, 1}}, {false, true, bytes{0}}}, {}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        EXPECT_EQ(receive(c.chunks), 0);
        const auto &writes = agenttest::stand_in_calls().writes;
        ASSERT_EQ(writes.size(), c.reply_sizes.size());
        for (size_t i = 0; i < writes.size(); i++) {
            EXPECT_EQ(writes[i].size(), c.reply_sizes[i]);
            EXPECT_EQ(writes[i][0], c.reply_type);
            EXPECT_EQ(bytes(writes[i].begin() + 1, writes[i].begin() + 1 + probe_id_len),
                      bytes(bw.begin() + 1, bw.begin() + 1 + probe_id_len));
        }
        size_t total = 0;
        for (const chunk &k : c.chunks)
            total += k.payload.size();
        EXPECT_EQ(agenttest::traffic().bytes_down, total);
        EXPECT_EQ(agenttest::traffic().msgs_down, c.chunks.size());
        EXPECT_EQ(tunnel_part().reassembly, nullptr);
        EXPECT_EQ(tunnel_part().reassembly_len, 0u);
        EXPECT_EQ(tunnel_part().probe_active, 0);
        EXPECT_EQ(agenttest::log_text(), "");
    }
}

TEST_F(TunnelReceiveTest, DataInChunksIsDeliveredWholeOnce)
{
    proxy_client *client = client_with_ring(0x1234);
    EXPECT_EQ(receive({{true, false, bytes{DATA, 0x34, 0x12, 'a'}},
                       {false, false, bytes{'b', 'c'}},
                       {false, true, bytes{'d'}},
                       {true, true, bytes{DATA, 0x34, 0x12, 'e'}}}),
              0);
    EXPECT_EQ(queued(client), (std::vector<bytes>{{'a', 'b', 'c', 'd'}, {'e'}}));
    EXPECT_EQ(agenttest::messages_for_clients(), 2u);
    EXPECT_EQ(tunnel_part().reassembly, nullptr);
}

/* A message longer than 16 MiB closes the tunnel with status 1009 and a line
 * instead of holding the device's memory; so does one whose length would
 * wrap a 32-bit count. The held count is set as if that much had arrived;
 * the refusal touches no byte of the held buffer. */
TEST_F(TunnelReceiveTest, MessageLongerThanSixteenMebibytesIsRefused)
{
    struct {
        const char *name;
        uint32_t held;
        size_t chunk;
    } cases[] = {
        {"OneByteOverTheLimit", 16777216u - 10u, 11},
        {"FirstChunkOverTheLimit", 0, 16777217},
        {"BeyondTheSignedLimit", INT32_MAX - 10u, 11},
        {"WouldWrapTheHeldCount", UINT32_MAX - 5u, 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        proxy_client *client = client_with_ring(1);
        bool first = c.held == 0;
        if (!first) {
            tunnel_part().reassembly = static_cast<uint8_t *>(malloc(16));
            tunnel_part().reassembly_len = c.held;
        }
        EXPECT_EQ(receive({{first, !first, bytes(c.chunk, 'x')}}), -1);
        EXPECT_EQ(tunnel_part().reassembly, nullptr);
        EXPECT_EQ(tunnel_part().reassembly_len, 0u);
        EXPECT_TRUE(queued(client).empty());
        EXPECT_EQ(agenttest::stand_in_calls().close_status, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE);
        EXPECT_EQ(agenttest::log_count("websocket_callback: message longer than 16777216 bytes refused, closing the "
                                       "tunnel\n"),
                  1u)
            << agenttest::log_text();
        TearDown();
    }
}

TEST_F(TunnelReceiveTest, DataOfExactlySixteenMebibytesIsDelivered)
{
    proxy_client *client = client_with_ring(1);
    bytes head{DATA, 1, 0};
    const size_t payload = 16777216 - head.size();
    EXPECT_EQ(receive({{true, false, head + bytes(131072 - head.size(), 'a')},
                       {false, true, bytes(payload - (131072 - head.size()), 'b')}}),
              0);
    std::vector<bytes> delivered = queued(client);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].size(), payload);
    EXPECT_EQ(agenttest::stand_in_calls().close_status, 0);
    EXPECT_EQ(agenttest::bytes_for_clients(), payload);
}

/* Splits of one message into pieces: every cut of two pieces, every pair
 * of cuts of three, and one piece per byte. */
std::vector<std::vector<bytes>> splits_of(const bytes &message)
{
    std::vector<std::vector<bytes>> out;
    auto piece = [&](size_t from, size_t to) { return bytes(message.begin() + from, message.begin() + to); };
    for (size_t cut = 1; cut < message.size(); cut++)
        out.push_back({piece(0, cut), piece(cut, message.size())});
    for (size_t a = 1; a < message.size(); a++)
        for (size_t b = a + 1; b < message.size(); b++)
            out.push_back({piece(0, a), piece(a, b), piece(b, message.size())});
    std::vector<bytes> bytewise;
    for (size_t i = 0; i < message.size(); i++)
        bytewise.push_back(piece(i, i + 1));
    out.push_back(bytewise);
    return out;
}

std::vector<chunk> as_chunks(const std::vector<bytes> &pieces)
{
    std::vector<chunk> out;
    for (size_t i = 0; i < pieces.size(); i++)
        out.push_back({i == 0, i + 1 == pieces.size(), pieces[i]});
    return out;
}

/* DATA for three clients, split at every place (inside the header too) and
 * interleaved with whole and split messages of other kinds, reaches each
 * client byte for byte in order, counted as one message each. */
TEST_F(TunnelReceiveTest, DataSplitAnywhereReachesItsClientExactAndInOrder)
{
    const bytes to_first{DATA, 0x01, 0x00, 'a', 'b', 'c', 'd', 'e'};
    const bytes to_second{DATA, 0x02, 0x01, 'x', 'y', 'z'};
    const bytes header_only{DATA, 0x03, 0x00};
    const bytes unknown_type{'Z', 0x01, 0x00, 'q', 'q'};
    for (const std::vector<bytes> &split : splits_of(to_first)) {
        SetUp();
        proxy_client *first = client_with_ring(0x0001);
        proxy_client *second = client_with_ring(0x0102);
        proxy_client *third = client_with_ring(0x0003);
        std::vector<chunk> chunks = as_chunks(split);
        chunks.push_back({true, true, bytes{DATA, 0x03, 0x00, '1'}});
        chunks.push_back({true, true, bytes{'{', '}'}, true});
        for (const chunk &c : as_chunks({bytes(unknown_type.begin(), unknown_type.begin() + 2),
                                         bytes(unknown_type.begin() + 2, unknown_type.end())}))
            chunks.push_back(c);
        for (const chunk &c : as_chunks({bytes(header_only.begin(), header_only.begin() + 1),
                                         bytes(header_only.begin() + 1, header_only.end())}))
            chunks.push_back(c);
        for (const chunk &c :
             as_chunks(split.size() == 2 ? std::vector<bytes>{bytes(to_second.begin(), to_second.begin() + 4),
                                                              bytes(to_second.begin() + 4, to_second.end())}
                                         : std::vector<bytes>{to_second}))
            chunks.push_back(c);
        for (const chunk &c : as_chunks(split))
            chunks.push_back(c);
        EXPECT_EQ(receive(chunks), 0);

        const bytes payload(to_first.begin() + 3, to_first.end());
        EXPECT_EQ(queued(first), (std::vector<bytes>{payload, payload}));
        EXPECT_EQ(queued(second), (std::vector<bytes>{{'x', 'y', 'z'}}));
        EXPECT_EQ(queued(third), (std::vector<bytes>{{'1'}}));
        EXPECT_EQ(agenttest::messages_for_clients(), 4u);
        EXPECT_EQ(agenttest::bytes_for_clients(), 2 * payload.size() + 4);
        EXPECT_EQ(agenttest::traffic().msgs_down, chunks.size());
        EXPECT_EQ(tunnel_part().reassembly, nullptr);
        EXPECT_EQ(agenttest::gathered_payload(), nullptr);
        EXPECT_EQ(agenttest::log_text(), "");
        TearDown();
    }
}

/* The tunnel holds no copy of DATA in pieces. A payload that outgrows the
 * buffer its first piece was given keeps every byte, whatever the frame told
 * of the rest: nothing (several frames, or a
 * library that does not know), the exact rest, or less than the rest. */
TEST_F(TunnelReceiveTest, PayloadInPiecesKeepsEveryByteAsItsBufferGrows)
{
    bytes payload(70000);
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = static_cast<uint8_t>(i * 7 + i / 251);
    const bytes message = bytes{DATA, 5, 0} + payload;
    struct {
        const char *name;
        std::vector<size_t> piece_sizes;
        bool hint_rest; /* the first piece tells the rest of the message */
        size_t hint_cap;
    } cases[] = {
        {"SmallPiecesNoHint", {100, 150, 300, 600, 1200, 2400, 4800, 9600, 19200, 31653}, false, 0},
        {"FirstPieceTellsTheRest", {131, 69872}, true, SIZE_MAX},
        {"FirstPieceTellsLessThanTheRest", {131, 200, 69672}, true, 300},
        {"ByteAfterByteToTheFirstClassEdge", std::vector<size_t>(300, 1), false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        proxy_client *client = client_with_ring(5);
        std::vector<chunk> chunks;
        size_t at = 0;
        for (size_t i = 0; i < c.piece_sizes.size(); i++) {
            size_t size = i + 1 == c.piece_sizes.size() ? message.size() - at : c.piece_sizes[i];
            size_t rest = message.size() - at - size;
            chunks.push_back({i == 0, i + 1 == c.piece_sizes.size(),
                              bytes(message.begin() + at, message.begin() + at + size), false,
                              c.hint_rest && i == 0 ? std::min(rest, c.hint_cap) : 0});
            at += size;
        }
        for (const chunk &piece : chunks) {
            EXPECT_EQ(receive({piece}), 0);
            EXPECT_EQ(tunnel_part().reassembly, nullptr) << "the tunnel held a copy";
        }
        std::vector<bytes> delivered = queued(client);
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0], payload);
        EXPECT_EQ(agenttest::bytes_for_clients(), payload.size());
        TearDown();
    }
}

/* DATA in pieces is counted when its last piece arrives, as a whole DATA
 * is: the tunnel's reception blocks on the same message (by count, or by
 * bytes for larger payloads), once, and never on an earlier piece. */
TEST_F(TunnelReceiveTest, DataInPiecesBlocksReceptionOnTheSameMessageAsWholeData)
{
    struct {
        const char *name;
        size_t payload;
        size_t pieces;
        size_t blocking_message; /* 1-based */
    } cases[] = {
        {"WholeByCount", 8, 1, 7800},    {"TwoPiecesByCount", 8, 2, 7800},      {"FourPiecesByCount", 8, 4, 7800},
        {"WholeByBytes", 4096, 1, 4096}, {"ThreePiecesByBytes", 4096, 3, 4096},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        tunnel_part().tunnel_conn.wsi = agenttest::stand_in(1);
        client_with_ring(9);
        const bytes message = bytes{DATA, 9, 0} + bytes(c.payload, 'p');
        size_t blocked_at = 0;
        for (size_t n = 1; n <= c.blocking_message + 5; n++) {
            size_t at = 0;
            for (size_t i = 0; i < c.pieces; i++) {
                size_t size = i + 1 == c.pieces ? message.size() - at : message.size() / c.pieces;
                receive({{i == 0, i + 1 == c.pieces, bytes(message.begin() + at, message.begin() + at + size)}});
                at += size;
                if (agenttest::tunnel_reception_blocked() && !blocked_at) {
                    blocked_at = n;
                    EXPECT_EQ(i + 1, c.pieces) << "blocked on an inner piece";
                }
            }
            ASSERT_EQ(agenttest::messages_for_clients(), n);
            ASSERT_EQ(agenttest::bytes_for_clients(), n * c.payload);
        }
        EXPECT_EQ(blocked_at, c.blocking_message);
        EXPECT_EQ(agenttest::traffic().blocked_total, 1u);
        ASSERT_EQ(agenttest::stand_in_calls().rx_flow_switches.size(), 1u);
        EXPECT_EQ(agenttest::stand_in_calls().rx_flow_switches[0].wsi, agenttest::stand_in(1));
        EXPECT_EQ(agenttest::stand_in_calls().rx_flow_switches[0].enable, 0);
        EXPECT_EQ(agenttest::log_count("websocket rx blocked\n"), 1u);
        TearDown();
    }
}

/* A client that goes away between the pieces of its DATA loses the rest of
 * that message, which reaches no other client (not even a newer one with
 * the same id); the other clients lose nothing, and the next DATA for the
 * id goes to the client that now answers to it. */
TEST_F(TunnelReceiveTest, ClientGoneBetweenPiecesDropsTheRestOfItsMessageOnly)
{
    proxy_client *older = client_with_ring(0x0007);
    proxy_client *other = client_with_ring(0x0008);
    proxy_client *newer = client_with_ring(0x0007);
    EXPECT_EQ(receive({{true, false, bytes{DATA, 0x07, 0x00, 'a'}}, {false, false, bytes{'b'}}}), 0);
    lws_ring_destroy(older->ring);
    older->ring = nullptr;
    older->wsi = nullptr; /* its connection is gone; the stand-in is never touched */
    destroy_proxy_client(older);
    EXPECT_EQ(agenttest::gathering_client(), nullptr);
    EXPECT_EQ(receive({{false, true, bytes{'c', 'd'}},
                       {true, false, bytes{DATA, 0x08, 0x00, 'o'}},
                       {false, true, bytes{'k'}},
                       {true, false, bytes{DATA, 0x07}},
                       {false, true, bytes{0x00, 'n'}}}),
              0);
    EXPECT_EQ(queued(newer), (std::vector<bytes>{{'n'}}));
    EXPECT_EQ(queued(other), (std::vector<bytes>{{'o', 'k'}}));
    EXPECT_EQ(agenttest::messages_for_clients(), 2u);
    EXPECT_EQ(agenttest::bytes_for_clients(), 3u);
}

/* A DATA message in pieces that ends unfinished (the next message begins)
 * is dropped; one that grows past 16 MiB is refused like any message. */
TEST_F(TunnelReceiveTest, UnfinishedOrOverlongDataInPiecesReachesNoClient)
{
    proxy_client *client = client_with_ring(1);
    EXPECT_EQ(receive({{true, false, bytes{DATA, 1, 0, 'l', 'o', 's', 't'}}, {true, true, bytes{DATA, 1, 0, 'w'}}}), 0);
    EXPECT_EQ(queued(client), (std::vector<bytes>{{'w'}}));
    EXPECT_EQ(agenttest::gathered_payload(), nullptr);

    const size_t first_piece = 131072;
    EXPECT_EQ(receive({{true, false, bytes{DATA, 1, 0} + bytes(first_piece - 3, 'a'), 0, 100},
                       {false, false, bytes(16777216 - first_piece, 'b')},
                       {false, true, bytes(1, 'c')}}),
              -1);
    EXPECT_EQ(agenttest::stand_in_calls().close_status, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE);
    EXPECT_EQ(queued(client).size(), 1u);
    EXPECT_EQ(agenttest::messages_for_clients(), 1u);
    EXPECT_EQ(agenttest::gathered_payload(), nullptr);
    EXPECT_FALSE(tunnel_part().data_in_pieces);
}

} // namespace

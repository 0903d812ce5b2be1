/*
 * Reception on the tunnel without a network: chunks with their frame flags
 * go through tunnel_receive on the stand-in handle, which records the
 * replies written on it.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent_test_support.h"
#include "forwarding/forwarding.h"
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
        agenttest::reset_agent();
        agenttest::reset_stand_in();
        agenttest::capture_logs();
    }
    void TearDown() override
    {
        for (proxy_client *client = agent.forwarding.clients; client; client = client->next)
            if (client->ring)
                lws_ring_destroy(client->ring);
        agenttest::free_listed_clients();
        free(agent.tunnel.reassembly);
        agent.tunnel.reassembly = nullptr;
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
        client->ring = lws_ring_create(sizeof(ring_message), ring_elements, ring_message_destroy);
        return client;
    }

    std::vector<bytes> queued(proxy_client *client)
    {
        std::vector<bytes> out;
        uint32_t tail = client->ring_tail;
        while (auto *m = static_cast<const ring_message *>(lws_ring_get_element(client->ring, &tail))) {
            out.emplace_back(m->buffer + LWS_PRE, m->buffer + LWS_PRE + m->length);
            lws_ring_consume(client->ring, &tail, nullptr, 1);
        }
        return out;
    }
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
        EXPECT_EQ(agent.stats.bytes_down, total);
        EXPECT_EQ(agent.stats.msgs_down, c.chunks.size());
        EXPECT_EQ(agent.tunnel.reassembly, nullptr);
        EXPECT_EQ(agent.tunnel.reassembly_len, 0u);
        EXPECT_EQ(agent.tunnel.probe_active, 0);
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
    EXPECT_EQ(agent.forwarding.queued_to_clients, 2u);
    EXPECT_EQ(agent.tunnel.reassembly, nullptr);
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
            agent.tunnel.reassembly = static_cast<uint8_t *>(malloc(16));
            agent.tunnel.reassembly_len = c.held;
        }
        EXPECT_EQ(receive({{first, !first, bytes(c.chunk, 'x')}}), -1);
        EXPECT_EQ(agent.tunnel.reassembly, nullptr);
        EXPECT_EQ(agent.tunnel.reassembly_len, 0u);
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
    EXPECT_EQ(agent.forwarding.queued_bytes_to_clients, payload);
}

} // namespace

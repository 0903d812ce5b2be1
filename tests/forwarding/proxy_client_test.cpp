/*
 * Proxy client bookkeeping that needs no connection: OPEN for a forward
 * that does not exist, the teardown's unlinking and counting, the drain
 * after the proxy's CLOSE and the judgement of a stuck local socket.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "agent_test_support.h"
#include "forwarding/forwarding.h"
#include "library_stand_in.h"
#include "tunnel/tunnel.h"
#include "tunnel/tx_queue.h"

namespace {

class ProxyClientTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        agenttest::reset_agent();
        agenttest::capture_logs(LLL_USER | LLL_WARN | LLL_ERR | LLL_NOTICE);
        copy_bounded(agent.settings.forwards[0].name, sizeof(agent.settings.forwards[0].name), "web");
        copy_bounded(agent.settings.forwards[0].host, sizeof(agent.settings.forwards[0].host), "127.0.0.1");
        agent.settings.forwards[0].proto = proto_http;
        agent.settings.forwards[0].port = 80;
    }
    void TearDown() override
    {
        agenttest::free_listed_clients();
        agent.forwarding.rx_blocked = 0;
    }

    /* A record on the list without ring or connection, counted by class. */
    proxy_client *listed(uint16_t id, bool bulk) { return agenttest::list_client(id, bulk); }

    std::vector<uint16_t> ids()
    {
        std::vector<uint16_t> out;
        const proxy_client *prev = nullptr;
        for (proxy_client *c = agent.forwarding.clients; c; prev = c, c = c->next) {
            EXPECT_EQ(c->prev, prev) << "back link of " << c->client_id;
            out.push_back(c->client_id);
        }
        return out;
    }
};

TEST_F(ProxyClientTest, OpenForAMissingForwardLogsAndDumpsTheMessageOnly)
{
    for (uint8_t index : {1, 9, 10, 255}) {
        agenttest::captured().clear();
        uint8_t message[4] = {'O', 0x34, 0x12, index};
        agent.tunnel.reassembly = message;
        agent.tunnel.reassembly_len = sizeof(message);
        EXPECT_EQ(open_proxy_client(0x1234, index), 0);
        agent.tunnel.reassembly = nullptr;
        agent.tunnel.reassembly_len = 0;

        ASSERT_GE(agenttest::captured().size(), 2u);
        EXPECT_EQ(agenttest::captured()[0].level, LLL_ERR);
        EXPECT_EQ(agenttest::captured()[0].text, "Received invalid forward_index=" + std::to_string(index) + "\n");
        std::string dump;
        for (size_t i = 1; i < agenttest::captured().size(); i++) {
            EXPECT_EQ(agenttest::captured()[i].level, LLL_NOTICE);
            dump += agenttest::captured()[i].text;
        }
        EXPECT_NE(dump.find("4F 34 12 " + std::string(index < 16 ? "0" : "")), std::string::npos) << dump;
        EXPECT_EQ(agent.forwarding.clients, nullptr);
        EXPECT_EQ(agent.stats.clients_total, 0u);
    }
}

TEST_F(ProxyClientTest, TeardownUnlinksFromAnyPlaceAndCountsByClass)
{
    proxy_client *a = listed(1, false);
    proxy_client *b = listed(2, true);
    listed(3, true);
    proxy_client *d = listed(4, false);
    ASSERT_EQ(ids(), (std::vector<uint16_t>{1, 2, 3, 4}));

    destroy_proxy_client(b); /* middle */
    EXPECT_EQ(ids(), (std::vector<uint16_t>{1, 3, 4}));
    destroy_proxy_client(a); /* head */
    EXPECT_EQ(ids(), (std::vector<uint16_t>{3, 4}));
    destroy_proxy_client(d); /* tail */
    EXPECT_EQ(ids(), (std::vector<uint16_t>{3}));
    EXPECT_EQ(agent.forwarding.realtime_clients, 0);
    EXPECT_EQ(agent.forwarding.bulk_clients, 1);
    EXPECT_EQ(agent.stats.clients_realtime, 0);
    EXPECT_EQ(agent.stats.clients_bulk, 1);
    EXPECT_EQ(agent.stats.clients_total, 1u);
    EXPECT_TRUE(agenttest::captured().empty()) << "no tunnel: no CLOSE, no line";
}

TEST_F(ProxyClientTest, CountersNeverGoBelowZero)
{
    proxy_client *c = listed(1, true);
    agent.forwarding.bulk_clients = 0;
    agent.stats.clients_total = 0;
    destroy_proxy_client(c);
    EXPECT_EQ(agent.forwarding.bulk_clients, 0);
    EXPECT_EQ(agent.stats.clients_total, 0u);
    EXPECT_EQ(agent.forwarding.clients, nullptr);
}

/* The proxy may give the id to a new connection right after its CLOSE: a
 * client that drains its waiting data no longer answers to the id. */
TEST_F(ProxyClientTest, CloseWithDataWaitingDrainsAndTheIdIsFreeAtOnce)
{
    agenttest::reset_stand_in();
    proxy_client *c = agenttest::list_client(7, true, agenttest::stand_in());
    c->queued_bytes = 5000;
    close_proxy_client(7);
    EXPECT_EQ(c->draining, 1);
    EXPECT_EQ(c->close_notified, 1) << "no CLOSE goes back to the proxy";
    EXPECT_EQ(agent.forwarding.clients, c) << "stays until its data is written";
    EXPECT_EQ(agenttest::stand_in_calls().writable_requests, 1u);
    EXPECT_EQ(find_proxy_client(7, false, false), nullptr);

    proxy_client *reused = agenttest::list_client(7, true, agenttest::stand_in());
    EXPECT_EQ(find_proxy_client(7, false, true), reused);
    EXPECT_TRUE(agenttest::captured().empty());
}

/* A client is closed for a stuck local socket only after the full time
 * without a written byte while data waits, and only when it holds its
 * bound, holds the tunnel's reception, or drains. A check that sees no
 * progress counts the stall from the previous check, half a second
 * earlier. The seam makes a second last a millisecond. */
TEST_F(ProxyClientTest, StuckLocalSocketIsJudgedByTimeWithoutProgressAndBound)
{
    const lws_usec_t second = 1000;
    const lws_usec_t limit = no_progress_seconds * second;
    struct {
        const char *name;
        uint64_t queued;
        bool progress_in_between;
        bool rx_blocked;
        bool draining;
        lws_usec_t stalled_for;
        bool closed;
    } cases[] = {
        {"OverItsBoundForTheFullTime", client_queue_bound, false, false, false, limit, true},
        {"OverItsBoundOneMomentShort", client_queue_bound, false, false, false, limit - 1, false},
        {"UnderItsBoundTunnelFlowing", client_queue_bound - 1, false, false, false, 10 * limit, false},
        {"UnderItsBoundHoldingTheTunnel", 1, false, true, false, limit, true},
        {"DrainingAfterTheProxyClosed", 1, false, false, true, limit, true},
        {"NothingWaiting", 0, false, true, true, 10 * limit, false},
        {"SlowButWriting", client_queue_bound * 4, true, true, false, 10 * limit, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        set_time_seam(nullptr, second);
        proxy_client *client = listed(3, true);
        client->queued_bytes = c.queued;
        client->draining = c.draining ? 1 : 0;
        agent.forwarding.rx_blocked = c.rx_blocked ? 1 : 0;
        const lws_usec_t previous_check = 1000000, start = previous_check + second / 2;
        EXPECT_FALSE(proxy_client_stalled(client, start)) << "the first check without progress starts the stall";
        if (c.progress_in_between)
            client->bytes_down += 1;
        EXPECT_FALSE(proxy_client_stalled(client, previous_check + c.stalled_for / 2));
        EXPECT_EQ(proxy_client_stalled(client, previous_check + c.stalled_for), c.closed);
        TearDown();
    }
}

/* While the agent holds the tunnel's reception off it reads no pong: the
 * check confirms the link so that the library's idle hang-up (120 s) does
 * not drop a working tunnel; while reception runs, the pongs do that. */
TEST_F(ProxyClientTest, LinkIsConfirmedOnlyWhileTheAgentHoldsReceptionOff)
{
    agenttest::reset_stand_in();
    agent.tunnel.tunnel_conn.wsi = agenttest::stand_in();
    agent.tunnel.transmit_queue = tx_queue_create();
    confirm_link_while_blocked();
    EXPECT_EQ(agenttest::stand_in_calls().validity_confirmations, 0u);
    agent.forwarding.rx_blocked = 1;
    confirm_link_while_blocked();
    confirm_link_while_blocked();
    EXPECT_EQ(agenttest::stand_in_calls().validity_confirmations, 2u);
    tx_queue_destroy(agent.tunnel.transmit_queue);
    agent.tunnel.transmit_queue = nullptr;
    confirm_link_while_blocked();
    EXPECT_EQ(agenttest::stand_in_calls().validity_confirmations, 2u) << "no tunnel, nothing to confirm";
}

TEST_F(ProxyClientTest, CloseNotificationWithoutATunnelQueuesNothing)
{
    proxy_client *c = listed(1, false);
    EXPECT_EQ(proxy_client_connection_closed_notification(c), -1);
    EXPECT_EQ(c->close_notified, 0);
}

/* Payload buffers go back to a pool as the local socket takes them and
 * are taken again by later DATA: a stream of messages of every size costs
 * a few buffers per size, not one per message. What the pool keeps idle
 * stays within its bound, and all of it is freed with the last client. */
TEST_F(ProxyClientTest, PayloadBuffersAreReusedAndIdleOnesBounded)
{
    proxy_client *client = agenttest::list_client(1, true, agenttest::stand_in());
    client->ring = lws_ring_create(sizeof(ring_message), ring_elements, client_message_destroy);
    const size_t sizes[] = {1, 200, 1000, 5000, 60000, 131069};
    const std::vector<uint8_t> data(131069, 0x5A);
    uint64_t written = 0;
    for (size_t n = 0; n < 3000; n++) {
        ASSERT_EQ(deliver_to_proxy_client(1, data.data(), sizes[n % 6]), 0);
        if (n % 3 == 2) {
            ASSERT_EQ(proxy_client_callback(agenttest::stand_in(), LWS_CALLBACK_RAW_WRITEABLE, client, nullptr, 0), 0);
            for (const auto &write : agenttest::stand_in_calls().writes)
                written += write.size();
            agenttest::stand_in_calls().writes.clear();
        }
    }
    EXPECT_EQ(written, 500u * (1 + 200 + 1000 + 5000 + 60000 + 131069));
    EXPECT_LE(agent.forwarding.buffers.allocations, 3u * 6u);

    /* 12 MB waiting at once, then written: the pool keeps up to its bound. */
    for (size_t n = 0; n < 3000; n++)
        ASSERT_EQ(deliver_to_proxy_client(1, data.data(), 4000), 0);
    ASSERT_EQ(proxy_client_callback(agenttest::stand_in(), LWS_CALLBACK_RAW_WRITEABLE, client, nullptr, 0), 0);
    agenttest::stand_in_calls().writes.clear();
    EXPECT_LE(agent.forwarding.buffers.idle_bytes, idle_buffer_bytes);
    EXPECT_GT(agent.forwarding.buffers.idle_bytes, idle_buffer_bytes - 4096);
    EXPECT_EQ(agent.forwarding.queued_to_clients, 0u);

    client->wsi = nullptr; /* the stand-in is never handed to the library */
    destroy_proxy_client(client);
    EXPECT_EQ(agent.forwarding.buffers.idle_bytes, 0u);
    for (uint8_t *idle : agent.forwarding.buffers.idle)
        EXPECT_EQ(idle, nullptr);
}

/* Waiting messages go to the local socket in few writes, oldest first; a
 * socket that takes part of a write, or nothing, gets the rest on its next
 * writeable event from the first byte it did not take. A message counts as
 * waiting until its last byte is taken; the bytes count as they go. */
TEST_F(ProxyClientTest, WaitingMessagesGoOutTogetherAndAPartialWriteGoesOnWhereItStopped)
{
    struct write_case {
        const char *name;
        std::vector<long> takes; /* per write: bytes taken, -1 would block */
        size_t messages;
        size_t most_writes; /* socket writes for everything */
    };
    const write_case cases[] = {
        {"everything in one write", {}, 3, 1},
        {"would block, then everything", {-1}, 3, 2},
        {"part of the first message", {4}, 3, 2},
        {"the first message exactly", {10}, 3, 2},
        {"into the third message", {37}, 3, 2},
        {"a byte at a time, then the rest", {1, 1, 1, -1, 1}, 3, 6},
        {"more messages than one write carries", {}, 200, 4},
    };
    for (const write_case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        agenttest::reset_stand_in();
        agenttest::stand_in_calls().socket_takes = c.takes;
        proxy_client *client = agenttest::list_client(1, true, agenttest::stand_in());
        client->ring = lws_ring_create(sizeof(ring_message), ring_elements, client_message_destroy);
        std::string expected;
        for (size_t n = 0; n < c.messages; n++) {
            const std::string payload(10 * (n % 3 + 1), static_cast<char>('a' + n % 26));
            ASSERT_EQ(deliver_to_proxy_client(1, reinterpret_cast<const uint8_t *>(payload.data()), payload.size()), 0);
            expected += payload;
        }
        ASSERT_EQ(agent.forwarding.queued_to_clients, c.messages);
        size_t events = 0;
        std::string written;
        while (agent.forwarding.queued_to_clients && events++ < 10) {
            const size_t requests = agenttest::stand_in_calls().writable_requests;
            ASSERT_EQ(proxy_client_callback(agenttest::stand_in(), LWS_CALLBACK_RAW_WRITEABLE, client, nullptr, 0), 0);
            for (const auto &w : agenttest::stand_in_calls().writes)
                written.append(w.begin(), w.end());
            agenttest::stand_in_calls().writes.clear();
            EXPECT_EQ(client->bytes_down, written.size());
            EXPECT_EQ(client->queued_bytes, expected.size() - written.size());
            if (agent.forwarding.queued_to_clients) {
                EXPECT_EQ(agenttest::stand_in_calls().writable_requests, requests + 1) << "asks for the next event";
            }
        }
        EXPECT_EQ(written, expected);
        EXPECT_EQ(agent.forwarding.queued_to_clients, 0u);
        EXPECT_EQ(agent.forwarding.queued_bytes_to_clients, 0u);
        EXPECT_EQ(agent.stats.bytes_down_bulk, expected.size());
        EXPECT_LE(agenttest::stand_in_calls().socket_writes, c.most_writes);
        client->wsi = nullptr; /* the stand-in is never handed to the library */
        destroy_proxy_client(client);
    }
}

} // namespace

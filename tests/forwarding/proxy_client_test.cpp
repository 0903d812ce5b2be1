/*
 * Proxy client bookkeeping that needs no connection: OPEN for a forward
 * that does not exist, and the teardown's unlinking and counting.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent_test_support.h"
#include "forwarding/forwarding.h"

namespace {

class ProxyClientTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        agenttest::reset_agent();
        agenttest::capture_logs(LLL_USER | LLL_WARN | LLL_ERR | LLL_NOTICE);
        copy_bounded(agent.forwards[0].name, sizeof(agent.forwards[0].name), "web");
        copy_bounded(agent.forwards[0].host, sizeof(agent.forwards[0].host), "127.0.0.1");
        agent.forwards[0].proto = proto_http;
        agent.forwards[0].port = 80;
    }
    void TearDown() override { agenttest::free_listed_clients(); }

    /* A record on the list without ring or connection, counted by class. */
    proxy_client *listed(uint16_t id, bool bulk) { return agenttest::list_client(id, bulk); }

    std::vector<uint16_t> ids()
    {
        std::vector<uint16_t> out;
        const proxy_client *prev = nullptr;
        for (proxy_client *c = agent.tunnel_conn.clients; c; prev = c, c = c->next) {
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
        agent.reassembly = message;
        agent.reassembly_len = sizeof(message);
        EXPECT_EQ(open_proxy_client(0x1234, index), 0);
        agent.reassembly = nullptr;
        agent.reassembly_len = 0;

        ASSERT_GE(agenttest::captured().size(), 2u);
        EXPECT_EQ(agenttest::captured()[0].level, LLL_ERR);
        EXPECT_EQ(agenttest::captured()[0].text, "Received invalid forward_index=" + std::to_string(index) + "\n");
        std::string dump;
        for (size_t i = 1; i < agenttest::captured().size(); i++) {
            EXPECT_EQ(agenttest::captured()[i].level, LLL_NOTICE);
            dump += agenttest::captured()[i].text;
        }
        EXPECT_NE(dump.find("4F 34 12 " + std::string(index < 16 ? "0" : "")), std::string::npos) << dump;
        EXPECT_EQ(agent.tunnel_conn.clients, nullptr);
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
    EXPECT_EQ(agent.tunnel_conn.realtime_clients, 0);
    EXPECT_EQ(agent.tunnel_conn.bulk_clients, 1);
    EXPECT_EQ(agent.stats.clients_realtime, 0);
    EXPECT_EQ(agent.stats.clients_bulk, 1);
    EXPECT_EQ(agent.stats.clients_total, 1u);
    EXPECT_TRUE(agenttest::captured().empty()) << "no tunnel: no CLOSE, no line";
}

TEST_F(ProxyClientTest, CountersNeverGoBelowZero)
{
    proxy_client *c = listed(1, true);
    agent.tunnel_conn.bulk_clients = 0;
    agent.stats.clients_total = 0;
    destroy_proxy_client(c);
    EXPECT_EQ(agent.tunnel_conn.bulk_clients, 0);
    EXPECT_EQ(agent.stats.clients_total, 0u);
    EXPECT_EQ(agent.tunnel_conn.clients, nullptr);
}

TEST_F(ProxyClientTest, CloseNotificationWithoutATunnelQueuesNothing)
{
    proxy_client *c = listed(1, false);
    EXPECT_EQ(proxy_client_connection_closed_notification(c), -1);
    EXPECT_EQ(c->close_notified, 0);
}

} // namespace

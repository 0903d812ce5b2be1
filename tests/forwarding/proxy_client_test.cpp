/*
 * Proxy client bookkeeping that needs no connection: OPEN for a forward
 * that does not exist, the teardown's unlinking and counting, the drain
 * after the proxy's CLOSE and the judgement of a stuck local socket.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "forwarding/forwarding.h"
#include "forwarding/proxy_client.h"
#include "forwarding_test_support.h"
#include "library_stand_in.h"
#include "tunnel/tunnel.h"
#include "tunnel/tx_queue.h"

namespace {

class ProxyClientTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        agenttest::reset_forwarding();
        agenttest::capture_logs(LLL_USER | LLL_WARN | LLL_ERR | LLL_NOTICE);
        copy_bounded(settings_part().forwards[0].name, sizeof(settings_part().forwards[0].name), "web");
        copy_bounded(settings_part().forwards[0].host, sizeof(settings_part().forwards[0].host), "127.0.0.1");
        settings_part().forwards[0].proto = proto_http;
        settings_part().forwards[0].port = 80;
    }
    void TearDown() override
    {
        agenttest::free_listed_clients();
        forwarding_part().rx_blocked = 0;
    }

    /* A record on the list without ring or connection, counted by class. */
    proxy_client *listed(uint16_t id, bool bulk) { return agenttest::list_client(id, bulk); }

    std::vector<uint16_t> ids()
    {
        std::vector<uint16_t> out;
        const proxy_client *prev = nullptr;
        for (proxy_client *c = forwarding_part().clients; c; prev = c, c = c->next) {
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
        agenttest::set_received_message(message, sizeof(message));
        EXPECT_EQ(open_proxy_client(0x1234, index), 0);
        agenttest::set_received_message(nullptr, 0);

        ASSERT_GE(agenttest::captured().size(), 2u);
        EXPECT_EQ(agenttest::captured()[0].level, LLL_ERR);
        EXPECT_EQ(agenttest::captured()[0].text, "Received invalid forward_index=" + std::to_string(index) + "\n");
        std::string dump;
        for (size_t i = 1; i < agenttest::captured().size(); i++) {
            EXPECT_EQ(agenttest::captured()[i].level, LLL_NOTICE);
            dump += agenttest::captured()[i].text;
        }
        EXPECT_NE(dump.find("4F 34 12 " + std::string(index < 16 ? "0" : "")), std::string::npos) << dump;
        EXPECT_EQ(forwarding_part().clients, nullptr);
        EXPECT_EQ(forwarding_part().realtime_clients + forwarding_part().bulk_clients, 0);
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
    EXPECT_EQ(forwarding_part().realtime_clients, 0);
    EXPECT_EQ(forwarding_part().bulk_clients, 1);
    report_figures figures{};
    forwarding_report_figures(figures);
    EXPECT_EQ(figures.realtime_clients, 0) << "the reports read forwarding's own counts";
    EXPECT_EQ(figures.bulk_clients, 1);
    EXPECT_TRUE(agenttest::captured().empty()) << "no tunnel: no CLOSE, no line";
}

/* Later events of a closing connection find no record: the teardown
 * clears the connection's user pointer, and only where there is one. */
TEST_F(ProxyClientTest, TeardownForgetsTheRecordOnItsConnection)
{
    agenttest::reset_stand_in();
    proxy_client *on_connection = agenttest::list_client(5, true, agenttest::stand_in(5));
    proxy_client *without = listed(6, false);
    destroy_proxy_client(without);
    EXPECT_TRUE(agenttest::stand_in_calls().users_forgotten.empty()) << "no connection, nothing to forget";
    destroy_proxy_client(on_connection);
    EXPECT_EQ(agenttest::stand_in_calls().users_forgotten, std::vector<struct lws *>{agenttest::stand_in(5)});
}

/* The bytes waiting in client rings are the sum of what the listed clients
 * hold: a teardown of the tunnel leaves them to the clients, whose own
 * teardown takes exactly their share off (the count of messages starts
 * again from zero, as before). */
TEST_F(ProxyClientTest, BytesHeldAcrossTheTunnelsTeardownLeaveWithTheirClients)
{
    proxy_client *a = agenttest::list_client(1, true, agenttest::stand_in(1));
    proxy_client *b = agenttest::list_client(2, false, agenttest::stand_in(2));
    for (proxy_client *c : {a, b})
        c->ring = lws_ring_create(sizeof(ring_message), ring_elements, client_message_destroy);
    const std::string payload(1000, 'x');
    for (uint16_t id : {1, 1, 2})
        ASSERT_EQ(deliver_to_proxy_client(id, reinterpret_cast<const uint8_t *>(payload.data()), payload.size()), 0);
    ASSERT_EQ(forwarding_part().queued_bytes_to_clients, 3000u);
    for (proxy_client *c : {a, b})
        c->wsi = nullptr; /* the stand-ins are no connections to close: the records alone go */

    forwarding_tunnel_torn_down(true);
    EXPECT_EQ(forwarding_part().queued_to_clients, 0u);
    EXPECT_EQ(forwarding_part().queued_bytes_to_clients, 3000u) << "still held by the clients";
    destroy_proxy_client(a);
    EXPECT_EQ(forwarding_part().queued_bytes_to_clients, 1000u);
    destroy_proxy_client(b);
    EXPECT_EQ(forwarding_part().queued_bytes_to_clients, 0u);
}

TEST_F(ProxyClientTest, ClassCountThatDriftedFromTheListIsCaught)
{
#if defined(CORLAN_CHECK_INVARIANTS)
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            proxy_client *c = listed(1, true);
            forwarding_part().bulk_clients = 0; /* a count that lost its client */
            destroy_proxy_client(c);
        },
        "invariant failed: class_count > 0");
#else
    GTEST_SKIP() << "the invariants are checked in the sanitizer and Debug builds";
#endif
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
    EXPECT_EQ(forwarding_part().clients, c) << "stays until its data is written";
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
        control_part().clock.usec_per_second = second; /* the seam: a second lasts `second` */
        proxy_client *client = listed(3, true);
        client->queued_bytes = c.queued;
        client->draining = c.draining ? 1 : 0;
        forwarding_part().rx_blocked = c.rx_blocked ? 1 : 0;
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
    agenttest::open_stand_in_tunnel(agenttest::stand_in());
    confirm_link_while_blocked();
    EXPECT_EQ(agenttest::stand_in_calls().validity_confirmations, 0u);
    forwarding_part().rx_blocked = 1;
    confirm_link_while_blocked();
    confirm_link_while_blocked();
    EXPECT_EQ(agenttest::stand_in_calls().validity_confirmations, 2u);
    agenttest::close_stand_in_tunnel();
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
    EXPECT_LE(forwarding_part().buffers.allocations, 3u * 6u);

    /* 12 MB waiting at once, then written: the pool keeps up to its bound. */
    for (size_t n = 0; n < 3000; n++)
        ASSERT_EQ(deliver_to_proxy_client(1, data.data(), 4000), 0);
    ASSERT_EQ(proxy_client_callback(agenttest::stand_in(), LWS_CALLBACK_RAW_WRITEABLE, client, nullptr, 0), 0);
    agenttest::stand_in_calls().writes.clear();
    EXPECT_LE(forwarding_part().buffers.idle_bytes, idle_buffer_bytes);
    EXPECT_GT(forwarding_part().buffers.idle_bytes, idle_buffer_bytes - 4096);
    EXPECT_EQ(forwarding_part().queued_to_clients, 0u);

    client->wsi = nullptr; /* the stand-in is never handed to the library */
    destroy_proxy_client(client);
    EXPECT_EQ(forwarding_part().buffers.idle_bytes, 0u);
    for (uint8_t *idle : forwarding_part().buffers.idle)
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
        ASSERT_EQ(forwarding_part().queued_to_clients, c.messages);
        size_t events = 0;
        std::string written;
        while (forwarding_part().queued_to_clients && events++ < 10) {
            const size_t requests = agenttest::stand_in_calls().writable_requests;
            ASSERT_EQ(proxy_client_callback(agenttest::stand_in(), LWS_CALLBACK_RAW_WRITEABLE, client, nullptr, 0), 0);
            for (const auto &w : agenttest::stand_in_calls().writes)
                written.append(w.begin(), w.end());
            agenttest::stand_in_calls().writes.clear();
            EXPECT_EQ(client->bytes_down, written.size());
            EXPECT_EQ(client->queued_bytes, expected.size() - written.size());
            if (forwarding_part().queued_to_clients) {
                EXPECT_EQ(agenttest::stand_in_calls().writable_requests, requests + 1) << "asks for the next event";
            }
        }
        EXPECT_EQ(written, expected);
        EXPECT_EQ(forwarding_part().queued_to_clients, 0u);
        EXPECT_EQ(forwarding_part().queued_bytes_to_clients, 0u);
        EXPECT_EQ(agenttest::traffic().bytes_down_bulk, expected.size());
        EXPECT_LE(agenttest::stand_in_calls().socket_writes, c.most_writes);
        client->wsi = nullptr; /* the stand-in is never handed to the library */
        destroy_proxy_client(client);
    }
}

/* DATA that arrives during a pass of the event loop goes to the local
 * sockets at the pass's end: each socket once, with everything the pass
 * brought it, the clients in the order their first DATA arrived, and no
 * writeable event asked for. */
class PassEndWriteTest : public ProxyClientTest {
  protected:
    void SetUp() override
    {
        ProxyClientTest::SetUp();
        agenttest::reset_stand_in();
    }
    void TearDown() override
    {
        for (proxy_client *c = forwarding_part().clients; c; c = c->next)
            c->wsi = nullptr; /* the stand-ins are never handed to the library */
        while (forwarding_part().clients)
            destroy_proxy_client(forwarding_part().clients);
        ProxyClientTest::TearDown();
    }

    /* A connected client with a ring on its own stand-in handle. */
    proxy_client *connected(uint16_t id)
    {
        proxy_client *client = agenttest::list_client(id, true, agenttest::stand_in(id));
        client->ring = lws_ring_create(sizeof(ring_message), ring_elements, client_message_destroy);
        return client;
    }

    static void deliver(uint16_t id, const std::string &payload)
    {
        ASSERT_EQ(deliver_to_proxy_client(id, reinterpret_cast<const uint8_t *>(payload.data()), payload.size()), 0);
    }

    /* Everything written to the stand-ins' sockets so far, one string per part. */
    static std::vector<std::string> parts_written()
    {
        std::vector<std::string> out;
        for (const auto &w : agenttest::stand_in_calls().writes)
            out.emplace_back(w.begin(), w.end());
        return out;
    }
};

TEST_F(PassEndWriteTest, EachSocketIsWrittenOnceInTheOrderItsDataArrived)
{
    proxy_client *a = connected(1);
    proxy_client *b = connected(2);
    connected(3);
    deliver(2, "b1");
    deliver(1, "a1");
    deliver(2, "b2");
    deliver(3, "c1");
    deliver(1, "a2");
    EXPECT_EQ(agenttest::stand_in_calls().socket_writes, 0u) << "nothing is written before the pass ends";
    EXPECT_EQ(agenttest::stand_in_calls().writable_requests, 0u) << "no writeable event is asked for";

    write_local_sockets_of_pass();
    EXPECT_EQ(agenttest::stand_in_calls().socket_writes, 3u) << "one write a socket";
    EXPECT_EQ(parts_written(), (std::vector<std::string>{"b1", "b2", "a1", "a2", "c1"}));
    EXPECT_EQ(agenttest::stand_in_calls().writable_requests, 0u);
    EXPECT_EQ(forwarding_part().queued_to_clients, 0u);
    EXPECT_EQ(forwarding_part().queued_bytes_to_clients, 0u);
    EXPECT_EQ(a->bytes_down, 4u);
    EXPECT_EQ(b->queued_bytes, 0u);
    EXPECT_EQ(forwarding_part().write_list, nullptr);

    write_local_sockets_of_pass(); /* a pass that brought nothing */
    EXPECT_EQ(agenttest::stand_in_calls().socket_writes, 3u);

    deliver(1, "a3"); /* the next pass */
    write_local_sockets_of_pass();
    EXPECT_EQ(parts_written().back(), "a3");
    EXPECT_EQ(agenttest::stand_in_calls().socket_writes, 4u);
}

/* A socket that takes less than it is offered, or that is still
 * connecting, is written on its writeable events only: DATA of later passes
 * waits behind what it has not taken, and asks for the event; once the
 * socket took everything, the ends of passes write it again. */
TEST_F(PassEndWriteTest, ASocketThatTakesLessGoesOnByItsWriteableEvents)
{
    struct takes_case {
        const char *name;
        std::vector<long> takes; /* per write: bytes taken, -1 would block */
        bool connecting;
        size_t writes_at_first_pass_end;
    };
    const takes_case cases[] = {
        {"would block", {-1}, false, 1},
        {"part of the first message", {4}, false, 1},
        {"the first message exactly", {10}, false, 1},
        {"into the second message", {15}, false, 1},
        {"still connecting", {}, true, 0},
    };
    for (const takes_case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        agenttest::stand_in_calls().socket_takes = c.takes;
        proxy_client *client = connected(1);
        client->awaits_writeable = c.connecting ? 1 : 0;
        deliver(1, "0123456789");
        deliver(1, "abcdefghij");
        write_local_sockets_of_pass();
        EXPECT_EQ(agenttest::stand_in_calls().socket_writes, c.writes_at_first_pass_end);
        EXPECT_GE(agenttest::stand_in_calls().writable_requests, 1u) << "the writeable event is asked for";
        EXPECT_EQ(client->awaits_writeable, 1);

        deliver(1, "KLMNO"); /* a later pass */
        const size_t writes = agenttest::stand_in_calls().socket_writes;
        write_local_sockets_of_pass();
        EXPECT_EQ(agenttest::stand_in_calls().socket_writes, writes) << "the pass's end leaves it to the event";

        const size_t requests = agenttest::stand_in_calls().writable_requests;
        ASSERT_EQ(proxy_client_callback(client->wsi, LWS_CALLBACK_RAW_WRITEABLE, client, nullptr, 0), 0);
        std::string written;
        for (const std::string &part : parts_written())
            written += part;
        EXPECT_EQ(written, "0123456789abcdefghijKLMNO") << "in order, nothing twice";
        EXPECT_EQ(client->queued_bytes, 0u);
        EXPECT_EQ(agenttest::stand_in_calls().writable_requests, requests) << "nothing left: no further event";
        EXPECT_EQ(client->awaits_writeable, 0);

        deliver(1, "xyz");
        EXPECT_EQ(agenttest::stand_in_calls().writable_requests, requests);
        write_local_sockets_of_pass();
        EXPECT_EQ(parts_written().back(), "xyz") << "written at the pass's end again";
        TearDown();
    }
}

/* A client torn down during the pass is not written at its end, whatever
 * its place among the clients that DATA arrived for. */
TEST_F(PassEndWriteTest, AClientGoneBeforeThePassEndsIsLeftOut)
{
    for (uint16_t gone : {1, 2, 3}) {
        SCOPED_TRACE(gone);
        SetUp();
        for (uint16_t id : {1, 2, 3}) {
            connected(id);
            deliver(id, std::string(3, static_cast<char>('a' + id - 1)));
        }
        proxy_client *client = find_proxy_client(gone, false, false);
        client->wsi = nullptr;
        destroy_proxy_client(client);
        write_local_sockets_of_pass();
        std::vector<std::string> expected;
        for (uint16_t id : {1, 2, 3})
            if (id != gone)
                expected.emplace_back(3, static_cast<char>('a' + id - 1));
        EXPECT_EQ(parts_written(), expected);
        EXPECT_EQ(forwarding_part().write_list, nullptr);
        EXPECT_EQ(forwarding_part().write_list_tail, nullptr);
        deliver(gone == 3 ? 1 : 3, "z"); /* the list is whole again after the pass */
        write_local_sockets_of_pass();
        EXPECT_EQ(parts_written().back(), "z");
        TearDown();
    }
}

/* The proxy closed the client during the pass: what waits is written at
 * the pass's end and the connection is closed then; a failed write closes
 * it too. */
TEST_F(PassEndWriteTest, ADrainingClientClosesOnceEverythingIsWrittenAndAFailedWriteCloses)
{
    proxy_client *draining = connected(1);
    deliver(1, "last words");
    close_proxy_client(1);
    ASSERT_EQ(draining->draining, 1);
    write_local_sockets_of_pass();
    EXPECT_EQ(parts_written(), (std::vector<std::string>{"last words"}));
    EXPECT_EQ(agenttest::stand_in_calls().timeouts, (std::vector<struct lws *>{draining->wsi}));

    TearDown();
    SetUp();
    proxy_client *failing = connected(2);
    agenttest::stand_in_calls().socket_takes = {agenttest::write_fails};
    deliver(2, "lost");
    write_local_sockets_of_pass();
    EXPECT_EQ(agenttest::stand_in_calls().timeouts, (std::vector<struct lws *>{failing->wsi}));
    EXPECT_EQ(agenttest::log_count("ERROR -1 writing to ws socket\n"), 1u);
}

/* The pass's end writes the local sockets: once the waiting data falls to
 * the low mark, the tunnel's reception goes on; a socket that takes nothing
 * keeps it held. */
TEST_F(PassEndWriteTest, TheTunnelsReceptionGoesOnWhenThePassEndWritesTheQueueDown)
{
    for (bool socket_takes : {true, false}) {
        SCOPED_TRACE(socket_takes ? "the socket takes everything" : "the socket takes nothing");
        SetUp();
        agenttest::open_stand_in_tunnel(agenttest::stand_in(0));
        ASSERT_TRUE(tunnel_queue_exists());
        if (!socket_takes)
            agenttest::stand_in_calls().socket_takes = {-1};
        connected(1);
        for (uint32_t n = 0; n < tunnel_rx_block_limit; n++)
            deliver(1, "m");
        ASSERT_EQ(forwarding_part().rx_blocked, 1);
        write_local_sockets_of_pass();
        const auto &switches = agenttest::stand_in_calls().rx_flow_switches;
        if (socket_takes) {
            EXPECT_EQ(forwarding_part().rx_blocked, 0);
            ASSERT_EQ(switches.size(), 2u);
            EXPECT_EQ(switches[1].enable, 1);
            EXPECT_EQ(forwarding_part().queued_to_clients, 0u);
        } else {
            EXPECT_EQ(forwarding_part().rx_blocked, 1);
            EXPECT_EQ(switches.size(), 1u);
            EXPECT_EQ(forwarding_part().queued_to_clients, tunnel_rx_block_limit);
        }
        agenttest::close_stand_in_tunnel();
        TearDown();
    }
}

TEST(RingMessage, DestroyFreesAndIsSafeTwice)
{
    ring_message message{static_cast<uint8_t *>(malloc(LWS_PRE + 8)), 8};
    ring_message_destroy(&message);
    EXPECT_EQ(message.buffer, nullptr);
    EXPECT_EQ(message.length, 0);
    ring_message_destroy(&message);
    EXPECT_EQ(message.buffer, nullptr);
    EXPECT_EQ(message.length, 0);
}

} // namespace

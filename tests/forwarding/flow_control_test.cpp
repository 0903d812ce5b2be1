/*
 * Flow control rules over their limits: local-read pause and resume by
 * class, the proxy's PAUSE and RESUME, and the tunnel-receive block. The
 * queues are real; the connections are stand-in handles whose switching is
 * recorded instead of reaching a socket.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "forwarding/forwarding.h"
#include "forwarding/proxy_client.h"
#include "forwarding_test_support.h"
#include "library_stand_in.h"
#include "tunnel/tx_queue.h"

namespace {

using switch_call = agenttest::rx_flow_switch;

/* A distinct stand-in handle per client id (below 1000); the tunnel's is another. */
struct lws *handle_of(uint16_t client_id)
{
    // Client ids are offset by one so that client 0 gets stand_in(1) and never shares stand_in(0)
    // with the tunnel; ids below 1000 give handles 1 to 1000.
    return agenttest::stand_in(1 + client_id);
}
struct lws *const tunnel_handle = agenttest::stand_in(0);

/* The read switching done on the stand-ins, in order. */
std::vector<switch_call> &switches()
{
    // Each entry is one recorded read switch: the handle and whether reading was switched on
    // (enable 1) or off (0).
    return agenttest::stand_in_calls().rx_flow_switches;
}

// Which classes have listed clients. The client under test supplies its own class, so only `both`
// needs an extra client.
enum class live { realtime_only, bulk_only, both };

class FlowControlTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        agenttest::reset_forwarding();
        agenttest::capture_logs();
        agenttest::reset_stand_in();
        agenttest::open_stand_in_tunnel(tunnel_handle);
        // Every fill and byte case depends on the tunnel's queue, so a missing queue stops the
        // test here rather than failing later in confusing ways.
        ASSERT_TRUE(tunnel_queue_exists());
    }

    void TearDown() override
    {
        // The tunnel is closed before the clients are freed; the tests that already closed it call
        // this a second time.
        agenttest::close_stand_in_tunnel();
        agenttest::free_listed_clients();
    }

    proxy_client *add_client(uint16_t id, bool bulk) { return agenttest::list_client(id, bulk, handle_of(id)); }

    /* Adds the clients that make the given classes live besides `subject`. */
    void make_live(live classes, bool subject_is_bulk)
    {
        // For `both`, client 900 of the other class is listed. Its id stays below 1000 and clear
        // of the ids the tests use, so its handle is distinct.
        if (classes == live::both)
            add_client(900, !subject_is_bulk);
    }

    /* Brings the transmit queue to a fill (waiting messages + 1) with empty
     * CLOSE messages, which add no bytes. */
    void set_fill(uint32_t fill)
    {
        tx_queue &queue = agenttest::tunnel_queue();
        // Fill counts waiting messages plus one. Fill 7800 therefore pushes 7799 CLOSE messages,
        // and fill 1 pushes none. The loop stops as soon as waiting + 1 reaches the target.
        for (uint16_t id = 0; queue.waiting + 1 < fill; id++)
            ASSERT_TRUE(tx_queue_push(queue, id, lane_bulk, nullptr, 0, false));
        // Confirms that the ring's own fill agrees with the waiting + 1 count used above.
        ASSERT_EQ(tx_ring_fill(), fill);
    }

    // Converts a fill wanted after the insert into the free count the pause check takes. Fill 1
    // gives ring_elements free slots, and each step up in fill takes one slot away.
    static size_t free_count_before_insert(uint32_t fill_after) { return ring_elements + 1 - fill_after; }
};

struct pause_case {
    const char *name;
    bool bulk;
    live classes;
    uint32_t fill;
    uint64_t bytes;
    bool paused;
};

void PrintTo(const pause_case &c, std::ostream *os)
{
    *os << c.name;
}

class LocalReadPause : public FlowControlTest, public ::testing::WithParamInterface<pause_case> {};

// The check runs twice on the same client. The counters, the single off-switch and the paused flag
// show that a client already paused is not paused or counted again.
TEST_P(LocalReadPause, PausesAtTheClassLimitsOnce)
{
    const pause_case &c = GetParam();
    proxy_client *client = add_client(7, c.bulk);
    make_live(c.classes, c.bulk);
    // Byte limits are set directly on data_bytes, so the byte cases need no payload. Those cases
    // use fill 1, and the fill cases use zero bytes.
    agenttest::tunnel_queue().data_bytes = c.bytes;

    // Here the queue is never filled. Only the free-count argument carries the fill to the check.
    maybe_pause_local_reads(client, free_count_before_insert(c.fill));
    maybe_pause_local_reads(client, free_count_before_insert(c.fill)); /* a second read while paused */

    EXPECT_EQ(client->rx_paused, c.paused ? 1 : 0);
    EXPECT_EQ(agenttest::traffic().blocked_total, c.paused ? 1u : 0u);
    EXPECT_EQ(agenttest::traffic().blocked_bulk, c.paused && c.bulk ? 1u : 0u);
    EXPECT_EQ(agenttest::traffic().blocked_realtime, c.paused && !c.bulk ? 1u : 0u);
    ASSERT_EQ(switches().size(), c.paused ? 1u : 0u);
    if (c.paused) {
        EXPECT_EQ(switches()[0].wsi, handle_of(7));
        EXPECT_EQ(switches()[0].enable, 0);
    }
    // A local-read pause writes no log line, unlike PAUSE from the proxy.
    EXPECT_TRUE(agenttest::captured().empty()) << agenttest::log_text();
}

// A realtime client pauses at fill 7800 or 16777216 bytes, with or without bulk clients. A bulk
// client pauses at 6600 or 12582912 only when both classes are live. A bulk client alone uses the
// realtime limits, so 12582912 bytes does not pause it.
INSTANTIATE_TEST_SUITE_P(
    Limits, LocalReadPause,
    ::testing::Values(pause_case{"RealtimeBelowFill", false, live::realtime_only, 7799, 0, false},
                      pause_case{"RealtimeAtFill", false, live::realtime_only, 7800, 0, true},
                      pause_case{"RealtimeBelowBytes", false, live::realtime_only, 1, 16777215, false},
                      pause_case{"RealtimeAtBytes", false, live::realtime_only, 1, 16777216, true},
                      pause_case{"BulkAloneUsesRealtimeFill", true, live::bulk_only, 7799, 0, false},
                      pause_case{"BulkAloneAtRealtimeFill", true, live::bulk_only, 7800, 0, true},
                      pause_case{"BulkAloneBelowRealtimeBytes", true, live::bulk_only, 1, 12582912, false},
                      pause_case{"BulkMixedBelowFill", true, live::both, 6599, 0, false},
                      pause_case{"BulkMixedAtFill", true, live::both, 6600, 0, true},
                      pause_case{"BulkMixedBelowBytes", true, live::both, 1, 12582911, false},
                      pause_case{"BulkMixedAtBytes", true, live::both, 1, 12582912, true},
                      pause_case{"RealtimeMixedKeepsItsFill", false, live::both, 6600, 0, false},
                      pause_case{"RealtimeMixedAtFill", false, live::both, 7800, 0, true}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

struct resume_case {
    const char *name;
    live classes;
    uint32_t fill;
    uint64_t bytes;
    bool realtime_resumed;
    bool bulk_resumed;
};

void PrintTo(const resume_case &c, std::ostream *os)
{
    *os << c.name;
}

class TunnelDrainResume : public FlowControlTest, public ::testing::WithParamInterface<resume_case> {};

TEST_P(TunnelDrainResume, ResumesEachClassWithinItsLimits)
{
    const resume_case &c = GetParam();
    proxy_client *realtime = c.classes != live::bulk_only ? add_client(1, false) : nullptr;
    proxy_client *bulk = c.classes != live::realtime_only ? add_client(2, true) : nullptr;
    // Both live clients start out paused, so each case shows which class the drain resumes. Only
    // switches with enable 1 are expected afterwards.
    for (proxy_client *p : {realtime, bulk})
        if (p)
            set_rx_paused(p, 1);
    set_fill(c.fill);
    agenttest::tunnel_queue().data_bytes = c.bytes;

    resume_local_reads();

    uint32_t expected = 0;
    if (realtime) {
        EXPECT_EQ(realtime->rx_paused, c.realtime_resumed ? 0 : 1);
        // The bool adds 0 or 1, giving the number of clients, and so of switches, the drain should
        // resume.
        expected += c.realtime_resumed;
    }
    if (bulk) {
        EXPECT_EQ(bulk->rx_paused, c.bulk_resumed ? 0 : 1);
        expected += c.bulk_resumed;
    }
    EXPECT_EQ(agenttest::traffic().unblocked_total, expected);
    EXPECT_EQ(agenttest::traffic().unblocked_realtime, realtime && c.realtime_resumed ? 1u : 0u);
    EXPECT_EQ(agenttest::traffic().unblocked_bulk, bulk && c.bulk_resumed ? 1u : 0u);
    EXPECT_EQ(switches().size(), expected);
    for (const switch_call &s : switches())
        EXPECT_EQ(s.enable, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, TunnelDrainResume,
    ::testing::Values(resume_case{"MixedAboveRealtimeFill", live::both, 6001, 0, false, false},
                      resume_case{"MixedAtRealtimeFill", live::both, 6000, 0, true, false},
                      resume_case{"MixedAboveBulkFill", live::both, 4501, 0, true, false},
                      resume_case{"MixedAtBulkFill", live::both, 4500, 0, true, true},
                      resume_case{"MixedAboveRealtimeBytes", live::both, 1, 8388609, false, false},
                      resume_case{"MixedAtRealtimeBytes", live::both, 1, 8388608, true, false},
                      resume_case{"MixedAboveBulkBytes", live::both, 1, 6291457, true, false},
                      resume_case{"MixedAtBulkBytes", live::both, 1, 6291456, true, true},
                      resume_case{"BulkAloneAtRealtimeFill", live::bulk_only, 6000, 0, false, true},
                      resume_case{"BulkAloneAboveRealtimeFill", live::bulk_only, 6001, 0, false, false},
                      resume_case{"RealtimeAloneAtFill", live::realtime_only, 6000, 8388608, true, false}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_F(FlowControlTest, DrainNeverResumesAClientThatTheProxyPaused)
{
    proxy_client *client = add_client(3, false);
    // PAUSE from the proxy sets both flags and switches reading off once. The drain below must
    // leave it off, because peer_paused holds it.
    pause_from_proxy(3);
    EXPECT_EQ(client->peer_paused, 1);
    EXPECT_EQ(client->rx_paused, 1);
    resume_local_reads();
    EXPECT_EQ(client->rx_paused, 1);
    ASSERT_EQ(switches().size(), 1u);
    EXPECT_EQ(switches()[0].enable, 0);
    // Only local-read pauses are counted in blocked_total.
    EXPECT_EQ(agenttest::traffic().blocked_total, 0u) << "PAUSE from the proxy is not counted";
    EXPECT_TRUE(agenttest::log_contains("PAUSE rx for client_id=3 (proxy backpressure)\n"));
}

TEST_F(FlowControlTest, ResumeFromTheProxyWaitsForTheClassLimits)
{
    proxy_client *realtime = add_client(1, false);
    proxy_client *bulk = add_client(2, true);
    pause_from_proxy(2);
    // Fill 5000 lies between the bulk resume limit (4500) and the realtime one (6000).
    set_fill(5000);

    resume_from_proxy(2); /* mixed classes: bulk needs fill <= 4500 */
    EXPECT_EQ(bulk->peer_paused, 0);
    EXPECT_EQ(bulk->rx_paused, 1);
    // The only switch is the off-switch from the PAUSE. RESUME cleared peer_paused but switched
    // nothing on, because the bulk limit is not met yet.
    EXPECT_EQ(switches().size(), 1u);

    for (int i = 0; i < 500; i++)
        tx_queue_pop(agenttest::tunnel_queue()); /* fill 4500 */
    resume_local_reads();
    EXPECT_EQ(bulk->rx_paused, 0) << "the next drain below the limits resumes it";
    EXPECT_EQ(realtime->rx_paused, 0);
    EXPECT_EQ(agenttest::traffic().unblocked_bulk, 1u);
    // The realtime client was never paused, so the drain resumes only the bulk one and counts one
    // unblock.
    EXPECT_EQ(agenttest::traffic().unblocked_total, 1u);
    EXPECT_TRUE(agenttest::log_contains("RESUME rx for client_id=2 (proxy backpressure lifted)\n"));
}

TEST_F(FlowControlTest, ResumeFromTheProxyBelowTheLimitsSwitchesReadingOnUncounted)
{
    proxy_client *client = add_client(4, false);
    // With an empty queue (fill 1), RESUME is already within the limits and switches reading on
    // straight away. Like the PAUSE, it adds nothing to the unblock counters.
    pause_from_proxy(4);
    resume_from_proxy(4);
    EXPECT_EQ(client->rx_paused, 0);
    EXPECT_EQ(client->peer_paused, 0);
    ASSERT_EQ(switches().size(), 2u);
    EXPECT_EQ(switches()[1].enable, 1);
    EXPECT_EQ(agenttest::traffic().unblocked_total, 0u);
}

TEST_F(FlowControlTest, ResumeForAClientNotPausedOnlyClearsThePeerFlag)
{
    proxy_client *client = add_client(5, false);
    // peer_paused is set by hand while rx_paused stays 0, so RESUME has nothing to switch on.
    client->peer_paused = 1;
    resume_from_proxy(5);
    EXPECT_EQ(client->peer_paused, 0);
    EXPECT_TRUE(switches().empty());
}

TEST_F(FlowControlTest, PauseAndResumeForAnUnknownIdOnlyLog)
{
    proxy_client *client = add_client(6, false);
    // Lookup needs a connection, so id 6 matches no record, and id 77 was never listed. Both calls
    // only log.
    client->wsi = nullptr; /* a record without a connection does not match either */
    pause_from_proxy(6);
    resume_from_proxy(77);
    EXPECT_EQ(client->peer_paused, 0);
    EXPECT_TRUE(switches().empty());
    EXPECT_EQ(agenttest::log_count("PAUSE rx for client_id=6 (proxy backpressure)\n"), 1u);
    EXPECT_EQ(agenttest::log_count("RESUME rx for client_id=77 (proxy backpressure lifted)\n"), 1u);
}

struct resume_order_case {
    const char *name;
    const char *classes;  /* class of clients 1, 2, ...: 'r' realtime, 'b' bulk */
    const char *pauses;   /* ids in the order their reads are switched off */
    uint16_t peer_paused; /* a client also paused by the proxy (0: none) */
    uint32_t fill;
    const char *resumed; /* ids in the order their reads are switched on */
};

void PrintTo(const resume_order_case &c, std::ostream *os)
{
    *os << c.name;
}

class TunnelDrainResumeOrder : public FlowControlTest, public ::testing::WithParamInterface<resume_order_case> {};

TEST_P(TunnelDrainResumeOrder, FollowsTheClientListNotTheOrderOfPausing)
{
    const resume_order_case &c = GetParam();
    std::vector<proxy_client *> clients;
    // Clients get ids 1, 2, … in list order, one digit each, so the tables index them as `id -
    // '1'`.
    for (size_t i = 0; c.classes[i]; i++)
        clients.push_back(add_client(static_cast<uint16_t>(i + 1), c.classes[i] == 'b'));
    for (const char *id = c.pauses; *id; id++)
        maybe_pause_local_reads(clients[static_cast<size_t>(*id - '1')], free_count_before_insert(7800));
    if (c.peer_paused)
        pause_from_proxy(c.peer_paused);
    // The pause switches are dropped, so only the drain's switches are left to read.
    switches().clear();
    set_fill(c.fill);

    resume_local_reads();

    std::string resumed;
    for (const switch_call &s : switches()) {
        EXPECT_EQ(s.enable, 1);
        // Recorded handles are mapped back to client ids by comparing them with each client's wsi.
        for (size_t i = 0; i < clients.size(); i++)
            if (clients[i]->wsi == s.wsi)
                resumed += static_cast<char>('1' + i);
    }
    EXPECT_EQ(resumed, c.resumed);
    EXPECT_EQ(agenttest::traffic().unblocked_total, resumed.size());
    size_t bulk_resumed = 0;
    for (char id : resumed)
        bulk_resumed += c.classes[id - '1'] == 'b';
    EXPECT_EQ(agenttest::traffic().unblocked_bulk, bulk_resumed);
    EXPECT_EQ(agenttest::traffic().unblocked_realtime, resumed.size() - bulk_resumed);
    for (char id : resumed)
        EXPECT_EQ(clients[static_cast<size_t>(id - '1')]->rx_paused, 0);
}

// In "246135", realtime clients 2, 4, 6 resume before bulk 1, 3, 5, each class in list order. At
// fill 5000 only realtime resumes (5000 ≤ 6000 but > 4500). A proxy-paused id is skipped.
INSTANTIATE_TEST_SUITE_P(
    Order, TunnelDrainResumeOrder,
    ::testing::Values(resume_order_case{"OneClass", "rrrrr", "53142", 0, 1, "12345"},
                      resume_order_case{"OneClassBulk", "bbbb", "4213", 3, 1, "124"},
                      resume_order_case{"BothClassesRealtimeFirst", "brbrbr", "654321", 0, 1, "246135"},
                      resume_order_case{"BothClassesBulkStillAboveItsLimit", "brbrbr", "162534", 0, 5000, "246"},
                      resume_order_case{"BothClassesPeerPausedStays", "rbrb", "4321", 3, 1, "124"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_F(FlowControlTest, PauseFromTheProxyReachesTheOldestClientWithThatId)
{
    proxy_client *older = add_client(8, false);
    // Both records carry id 8. The one listed first is the older one, and it alone receives the
    // PAUSE.
    proxy_client *newer = add_client(8, false);
    pause_from_proxy(8);
    EXPECT_EQ(older->peer_paused, 1);
    EXPECT_EQ(newer->peer_paused, 0);
}

TEST_F(FlowControlTest, TunnelReceiveBlocksOnceAtTheLimitAndUnblocksAtTheLowMark)
{
    // 7799 waiting messages is one below the block limit.
    forwarding_part().queued_to_clients = 7799;
    maybe_block_tunnel_rx();
    EXPECT_EQ(forwarding_part().rx_blocked, 0);

    // The first increment reaches 7800 and blocks. The next two find reception already blocked, so
    // there is still one log line, one count and one switch.
    for (int i = 0; i < 3; i++) {
        forwarding_part().queued_to_clients++;
        maybe_block_tunnel_rx();
    }
    EXPECT_EQ(forwarding_part().rx_blocked, 1);
    EXPECT_EQ(agenttest::log_count("websocket rx blocked\n"), 1u);
    EXPECT_EQ(agenttest::traffic().blocked_total, 1u);
    // The tunnel block adds to blocked_total only, never to a client class.
    EXPECT_EQ(agenttest::traffic().blocked_realtime + agenttest::traffic().blocked_bulk, 0u)
        << "counted in neither class";
    ASSERT_EQ(switches().size(), 1u);
    EXPECT_EQ(switches()[0].wsi, tunnel_handle);
    EXPECT_EQ(switches()[0].enable, 0);

    // 6001 is one above the low mark, so reception stays blocked. 6000 unblocks it.
    forwarding_part().queued_to_clients = 6001;
    maybe_unblock_tunnel_rx(false);
    EXPECT_EQ(forwarding_part().rx_blocked, 1);

    forwarding_part().queued_to_clients = 6000;
    maybe_unblock_tunnel_rx(false);
    EXPECT_EQ(forwarding_part().rx_blocked, 0);
    EXPECT_EQ(agenttest::traffic().unblocked_total, 1u);
    EXPECT_FALSE(agenttest::log_contains("websocket rx unblocked")) << "a local write unblocks silently";
    ASSERT_EQ(switches().size(), 2u);
    EXPECT_EQ(switches()[1].enable, 1);
}

/* Few large messages: the bytes waiting for local sockets block the tunnel's
 * reception long before the message count would. */
TEST_F(FlowControlTest, TunnelReceiveAlsoBlocksOnBytesAndUnblocksWhenBothAreLow)
{
    forwarding_state &t = forwarding_part();
    t.queued_to_clients = 15;
    // One byte under the limit with only 15 messages does not block. 16 messages at
    // tunnel_rx_block_bytes does, so bytes alone can trigger the block.
    t.queued_bytes_to_clients = tunnel_rx_block_bytes - 1;
    maybe_block_tunnel_rx();
    EXPECT_EQ(t.rx_blocked, 0);
    t.queued_to_clients = 16;
    t.queued_bytes_to_clients = tunnel_rx_block_bytes;
    maybe_block_tunnel_rx();
    EXPECT_EQ(t.rx_blocked, 1);
    EXPECT_EQ(agenttest::log_count("websocket rx blocked\n"), 1u);

    struct {
        uint32_t count;
        uint64_t bytes;
        int8_t blocked_after;
    } steps[] = {
        {8, tunnel_rx_unblock_bytes + 1, 1}, /* few messages, still too many bytes */
        {6001, 1024, 1},                     /* few bytes, still too many messages */
        {8, tunnel_rx_unblock_bytes, 0},
    };
    // Unblocking needs both figures low. Too many bytes or too many messages each keeps the block,
    // and only 8 messages at tunnel_rx_unblock_bytes lifts it.
    for (const auto &s : steps) {
        t.queued_to_clients = s.count;
        t.queued_bytes_to_clients = s.bytes;
        maybe_unblock_tunnel_rx(false);
        EXPECT_EQ(t.rx_blocked, s.blocked_after) << s.count << " messages, " << s.bytes << " bytes";
    }
    // The two switches are the off-switch at the block and the on-switch at the final step.
    ASSERT_EQ(switches().size(), 2u);
    EXPECT_EQ(switches()[1].enable, 1);
}

TEST_F(FlowControlTest, UnblockFromATeardownLogs)
{
    forwarding_part().rx_blocked = 1;
    forwarding_part().queued_to_clients = 10;
    // Ten waiting messages is under the low mark, and the teardown form (true) logs the unblock.
    // The second call finds rx_blocked already 0.
    maybe_unblock_tunnel_rx(true);
    EXPECT_EQ(agenttest::log_count("websocket rx unblocked\n"), 1u);
    maybe_unblock_tunnel_rx(true);
    EXPECT_EQ(agenttest::log_count("websocket rx unblocked\n"), 1u) << "nothing to unblock the second time";
}

TEST_F(FlowControlTest, UnblockWithTheTunnelGoneCountsButSwitchesNothing)
{
    // With the tunnel closed there is no handle to switch, yet the flag is cleared and the unblock
    // is still counted.
    agenttest::close_stand_in_tunnel();
    forwarding_part().rx_blocked = 1;
    forwarding_part().queued_to_clients = 6000;
    maybe_unblock_tunnel_rx(true);
    EXPECT_EQ(forwarding_part().rx_blocked, 0);
    EXPECT_EQ(agenttest::traffic().unblocked_total, 1u);
    EXPECT_TRUE(switches().empty());
}

/* A block on bytes must not outlive its tunnel: once the tunnel is gone the
 * clients it left still hold their bytes until each is torn down, and a
 * teardown that brings the messages low unblocks whatever bytes the others
 * still hold (else the flag would reach the next tunnel). */
TEST_F(FlowControlTest, BytesStillHeldWithTheTunnelGoneDoNotKeepTheBlock)
{
    forwarding_part().rx_blocked = 1;
    forwarding_part().queued_to_clients = 8;
    // One byte over the unblock mark, with only 8 messages, keeps the block while the tunnel is
    // up.
    forwarding_part().queued_bytes_to_clients = tunnel_rx_unblock_bytes + 1;
    maybe_unblock_tunnel_rx(true);
    EXPECT_EQ(forwarding_part().rx_blocked, 1) << "the tunnel is up: the bytes still block";
    agenttest::close_stand_in_tunnel();
    // Once the tunnel is gone, the bytes still held no longer keep the block, and the flag is
    // cleared with a single log line.
    maybe_unblock_tunnel_rx(true);
    EXPECT_EQ(forwarding_part().rx_blocked, 0);
    EXPECT_EQ(agenttest::log_count("websocket rx unblocked\n"), 1u);
}

TEST_F(FlowControlTest, ACountThatWrappedBelowZeroDoesNotUnblock)
{
    forwarding_part().rx_blocked = 1;
    forwarding_part().queued_to_clients = 0;
    // Subtracting 3 from an unsigned zero wraps to a value near the type's maximum. That is far
    // above the low mark, so the block stays.
    forwarding_part().queued_to_clients -= 3;
    maybe_unblock_tunnel_rx(false);
    EXPECT_EQ(forwarding_part().rx_blocked, 1);
}

} // namespace

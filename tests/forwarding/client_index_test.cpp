/*
 * The client list's indexes against a plain walk of the list: lookups by id
 * (repeated ids, clients without ring or connection, growth of the index,
 * clients leaving in any order) and the per-class lists of clients that the
 * tunnel-drain resume switches on.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "forwarding/forwarding.h"
#include "forwarding/proxy_client.h"
#include "forwarding_test_support.h"
#include "library_stand_in.h"

namespace {

struct lws *const some_handle = agenttest::stand_in();
// Tests here only check this pointer against null through walk_for and never read through it, so
// any non-null value works.
struct lws_ring *const some_ring = reinterpret_cast<struct lws_ring *>(static_cast<uintptr_t>(0x8000));

// This is the reference answer for find_proxy_client. It walks from the head and returns the first
// client with the id that is not draining and has a ring or a connection where one is required. It
// returns nullptr when no client qualifies.
proxy_client *walk_for(uint16_t client_id, bool needs_ring, bool needs_connection)
{
    for (proxy_client *client = forwarding_part().clients; client; client = client->next)
        if (client->client_id == client_id && !client->draining && (!needs_ring || client->ring) &&
            (!needs_connection || client->wsi))
            return client;
    return nullptr;
}

// This collects, in list order, the clients a drain resume would pick up: rx paused, peer not
// paused, not draining, and in the given class.
std::vector<proxy_client *> resumable_by_walk(int bulk_class)
{
    std::vector<proxy_client *> out;
    for (proxy_client *client = forwarding_part().clients; client; client = client->next)
        if (client->rx_paused && !client->peer_paused && !client->draining && client->bulk == bulk_class)
            out.push_back(client);
    return out;
}

// This follows the index's per-class chain through resumable_next. The tests compare it with
// resumable_by_walk as vectors, so membership and order must both match.
std::vector<proxy_client *> resumable_listed(int bulk_class)
{
    std::vector<proxy_client *> out;
    for (proxy_client *client = forwarding_part().index.resumable[bulk_class]; client; client = client->resumable_next)
        out.push_back(client);
    return out;
}

/* Ids that repeat, and ids 1024 apart, which share their low bits. */
uint16_t pick_id(std::mt19937 &random)
{
    // Values 0 to 63 are used as they are. Values 64 to 95 become (n - 63) * 1024, so 64 gives
    // 1024 and 95 gives 32768, which makes 96 possible ids in all.
    uint32_t n = random() % 96;
    return static_cast<uint16_t>(n < 64 ? n : (n - 63) * 1024);
}

class ClientIndexTest : public ::testing::Test {
  protected:
    void SetUp() override { agenttest::reset_forwarding(); }
    void TearDown() override { agenttest::free_listed_clients(); }

    // Each client is recorded in live_ so that remove_at and TearDown can reach it. When
    // with_connection is false the client gets a null wsi.
    proxy_client *add(uint16_t client_id, bool bulk, bool with_ring, bool with_connection)
    {
        proxy_client *client = agenttest::list_client(client_id, bulk, with_connection ? some_handle : nullptr);
        client->ring = with_ring ? some_ring : nullptr;
        live_.push_back(client);
        return client;
    }

    void remove_at(size_t at)
    {
        // The pointer is taken out of live_ before the client is unlinked and freed, so live_
        // never holds a freed client.
        proxy_client *client = live_[at];
        live_.erase(live_.begin() + static_cast<long>(at));
        unlink_proxy_client(client);
        free(client);
    }

    void expect_lookups_agree()
    {
        for (uint32_t n = 0; n < 96; n++) {
            // These are the same 96 ids pick_id can yield, so every id a client may carry is
            // looked up under all four condition pairs.
            uint16_t id = static_cast<uint16_t>(n < 64 ? n : (n - 63) * 1024);
            for (int conditions = 0; conditions < 4; conditions++) {
                bool needs_ring = conditions & 1, needs_connection = conditions & 2;
                ASSERT_EQ(find_proxy_client(id, needs_ring, needs_connection),
                          walk_for(id, needs_ring, needs_connection))
                    << "id " << id << " conditions " << conditions;
            }
        }
    }

    std::vector<proxy_client *> live_;
};

TEST_F(ClientIndexTest, LookupByIdFindsWhatAWalkFromTheHeadFinds)
{
    std::mt19937 random(13);
    for (int step = 0; step < 12000; step++) {
        /* grows to a few thousand clients, then shrinks to none */
        bool grow = step < 8000 ? random() % 4 != 0 : random() % 4 == 0;
        // An empty live_ forces an add, so the removal branch never indexes an empty vector.
        if (grow || live_.empty())
            add(pick_id(random), random() % 2, random() % 5 != 0, random() % 5 != 0);
        else if (random() % 8 == 0)
            set_draining(live_[random() % live_.size()]); /* no longer found by its id */
        else
            remove_at(random() % live_.size());
        if (step % 97 == 0)
            expect_lookups_agree();
        // A failed ASSERT inside expect_lookups_agree only returns from that helper, so the test
        // stops here instead.
        if (HasFatalFailure())
            return;
    }
    while (!live_.empty()) {
        remove_at(random() % live_.size());
        // A check also runs once the last client is gone, because 0 % 53 is 0.
        if (live_.size() % 53 == 0)
            expect_lookups_agree();
    }
    EXPECT_EQ(forwarding_part().clients, nullptr);
    EXPECT_EQ(forwarding_part().index.last, nullptr);
    EXPECT_EQ(forwarding_part().index.buckets, nullptr) << "the index goes with the last client";
    EXPECT_EQ(forwarding_part().index.bucket_count, 0u);
}

TEST_F(ClientIndexTest, RepeatedIdsAnswerWithTheOldestUntilItLeaves)
{
    proxy_client *without_ring = add(5, false, false, true);
    proxy_client *older = add(5, false, true, true);
    proxy_client *newer = add(5, true, true, true);
    // Without conditions the oldest client with id 5 answers, even though it has no ring.
    EXPECT_EQ(find_proxy_client(5, false, false), without_ring);
    EXPECT_EQ(find_proxy_client(5, true, true), older);
    // Index 1 in live_ is older, so after this only newer can satisfy the ring and connection
    // conditions.
    remove_at(1);
    EXPECT_EQ(find_proxy_client(5, true, true), newer);
    EXPECT_EQ(find_proxy_client(6, false, false), nullptr);
}

TEST_F(ClientIndexTest, NewClientsGoToTheTailOfTheList)
{
    proxy_client *first = add(1, false, true, true);
    proxy_client *second = add(2, true, true, true);
    remove_at(1);
    proxy_client *third = add(3, false, true, true);
    EXPECT_EQ(forwarding_part().clients, first);
    EXPECT_EQ(first->next, third);
    EXPECT_EQ(third->prev, first);
    EXPECT_EQ(forwarding_part().index.last, third);
    // order grows toward the tail even after a removal in between.
    EXPECT_LT(first->order, third->order);
    (void)second;
}

TEST_F(ClientIndexTest, ResumableListsHoldTheClientsTheDrainResumesInListOrder)
{
    std::mt19937 random(7);
    for (int i = 0; i < 300; i++)
        add(static_cast<uint16_t>(i), random() % 2, true, true);
    for (int step = 0; step < 6000; step++) {
        proxy_client *client = live_[random() % live_.size()];
        // Values 0 and 1 toggle rx paused, 2 toggles peer paused, 3 adds a client, 4 removes one,
        // and 5 sets draining one time in four.
        switch (random() % 6) {
        case 0:
        case 1:
            set_rx_paused(client, static_cast<int8_t>(random() % 2));
            break;
        case 5:
            if (random() % 4 == 0)
                set_draining(client);
            break;
        case 2:
            set_peer_paused(client, static_cast<int8_t>(random() % 2));
            break;
        case 3:
            // The random value is cut to 16 bits, so ids may repeat.
            add(static_cast<uint16_t>(random()), random() % 2, true, true);
            break;
        default:
            remove_at(random() % live_.size());
            break;
        }
        if (step % 31 != 0)
            continue;
        for (int bulk_class = 0; bulk_class < 2; bulk_class++)
            ASSERT_EQ(resumable_listed(bulk_class), resumable_by_walk(bulk_class)) << "step " << step;
    }
    std::vector<proxy_client *> realtime = resumable_by_walk(0), bulk = resumable_by_walk(1);
    // With -1 the test expects the resumable client of lowest order across both classes.
    proxy_client *oldest = oldest_resumable(-1);
    // When no client is resumable, the result is left unchecked.
    if (!realtime.empty() || !bulk.empty()) {
        // Each class list is in list order, so its front has that class's lowest order. The
        // expected client is the front with the lower order, or the only non-empty front.
        proxy_client *expected = realtime.empty()                                                ? bulk.front()
                                 : bulk.empty() || realtime.front()->order < bulk.front()->order ? realtime.front()
                                                                                                 : bulk.front();
        EXPECT_EQ(oldest, expected);
    }
}

} // namespace

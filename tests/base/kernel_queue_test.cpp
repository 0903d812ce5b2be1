/*
 * The time-sized kernel send queue: the queue for a drain rate at its ends,
 * the rule's start, how it follows a link that speeds up, slows down or
 * falls silent (times given, no clock), and the sampler on a real socket.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "base/kernel_queue.h"

namespace {

// The cases show that bytes = rate × 250 us (rate / 4000, truncated), held between 16384 and 8
// MiB.
struct rate_case {
    const char *name;
    uint64_t bytes_per_second;
    int32_t bytes;
};

void PrintTo(const rate_case &c, std::ostream *os)
{
    *os << c.name;
}

class KernelQueueForRate : public ::testing::TestWithParam<rate_case> {};

TEST_P(KernelQueueForRate, HoldsAQuarterMsOfSendingWithinItsBounds)
{
    EXPECT_EQ(kernel_queue_for_rate(GetParam().bytes_per_second), GetParam().bytes);
}

// Worked numbers: 125000000/4000 = 31250; 65540000/4000 = 16385, one above the floor;
// 209715200/4000 = 52428.8, truncated to 52428; 33554432000/4000 is exactly 8<<20. The largest
// uint64 rate still gives the cap, so the product must not wrap.
INSTANTIATE_TEST_SUITE_P(
    Rates, KernelQueueForRate,
    ::testing::Values(rate_case{"NothingMeasured", 0, 16384}, rate_case{"TwoMbit", 250000, 16384},
                      rate_case{"TwentyMbit", 2500000, 16384}, rate_case{"JustAboveTheSmallest", 65540000, 16385},
                      rate_case{"HundredMbit", 12500000, 16384}, rate_case{"GigabitLan", 125000000, 31250},
                      rate_case{"WhereTheLimitUsedToEnd", 209715200, 52428},
                      rate_case{"Loopback450MiB", 450u << 20, 117964},
                      rate_case{"JustBelowTheLargest", 33554431999u, 8388607},
                      rate_case{"AtTheLargest", 33554432000u, 8 << 20},
                      rate_case{"NoOverflowAtTheTop", std::numeric_limits<uint64_t>::max(), 8 << 20}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

/* A link that drains at a given rate, read every `every_us`. */
struct simulated_link {
    int64_t at_us = 0;
    uint64_t acked = 0;

    // Each read advances the clock by every_us and adds what the rate drains in that time. At
    // 450000000 B/s and 2000 us that is 900000 bytes; the delivery rate and round trip are
    // reported as given.
    link_drain_sample read(uint64_t rate, uint32_t rtt_us, int64_t every_us = kernel_queue_sample_us)
    {
        at_us += every_us;
        // The product is taken before the division, so short intervals lose no bytes. acked only
        // grows, so the rule has to measure the difference between readings.
        acked += rate * static_cast<uint64_t>(every_us) / 1000000u;
        link_drain_sample s;
        s.at_us = at_us;
        s.bytes_acked = acked;
        s.delivery_rate = rate;
        s.rtt_us = rtt_us;
        return s;
    }
};

struct drain_case {
    const char *name;
    int64_t interval_us;
    uint64_t acked;
    uint64_t delivery_rate;
    uint64_t rate;
};

void PrintTo(const drain_case &c, std::ostream *os)
{
    *os << c.name;
}

class DrainRateBetween : public ::testing::TestWithParam<drain_case> {};

// The earlier count starts at 1<<30, so the result can depend only on the difference between the
// two readings.
TEST_P(DrainRateBetween, IsWhatThePeerAcknowledgedNeverAboveTheDeliveryRate)
{
    const drain_case &c = GetParam();
    link_drain_sample earlier, later;
    earlier.at_us = 5000000;
    earlier.bytes_acked = 1u << 30;
    later.at_us = earlier.at_us + c.interval_us;
    later.bytes_acked = earlier.bytes_acked + c.acked;
    later.delivery_rate = c.delivery_rate;
    EXPECT_EQ(drain_rate_between(earlier, later), c.rate);
}

// Worked: 600000 bytes in 2000 us is 300 MB/s, below the 3 GB/s delivery rate. 6000 bytes in 2000
// us is 3 MB/s, capped to 625000. With no delivery rate, 10000 bytes in 4000 us gives an uncapped
// 2500000. Nothing acknowledged, or a zero interval, gives 0.
INSTANTIATE_TEST_SUITE_P(Readings, DrainRateBetween,
                         ::testing::Values(
                             /* loopback: packets arrive at gigabytes a second, the peer reads 300 MB/s */
                             drain_case{"ReceiverSlowerThanThePackets", 2000, 600000, 3000000000u, 300000000},
                             /* a slow link's acknowledgements bunched into a short interval */
                             drain_case{"AckBurstCappedByDeliveryRate", 2000, 6000, 625000, 625000},
                             drain_case{"KernelWithoutDeliveryRate", 4000, 10000, 0, 2500000},
                             drain_case{"NothingAcknowledged", 2000, 0, 625000, 0},
                             drain_case{"NotInTimeOrder", 0, 1000, 625000, 0}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// The first reading has nothing to compare with, so only the second sets the rate: 450000000 /
// 4000 = 112500 bytes.
TEST(KernelQueueRule, StartsAtTheSmallestQueueUntilTwoReadingsMeasureTheLink)
{
    kernel_queue_rule rule;
    EXPECT_EQ(rule.rate, 0u);
    EXPECT_EQ(rule.bytes, smallest_kernel_queue) << "conservative before anything is measured";
    simulated_link link;
    kernel_queue_follow(rule, link.read(450000000, 50));
    EXPECT_EQ(rule.rate, 0u);
    EXPECT_EQ(rule.bytes, smallest_kernel_queue) << "one reading measures nothing";
    kernel_queue_follow(rule, link.read(450000000, 50));
    EXPECT_EQ(rule.rate, 450000000u);
    EXPECT_EQ(rule.bytes, 112500);
}

// A faster reading is taken at once, with no window to wait out: 100000000 / 4000 = 25000 bytes.
TEST(KernelQueueRule, RisesAtOnceWhenTheLinkSpeedsUp)
{
    kernel_queue_rule rule;
    simulated_link link;
    kernel_queue_follow(rule, link.read(1000000, 20000));
    kernel_queue_follow(rule, link.read(1000000, 20000));
    kernel_queue_follow(rule, link.read(100000000, 20000));
    EXPECT_EQ(rule.rate, 100000000u);
    EXPECT_EQ(rule.bytes, 25000);
}

/* A link that slows down from fast to slow at `change_us`: readings every
 * 2 ms as the sampler takes them. */
struct slowdown_case {
    const char *name;
    uint32_t rtt_us;
    uint64_t fast;
    uint64_t slow;
};

void PrintTo(const slowdown_case &c, std::ostream *os)
{
    *os << c.name;
}

class KernelQueueSlowdown : public ::testing::TestWithParam<slowdown_case> {};

TEST_P(KernelQueueSlowdown, FollowsWithinAFewRoundTripsButNotOnOneLowReading)
{
    const slowdown_case &c = GetParam();
    // The window is the larger of smallest_rate_window_us (10 ms, going by the 20 ms bound below)
    // and two round trips. That is 10 ms for the loopback link and 120 ms for the 60 ms link.
    const int64_t window = std::max<int64_t>(smallest_rate_window_us, 2 * int64_t{c.rtt_us});
    const int64_t change_us = 1000000;
    kernel_queue_rule rule;
    simulated_link link;
    int64_t followed_at = 0;
    while (link.at_us < change_us + 10 * window && !followed_at) {
        // A reading counts as slow once its interval reaches past change_us.
        const bool slow = link.at_us + kernel_queue_sample_us > change_us;
        kernel_queue_follow(rule, link.read(slow ? c.slow : c.fast, c.rtt_us));
        // For one whole window after the change the rate must stay fast. After that it must reach
        // the slow rate within two windows plus one sample.
        if (link.at_us > change_us && link.at_us < change_us + window) {
            ASSERT_EQ(rule.rate, c.fast) << "one window of low readings (an idle moment) keeps the queue, at "
                                         << link.at_us - change_us << " us";
        }
        if (rule.rate == c.slow)
            followed_at = link.at_us;
    }
    ASSERT_NE(followed_at, 0) << "the slow link was never followed";
    const int64_t late = followed_at - change_us;
    EXPECT_LE(late, 2 * window + kernel_queue_sample_us);
    EXPECT_LE(late, std::max<int64_t>(4 * int64_t{c.rtt_us}, 2 * smallest_rate_window_us) + kernel_queue_sample_us)
        << "within four round trips (20 ms on a short one)";
    // Once the slow rate is followed, the queue is sized by the same formula as
    // kernel_queue_for_rate.
    EXPECT_EQ(rule.bytes, kernel_queue_for_rate(c.slow));
}

INSTANTIATE_TEST_SUITE_P(Links, KernelQueueSlowdown,
                         ::testing::Values(slowdown_case{"Loopback", 50, 900000000, 100000000},
                                           slowdown_case{"LanToHundredMbit", 2000, 100000000, 12500000},
                                           slowdown_case{"HundredToFiveMbit", 60000, 12500000, 625000},
                                           slowdown_case{"SlowUplinkLongRoundTrip", 150000, 2500000, 250000}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// A reading with nothing acknowledged over a second drops the rule back to rate 0 and the smallest
// queue. That reading then serves as the earlier one, so the very next reading already sets
// 2500000 B/s.
TEST(KernelQueueRule, StartsAfreshAfterSilence)
{
    kernel_queue_rule rule;
    simulated_link link;
    kernel_queue_follow(rule, link.read(400000000, 100));
    kernel_queue_follow(rule, link.read(400000000, 100));
    ASSERT_EQ(rule.bytes, kernel_queue_for_rate(400000000));
    /* Nothing sent for a second: conservative again, then the new rate. */
    kernel_queue_follow(rule, link.read(0, 100, 1000000));
    EXPECT_EQ(rule.rate, 0u);
    EXPECT_EQ(rule.bytes, smallest_kernel_queue);
    kernel_queue_follow(rule, link.read(2500000, 100));
    EXPECT_EQ(rule.rate, 2500000u);
}

TEST(KernelQueueRule, KeepsMeasuringWhenReadingsComeFarApart)
{
    /* A slow link whose socket calls the sender only every 30 ms, three of
     * the shortest windows: every reading still measures it. */
    kernel_queue_rule rule;
    simulated_link link;
    for (int i = 0; i < 10; i++) {
        // Readings 30 ms apart at 625000 B/s drain 18750 bytes each; from the second reading on,
        // the rate must hold.
        kernel_queue_follow(rule, link.read(625000, 1000, 30000));
        if (i > 0) {
            EXPECT_EQ(rule.rate, 625000u) << "reading " << i;
        }
    }
}

// With a time given, bytes = rate × time: 450000000 × 1000 us = 450000. The time is capped at
// largest_kernel_queue_us (2000 us, as 900000 shows), and the bytes stay between the same bounds.
// For example, 2500000 × 2000 us = 5000 rises to 16384.
TEST(KernelQueueForRate, HoldsTheTimeItIsGivenWithinTheSameBounds)
{
    EXPECT_EQ(kernel_queue_for_rate(450000000, 1000), 450000);
    EXPECT_EQ(kernel_queue_for_rate(450000000, largest_kernel_queue_us), 900000);
    EXPECT_EQ(kernel_queue_for_rate(450000000, 10 * largest_kernel_queue_us), 900000) << "never more time";
    EXPECT_EQ(kernel_queue_for_rate(12500000, largest_kernel_queue_us), 25000);
    EXPECT_EQ(kernel_queue_for_rate(2500000, largest_kernel_queue_us), smallest_kernel_queue);
    EXPECT_EQ(kernel_queue_for_rate(0, largest_kernel_queue_us), smallest_kernel_queue);
    EXPECT_EQ(kernel_queue_for_rate(std::numeric_limits<uint64_t>::max(), largest_kernel_queue_us), 8 << 20);
}

/* A sender that comes back late (the kernel had sent everything) gets
 * more time held; one that keeps coming back in time gets it taken back. */
TEST(KernelQueueRule, TimeHeldFollowsHowTheSenderComesBack)
{
    // Two readings at 400000000 B/s with the base time of 250 us give 100000 bytes.
    kernel_queue_rule rule;
    simulated_link link;
    kernel_queue_follow(rule, link.read(400000000, 50));
    kernel_queue_follow(rule, link.read(400000000, 50));
    ASSERT_EQ(rule.bytes, 100000);

    const struct {
        // Per the comments above, 0 unsent bytes means the kernel had run dry when the sender came
        // back (late), and 4096 means data was still waiting (in time).
        uint32_t notsent;
        int repeat;
        int64_t queue_us;
        int32_t bytes;
        const char *why;
    } steps[] = {
        {0, 1, 500, 200000, "late once: twice the time"},
        {0, 2, 2000, 800000, "late again: doubling up to the largest"},
        {0, 1, 2000, 800000, "never more than the largest"},
        {4096, kernel_queue_calm_answers - 1, 2000, 800000, "in time, but not yet long enough"},
        {4096, 1, 1500, 600000, "a quarter less after a run in time"},
        {4096, kernel_queue_calm_answers - 1, 1500, 600000, "the run starts again"},
        {0, 1, 2000, 800000, "late: up again, and the run is broken"},
        {4096, 8 * kernel_queue_calm_answers, 250, 100000, "down a quarter at a time, never below the base"},
    };
    // Late answers double the time, 250 to 500 to 1000 to 2000 us. A run of
    // kernel_queue_calm_answers in-time answers cuts a quarter, 2000 to 1500, and a late answer
    // breaks the run. Eight runs of cuts are enough to reach the 250 us floor.
    for (const auto &step : steps) {
        for (int i = 0; i < step.repeat; i++)
            kernel_queue_answered(rule, step.notsent);
        EXPECT_EQ(rule.queue_us, step.queue_us) << step.why;
        EXPECT_EQ(rule.bytes, step.bytes) << step.why;
    }

    // One late answer lifts the time to 500 us. The link then drops to 100000000 B/s, and the 30
    // ms reading covers more than the shortest window of low readings, so the rate follows:
    // 100000000 × 500 us = 50000 bytes.
    kernel_queue_answered(rule, 0);
    kernel_queue_follow(rule, link.read(100000000, 50));
    kernel_queue_follow(rule, link.read(100000000, 50));
    kernel_queue_follow(rule, link.read(100000000, 50, 30000));
    EXPECT_EQ(rule.rate, 100000000u);
    EXPECT_EQ(rule.bytes, 50000) << "the time held applies to the rate that the link measures";
}

// Sets up a real loopback connection. Skipped where TCP_INFO lacks delivery figures.
class KernelQueueSampler : public ::testing::Test {
  protected:
    void SetUp() override
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // The port was left 0, so the kernel picks one; getsockname reads it back for connect.
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
        sender = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(sender, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
        receiver = accept(listener, nullptr, nullptr);
        ASSERT_GE(receiver, 0);
        link_drain_sample probe;
        if (!read_link_drain(sender, 0, probe))
            GTEST_SKIP() << "the system reports no TCP_INFO with delivery figures (qemu-user does not pass it on); "
                            "the sampler then keeps the conservative queue";
    }
    void TearDown() override
    {
        for (int fd : {sender, receiver, listener})
            if (fd >= 0)
                close(fd);
    }
    /* Sends a block, has it read and waits (at most a second) until the
     * sender's kernel has its acknowledgement. */
    void move_block()
    {
        // The 64 KiB buffer is static, so it stays off the stack. MSG_WAITALL makes the receiver
        // take the whole block, then the acknowledgement is polled each millisecond, up to 1000
        // times.
        static char block[65536];
        link_drain_sample before;
        ASSERT_TRUE(read_link_drain(sender, 0, before));
        ASSERT_EQ(send(sender, block, sizeof(block), 0), static_cast<ssize_t>(sizeof(block)));
        ASSERT_EQ(recv(receiver, block, sizeof(block), MSG_WAITALL), static_cast<ssize_t>(sizeof(block)));
        link_drain_sample now;
        for (int i = 0;
             i < 1000 && read_link_drain(sender, 0, now) && now.bytes_acked < before.bytes_acked + sizeof(block); i++)
            usleep(1000);
        ASSERT_GE(now.bytes_acked, before.bytes_acked + sizeof(block));
    }
    int lowat() const
    {
        // Stays -1 if getsockopt fails, so a failed read cannot match a real queue size.
        int value = -1;
        socklen_t length = sizeof(value);
        EXPECT_EQ(getsockopt(sender, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, &length), 0);
        return value;
    }
    // Each descriptor is -1 until opened, so TearDown closes only what SetUp got.
    int listener = -1, sender = -1, receiver = -1;
};

TEST_F(KernelQueueSampler, SetsTheConservativeQueueThenAsksAtMostEverySampleInterval)
{
    kernel_queue_sampler sampler;
    sampler.rule.rate = 123; /* left from an earlier connection */
    // Times are passed in by the test. kernel_queue_start clears the rule left from before and
    // applies the smallest queue to the socket.
    kernel_queue_start(sampler, sender);
    EXPECT_EQ(sampler.rule.rate, 0u);
    EXPECT_EQ(lowat(), smallest_kernel_queue);

    ASSERT_NO_FATAL_FAILURE(move_block());
    kernel_queue_sample(sampler, sender, 1000000);
    EXPECT_EQ(sampler.last_sample_us, 1000000);
    EXPECT_GE(sampler.rule.last.bytes_acked, 65536u);
    EXPECT_EQ(lowat(), smallest_kernel_queue) << "one reading measures nothing";

    // A sample within kernel_queue_sample_us of the last one is skipped; one exactly that much
    // later is taken.
    kernel_queue_sample(sampler, sender, 1000000 + kernel_queue_sample_us - 1);
    EXPECT_EQ(sampler.last_sample_us, 1000000) << "not asked again so soon";
    ASSERT_NO_FATAL_FAILURE(move_block());
    kernel_queue_sample(sampler, sender, 1000000 + kernel_queue_sample_us);
    EXPECT_EQ(sampler.last_sample_us, 1000000 + kernel_queue_sample_us);
    EXPECT_GT(sampler.rule.rate, 0u) << "65536 bytes acknowledged in 2 ms of the time given";
    EXPECT_EQ(lowat(), sampler.rule.bytes);
}

TEST_F(KernelQueueSampler, AnIdleKernelAtTheSendersReturnRaisesTheQueue)
{
    kernel_queue_sampler sampler;
    kernel_queue_start(sampler, sender);
    ASSERT_NO_FATAL_FAILURE(move_block());
    kernel_queue_sample(sampler, sender, 1000000);
    ASSERT_NO_FATAL_FAILURE(move_block());
    kernel_queue_sample(sampler, sender, 1000000 + kernel_queue_sample_us);
    ASSERT_GT(sampler.rule.rate, 0u);
    const int32_t before = sampler.rule.bytes;

    /* Everything was acknowledged: the kernel held nothing unsent. */
    kernel_queue_check_answer(sampler, sender, 2000000);
    EXPECT_EQ(sampler.last_answer_us, 2000000);
    EXPECT_EQ(sampler.rule.queue_us, 2 * kernel_queue_us);
    EXPECT_GE(sampler.rule.bytes, before);
    EXPECT_EQ(lowat(), sampler.rule.bytes);

    kernel_queue_check_answer(sampler, sender, 2000000 + kernel_queue_sample_us - 1);
    EXPECT_EQ(sampler.last_answer_us, 2000000) << "not asked again so soon";
    EXPECT_EQ(sampler.rule.queue_us, 2 * kernel_queue_us);

    // hold_least puts the time back to the base and applies it at once, without waiting for a run
    // of in-time answers.
    kernel_queue_hold_least(sampler, sender);
    EXPECT_EQ(sampler.rule.queue_us, kernel_queue_us);
    EXPECT_EQ(sampler.rule.bytes, before);
    EXPECT_EQ(lowat(), before) << "back to the least at once";

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // A Unix socket and -1 both fail the TCP read, so neither the answer time nor the held time
    // changes.
    kernel_queue_check_answer(sampler, pair[0], 3000000);
    kernel_queue_check_answer(sampler, -1, 4000000);
    EXPECT_EQ(sampler.last_answer_us, 2000000) << "a socket without a TCP send queue tells nothing";
    EXPECT_EQ(sampler.rule.queue_us, kernel_queue_us);
    close(pair[0]);
    close(pair[1]);
}

TEST_F(KernelQueueSampler, ANonTcpDescriptorChangesNothing)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    kernel_queue_sampler sampler;
    // Without TCP information the sampler leaves the rule and the socket option as they were, so
    // applied stays 0.
    kernel_queue_sample(sampler, pair[0], 5000);
    kernel_queue_sample(sampler, -1, 9000);
    EXPECT_EQ(sampler.last_sample_us, 0);
    EXPECT_EQ(sampler.rule.bytes, smallest_kernel_queue);
    EXPECT_EQ(sampler.applied, 0);
    close(pair[0]);
    close(pair[1]);
}

} // namespace

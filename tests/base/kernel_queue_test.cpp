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

#include <cstdint>
#include <algorithm>
#include <limits>
#include <ostream>
#include <string>

#include "base/kernel_queue.h"

namespace {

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

TEST_P(KernelQueueForRate, HoldsFiveMsOfSendingWithinItsBounds)
{
    EXPECT_EQ(kernel_queue_for_rate(GetParam().bytes_per_second), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, KernelQueueForRate,
    ::testing::Values(rate_case{"NothingMeasured", 0, 16384}, rate_case{"TwoMbit", 250000, 16384},
                      rate_case{"TwentyMbit", 2500000, 16384}, rate_case{"JustAboveTheSmallest", 3277000, 16385},
                      rate_case{"HundredMbit", 12500000, 62500}, rate_case{"FourMiBPerSecond", 4u << 20, 20971},
                      rate_case{"WhereTheLimitUsedToEnd", 209715200, 1048576},
                      rate_case{"Loopback450MiB", 450u << 20, 2359296},
                      rate_case{"JustBelowTheLargest", 1677721599, 8388607},
                      rate_case{"AtTheLargest", 1677721600, 8 << 20},
                      rate_case{"NoOverflowAtTheTop", std::numeric_limits<uint64_t>::max(), 8 << 20}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

link_drain_sample sample_at(int64_t at_us, uint64_t rate, uint32_t rtt_us)
{
    link_drain_sample s;
    s.at_us = at_us;
    s.delivery_rate = rate;
    s.rtt_us = rtt_us;
    return s;
}

TEST(KernelQueueRule, StartsAtTheSmallestQueueAndTakesTheFirstReading)
{
    kernel_queue_rule rule;
    EXPECT_EQ(rule.rate, 0u);
    EXPECT_EQ(rule.bytes, smallest_kernel_queue) << "conservative before anything is measured";
    kernel_queue_follow(rule, sample_at(1000, 450u << 20, 50));
    EXPECT_EQ(rule.rate, 450u << 20);
    EXPECT_EQ(rule.bytes, 2359296);
}

TEST(KernelQueueRule, RisesAtOnceWhenTheLinkSpeedsUp)
{
    kernel_queue_rule rule;
    kernel_queue_follow(rule, sample_at(1000, 1000000, 20000));
    kernel_queue_follow(rule, sample_at(3000, 100000000, 20000));
    EXPECT_EQ(rule.rate, 100000000u);
    EXPECT_EQ(rule.bytes, 500000);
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
    const int64_t window = std::max<int64_t>(smallest_rate_window_us, 2 * int64_t{c.rtt_us});
    const int64_t change_us = 1000000;
    kernel_queue_rule rule;
    int64_t followed_at = 0;
    for (int64_t t = kernel_queue_sample_us; t < change_us + 10 * window && !followed_at;
         t += kernel_queue_sample_us) {
        kernel_queue_follow(rule, sample_at(t, t < change_us ? c.fast : c.slow, c.rtt_us));
        if (t >= change_us && t < change_us + window) {
            ASSERT_EQ(rule.rate, c.fast) << "one window of low readings (an idle moment) keeps the queue, at "
                                         << t - change_us << " us";
        }
        if (rule.rate == c.slow)
            followed_at = t;
    }
    ASSERT_NE(followed_at, 0) << "the slow link was never followed";
    const int64_t late = followed_at - change_us;
    EXPECT_LE(late, 2 * window + kernel_queue_sample_us);
    EXPECT_LE(late, std::max<int64_t>(4 * int64_t{c.rtt_us}, 2 * smallest_rate_window_us) + kernel_queue_sample_us)
        << "within four round trips (20 ms on a short one)";
    EXPECT_EQ(rule.bytes, kernel_queue_for_rate(c.slow));
}

INSTANTIATE_TEST_SUITE_P(Links, KernelQueueSlowdown,
                         ::testing::Values(slowdown_case{"Loopback", 50, 900u << 20, 100u << 20},
                                           slowdown_case{"LanToHundredMbit", 2000, 100000000, 12500000},
                                           slowdown_case{"HundredToFiveMbit", 60000, 12500000, 625000},
                                           slowdown_case{"SlowUplinkLongRoundTrip", 150000, 2500000, 250000}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(KernelQueueRule, StartsAfreshAfterSilence)
{
    kernel_queue_rule rule;
    kernel_queue_follow(rule, sample_at(1000, 400u << 20, 100));
    /* Nothing sent for a second: the next reading alone counts. */
    kernel_queue_follow(rule, sample_at(1001000, 2500000, 100));
    EXPECT_EQ(rule.rate, 2500000u);
    EXPECT_EQ(rule.bytes, smallest_kernel_queue);
}

class KernelQueueSampler : public ::testing::Test {
  protected:
    void SetUp() override
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
        sender = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(sender, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
        receiver = accept(listener, nullptr, nullptr);
        ASSERT_GE(receiver, 0);
    }
    void TearDown() override
    {
        for (int fd : {sender, receiver, listener})
            if (fd >= 0)
                close(fd);
    }
    int lowat() const
    {
        int value = -1;
        socklen_t length = sizeof(value);
        EXPECT_EQ(getsockopt(sender, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, &length), 0);
        return value;
    }
    int listener = -1, sender = -1, receiver = -1;
};

TEST_F(KernelQueueSampler, SetsTheConservativeQueueThenAsksAtMostEverySampleInterval)
{
    kernel_queue_sampler sampler;
    sampler.rule.rate = 123; /* left from an earlier connection */
    kernel_queue_start(sampler, sender);
    EXPECT_EQ(sampler.rule.rate, 0u);
    EXPECT_EQ(lowat(), smallest_kernel_queue);

    char block[65536] = {};
    ASSERT_EQ(send(sender, block, sizeof(block), 0), static_cast<ssize_t>(sizeof(block)));
    ASSERT_EQ(recv(receiver, block, sizeof(block), MSG_WAITALL), static_cast<ssize_t>(sizeof(block)));
    kernel_queue_sample(sampler, sender, 1000000);
    EXPECT_EQ(sampler.last_sample_us, 1000000);
    EXPECT_GT(sampler.rule.rate, 0u) << "the socket's delivery rate";
    EXPECT_EQ(lowat(), sampler.rule.bytes);

    kernel_queue_sample(sampler, sender, 1000000 + kernel_queue_sample_us - 1);
    EXPECT_EQ(sampler.last_sample_us, 1000000) << "not asked again so soon";
    kernel_queue_sample(sampler, sender, 1000000 + kernel_queue_sample_us);
    EXPECT_EQ(sampler.last_sample_us, 1000000 + kernel_queue_sample_us);
}

TEST_F(KernelQueueSampler, ANonTcpDescriptorChangesNothing)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    kernel_queue_sampler sampler;
    kernel_queue_sample(sampler, pair[0], 5000);
    kernel_queue_sample(sampler, -1, 9000);
    EXPECT_EQ(sampler.last_sample_us, 0);
    EXPECT_EQ(sampler.rule.bytes, smallest_kernel_queue);
    EXPECT_EQ(sampler.applied, 0);
    close(pair[0]);
    close(pair[1]);
}

} // namespace

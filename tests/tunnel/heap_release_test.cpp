/*
 * The return of freed heap after a burst: when the timer is armed, and what
 * it does when it fires, on sequences of drains and firings.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tunnel/heap_release.h"

namespace {

// Drains are sized against this threshold: a drain that began with burst - 1 bytes arms nothing,
// while one that began with burst bytes can arm.
constexpr uint64_t burst = heap_release_burst_bytes;

/* One event: a drain that began with `bytes` waiting and left the queue
 * empty or not, the timer firing with the queue empty or not, or the tunnel
 * coming up. */
struct event {
    // Selects heap_release_on_timer, and it is checked before connected, so a firing event never
    // reads bytes.
    bool timer;
    bool connected;
    uint64_t bytes;
    // For a drain, whether it left the queue empty; for a firing, whether the queue was empty
    // then; connected events set it to true, and after_connect never reads it.
    bool empty;
    heap_release_step expected;
};

struct release_case {
    const char *name;
    std::vector<event> events;
};

void PrintTo(const release_case &c, std::ostream *os)
{
    *os << c.name;
}

event drain(uint64_t bytes, bool empty, heap_release_step expected)
{
    return {false, false, bytes, empty, expected};
}

event fire(bool empty, heap_release_step expected)
{
    // A firing carries no byte count, so bytes stays 0.
    return {true, false, 0, empty, expected};
}

event connected(heap_release_step expected)
{
    return {false, true, 0, true, expected};
}

using step = heap_release_step;

// Each case runs on a fresh state. In DrainsMeanwhileDelayTheRelease, the 100-byte drain while
// armed returns none, so the first firing rearms and only the second releases. In
// WaitingMessagesDisarm, a firing with messages waiting disarms, and the timer is armed again only
// when a later drain leaves the queue empty.
const release_case cases[] = {
    {"SmallDrainsNeverArm", {drain(burst - 1, true, step::none), drain(4096, true, step::none)}},
    {"BurstArmsOnceTheQueueIsEmpty",
     {drain(burst, false, step::none), drain(burst / 2, true, step::arm), fire(true, step::release)}},
    {"ArmedOnlyOnce", {drain(burst, true, step::arm), drain(burst, true, step::none), drain(10, true, step::none)}},
    {"DrainsMeanwhileDelayTheRelease",
     {drain(burst, true, step::arm), drain(100, true, step::none), fire(true, step::rearm), fire(true, step::release)}},
    {"WaitingMessagesDisarmUntilTheNextEmptyDrain",
     {drain(2 * burst, true, step::arm), fire(false, step::disarm), drain(10, false, step::none),
      drain(10, true, step::arm), fire(true, step::release)}},
    {"AfterAReleaseTheNextBurstStartsOver",
     {drain(burst, true, step::arm), fire(true, step::release), drain(burst - 1, true, step::none),
      drain(burst, true, step::arm)}},
    {"TheTunnelComingUpReleasesAfterTheQuietPeriod", {connected(step::arm), fire(true, step::release)}},
    {"ComingUpWhileArmedArmsNoSecondTimer",
     {drain(burst, true, step::arm), connected(step::none), fire(true, step::rearm), fire(true, step::release)}},
    {"MessagesWaitingAfterComingUpDelayTheRelease",
     {connected(step::arm), fire(false, step::disarm), drain(10, false, step::none), drain(10, true, step::arm),
      fire(true, step::release), drain(burst - 1, true, step::none)}},
};

class HeapRelease : public ::testing::TestWithParam<release_case> {};

TEST_P(HeapRelease, Steps)
{
    // Default-constructed for each case, so no sequence sees another's timer.
    heap_release_state state;
    int n = 0;
    for (const event &e : GetParam().events) {
        SCOPED_TRACE("event " + std::to_string(n++));
        step got = e.timer       ? heap_release_on_timer(state, e.empty)
                   : e.connected ? heap_release_after_connect(state)
                                 : heap_release_after_drain(state, e.bytes, e.empty);
        // Compared as int so that a mismatch prints as numbers rather than as the raw bytes of the
        // enum.
        EXPECT_EQ(static_cast<int>(got), static_cast<int>(e.expected));
    }
}

// Each instantiated test is named after the case's name field, so that field must be a valid
// test-name identifier.
INSTANTIATE_TEST_SUITE_P(Cases, HeapRelease, ::testing::ValuesIn(cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

} // namespace

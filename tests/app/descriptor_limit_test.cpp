/*
 * The descriptor limit the agent runs with: the one it was started with, up
 * to what it can use.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "app/app.h"

namespace {

// started_with is the soft limit the process starts with; runs_with is what
// usable_descriptor_limit must give back for it.
struct limit_case {
    const char *name;
    rlim_t started_with;
    rlim_t runs_with;
};

void PrintTo(const limit_case &c, std::ostream *os)
{
    *os << c.name;
}

// Limits up to max_useful_descriptors are kept as they are; any above, RLIM_INFINITY included,
// come down to it.
const limit_case cases[] = {
    {"SystemdDefault", 1024, 1024},
    {"Raised", 20000, 20000},
    {"JustBelowTheCap", max_useful_descriptors - 1, max_useful_descriptors - 1},
    {"AtTheCap", max_useful_descriptors, max_useful_descriptors},
    {"JustAboveTheCap", max_useful_descriptors + 1, max_useful_descriptors},
    {"ContainerRuntime", 1048576, max_useful_descriptors},
    {"Unlimited", RLIM_INFINITY, max_useful_descriptors},
};

class DescriptorLimit : public ::testing::TestWithParam<limit_case> {};

TEST_P(DescriptorLimit, UsableLimit)
{
    EXPECT_EQ(usable_descriptor_limit(GetParam().started_with), GetParam().runs_with);
}

INSTANTIATE_TEST_SUITE_P(Cases, DescriptorLimit, ::testing::ValuesIn(cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// Raises the soft limit to the hard one, so that apply_descriptor_limit has something to lower,
// and checks that it lowers the soft limit to the cap and leaves the hard limit alone.
TEST(DescriptorLimitApplied, LowersOnlyTheSoftLimit)
{
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Where the hard limit is not above the cap, the soft limit cannot be raised past it and there
    // is nothing to test.
    if (saved.rlim_max <= max_useful_descriptors)
        GTEST_SKIP() << "the hard limit leaves no room above the cap here";
    rlimit raised = saved;
    raised.rlim_cur = saved.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    apply_descriptor_limit();
    rlimit now{};
    getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, max_useful_descriptors);
    EXPECT_EQ(now.rlim_max, saved.rlim_max);
    // Puts back the limits the test process had before.
    setrlimit(RLIMIT_NOFILE, &saved);
}

} // namespace

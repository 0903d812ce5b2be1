/*
 * The provisioning chain run in-process against a real corlan-devcloud,
 * with the restart delay and the 401 schedule shortened through the time
 * seam: restarts with a fresh library context, the sticky cookie across
 * them, and the whole 401 schedule.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "agent_test_support.h"
#include "app/app.h"
#include "devcloud_fixture.h"

using agenttest::arguments;

namespace {

// Counts the calls to fake_sleep; the restart delay passes through it, so the restart test expects
// one sleep for its one restart and the schedule test expects none.
unsigned sleeps;
std::function<void()> on_pass;
std::chrono::steady_clock::time_point deadline;

// Stands in for the restart delay. It returns at once, so a restart costs no wall time, and it
// only counts the call.
unsigned int fake_sleep(unsigned int)
{
    sleeps++;
    return 0;
}

// Runs on every service pass of the agent: first the test's own step, then the deadline check.
// Past the deadline it records a failure with the captured log and asks the run to stop, so a
// stuck chain fails the test instead of hanging the suite.
void service_pass(void *)
{
    if (on_pass)
        on_pass();
    if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "run did not finish in time; log:\n" << agenttest::log_text();
        request_stop();
    }
}

class ProvisioningFlowTest : public testing::Test {
  protected:
    // Resets the agent and starts log capture before the hook is installed, then clears the
    // counters and starts the 30 s deadline.
    void SetUp() override
    {
        agenttest::reset_agent();
        agenttest::capture_logs();
        set_service_hook(service_pass, nullptr);
        sleeps = 0;
        on_pass = nullptr;
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    }
    // The lambda in on_pass captures the test's locals by reference, and those are gone once the
    // test ends.
    void TearDown() override { on_pass = nullptr; }

    // A password and a serial but no token make the agent start in device mode, at the token
    // service. The agent's stdout is captured and dropped, and its exit code is returned.
    int run_device_mode(testsupport::devcloud &cloud)
    {
        agenttest::scoped_env env({{"QOR_API_PASSWORD", "secret"}, {"QOR_API_HOST", "localhost"}});
        arguments argv({"--serial", "cam-1", "--port", std::to_string(cloud.port()), "--ca-file", cloud.ca_file(), "-f",
                        "web:http:127.0.0.1:9"});
        testing::internal::CaptureStdout();
        int rc = run_agent(argv.argc(), argv.argv());
        testing::internal::GetCapturedStdout();
        return rc;
    }

    agenttest::clean_env env_;
};

TEST_F(ProvisioningFlowTest, RestartKeepsStickyCookieAndGetsAWorkingTlsContext)
{
    testsupport::devcloud cloud({false, "localhost", {"CAM-1:SECRET"}, {}});
    ASSERT_TRUE(cloud.ready());
    set_time_seam(fake_sleep, 0);
    cloud.script("tunnel", 502); /* the first tunnel fails: the chain runs again */
    bool scripted = false;
    // After the first endpoint arrives, the next proxy API answer is scripted as 403. The run
    // stops once the endpoint has been received twice, which is after the restart.
    on_pass = [&] {
        if (!scripted && agenttest::log_contains("Successfully received ws endpoint")) {
            cloud.script("proxy_api", 403); /* the next pass of the chain is refused */
            scripted = true;
        }
        if (agenttest::log_count("Successfully received ws endpoint") == 2)
            request_stop();
    };
    EXPECT_EQ(run_device_mode(cloud), 0);

    // Traced: token 1, then endpoint 1 without a cookie, then the tunnel's 502; token 2, then
    // endpoint 2 with the cookie refused by 403, the invalid token and one restart; token 3, then
    // endpoint 3 with the cookie and a 200, then the stop.
    EXPECT_EQ(sleeps, 1u);
    EXPECT_EQ(agenttest::log_count("Starting Corlan Client\n"), 2u);
    EXPECT_EQ(agenttest::log_count("Access token is invalid."), 1u);
    auto endpoint_requests = cloud.requests("proxy_api");
    ASSERT_EQ(endpoint_requests.size(), 3u) << agenttest::log_text();
    EXPECT_EQ(endpoint_requests[0].cookie, "");
    EXPECT_EQ(endpoint_requests[1].cookie, "QOR_PROXY_STICKY=devcloud-1");
    EXPECT_EQ(endpoint_requests[2].cookie, "QOR_PROXY_STICKY=devcloud-1") << "the cookie survives the restart";
    EXPECT_EQ(endpoint_requests[2].status, 200) << "TLS works in the context created after the restart";
    EXPECT_EQ(cloud.requests("token").size(), 3u) << "device mode re-runs the chain from the token request";
}

TEST_F(ProvisioningFlowTest, UnauthorizedScheduleEndsAfter43Retries)
{
    testsupport::devcloud cloud({false, "localhost", {}, {}}); /* no device: every answer is 401 */
    ASSERT_TRUE(cloud.ready());
    set_time_seam(fake_sleep, 10); /* one second of the schedule lasts 10 us */
    EXPECT_EQ(run_device_mode(cloud), 0);

    // One first request plus 43 retries gives 44. The schedule sums to 15×60 +
    // 120+240+480+960+1920 + 23×3600 = 87420 s, about 0.87 s at 10 us a second.
    EXPECT_EQ(cloud.requests("token").size(), 44u);
    EXPECT_EQ(agenttest::log_count("Access token not found on provisioning server\n"), 44u);
    EXPECT_EQ(agenttest::log_count("Maximum auth token provisioning retries (43) exceeded.\n"), 1u);
    EXPECT_EQ(sleeps, 0u) << "the end of the schedule is no restart";
    for (unsigned n = 1; n <= 43; n++) {
        // Attempts 1 to 15 wait 60 s and 16 to 20 double from 120 to 1920 s. From 21 on the wait
        // is capped at 3600 s, since 120<<5 = 3840 would pass it.
        unsigned delay = n <= 15 ? 60 : n >= 21 ? 3600 : 120u << (n - 16);
        std::string line = "Scheduling auth token retry in " + std::to_string(delay) + " s (attempt " +
                           std::to_string(n) + "/43; first 15 @ 60s, then exp from 120s cap 3600s)\n";
        EXPECT_EQ(agenttest::log_count(line), 1u) << line;
    }
}

TEST_F(ProvisioningFlowTest, ScheduleStartsOverAfterA200)
{
    testsupport::devcloud cloud({false, "localhost", {"CAM-1:SECRET"}, {}});
    ASSERT_TRUE(cloud.ready());
    set_time_seam(fake_sleep, 10);
    // The first ten token answers are 401, so attempts 1 to 10 are logged before the 200.
    cloud.script("token", 401, "{}", 10);
    cloud.script("tunnel", 502); /* the tunnel fails: the chain runs again from the token request */
    bool scripted = false;
    // Once the token arrives, the next token request is scripted as 401. The tunnel's 502 makes
    // the chain ask again, and a second "attempt 1/43" shows that the 200 reset the count, so the
    // run stops there.
    on_pass = [&] {
        if (!scripted && agenttest::log_contains("Successfully received auth token")) {
            cloud.script("token", 401); /* the chain's next token request */
            scripted = true;
        }
        if (agenttest::log_count("(attempt 1/43;") == 2)
            request_stop();
    };
    EXPECT_EQ(run_device_mode(cloud), 0);
    EXPECT_EQ(agenttest::log_count("(attempt 10/43;"), 1u);
    EXPECT_EQ(agenttest::log_count("(attempt 11/43;"), 0u);
    EXPECT_EQ(agenttest::log_count("Scheduling auth token retry in 60 s (attempt 1/43;"), 2u);
}

} // namespace

/*
 * The tunnel's reconnect without a network: the close event on the
 * stand-in handle, with the start mode and the tunnel's age set by the
 * test, and the target and backoff count of the retry it schedules.
 */
#include <gtest/gtest.h>

#include "agent_test_support.h"
#include "library_stand_in.h"
#include "provisioning/provisioning.h"
#include "tunnel/tunnel.h"
#include "wire/tunnel_messages.h"

namespace {

class TunnelReconnectTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        agenttest::reset_agent();
        agenttest::reset_stand_in();
        agenttest::capture_logs();
    }
    void close_tunnel()
    {
        websocket_callback(agenttest::stand_in(), LWS_CALLBACK_CLIENT_CLOSED, &tunnel_part().tunnel_conn, nullptr, 0);
    }
};

/* The settings that a fleet shares can hold a token, a password and a
 * serial at once: the start's choice holds for every reconnect. */
TEST_F(TunnelReconnectTest, EveryReconnectKeepsTheModeOfTheStart)
{
    struct {
        const char *name;
        int8_t token_mode;
        const char *auth_token, *api_password, *device_serial;
        sul_cb_t target;
    } cases[] = {
        {"TokenWithPassword", 1, "dG9rZW4=", "secret", "", proxy_api_connect},
        {"TokenWithPasswordAndSerial", 1, "dG9rZW4=", "secret", "ABC-1", proxy_api_connect},
        {"TokenAlone", 1, "dG9rZW4=", "", "", proxy_api_connect},
        {"DeviceWithItsFetchedToken", 0, "dG9rZW4=", "secret", "ABC-1", qor_token_api_connect},
        {"DeviceWithoutPassword", 0, "", "", "ABC-1", qor_token_api_connect},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        control_part().token_mode = c.token_mode;
        copy_bounded(provisioning_part().auth_token, sizeof(provisioning_part().auth_token), c.auth_token);
        copy_bounded(settings_part().api_password, sizeof(settings_part().api_password), c.api_password);
        copy_bounded(settings_part().device_serial, sizeof(settings_part().device_serial), c.device_serial);
        for (int lost = 0; lost < 10; lost++)
            close_tunnel();
        EXPECT_EQ(agenttest::stand_in_calls().retries, 10u);
        EXPECT_EQ(agenttest::stand_in_calls().retry_target, c.target);
    }
}

TEST_F(TunnelReconnectTest, BackoffStartsAgainAfterAStableTunnelOnly)
{
    const lws_usec_t second = 1000; /* the seam: a second lasts a millisecond */
    set_time_seam(nullptr, second);
    struct {
        const char *name;
        lws_usec_t up_for; /* 0: never established */
        uint16_t count_passed;
    } cases[] = {
        {"UpForSixtySeconds", 60 * second + 1, 0},
        {"UpForHours", 7200 * second, 0},
        {"UpForFiftyNineSeconds", 59 * second, 7},
        {"DroppedRightAfterTheUpgrade", 1, 7},
        {"NeverEstablished", 0, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        agenttest::reset_stand_in();
        tunnel_part().tunnel_conn.retry_count = 7;
        tunnel_part().established_at = c.up_for ? lws_now_usecs() - c.up_for : 0;
        close_tunnel();
        EXPECT_EQ(agenttest::stand_in_calls().retry_count, c.count_passed);
        EXPECT_EQ(tunnel_part().established_at, 0);
    }
    set_time_seam(nullptr, 0);
}

} // namespace

/*
 * The supervisor of the provisioning chain: for each stage and outcome, what
 * follows - the next stage scheduled on its own record, a retry on the
 * connection that failed (a lost tunnel from the start mode's first stage),
 * a restart or the end of the run - with the library's retry call answered
 * by the stand-in.
 */
#include <gtest/gtest.h>

#include "agent_test_support.h"
#include "library_stand_in.h"
#include "provisioning/provisioning.h"
#include "tunnel/tunnel.h"

namespace {

struct outcome_case {
    const char *name;
    chain_stage stage;
    stage_outcome outcome;
    int8_t token_mode;
    bool stop_before;        /* a stop was already asked for */
    int restart_after;       /* restart_requested afterwards (it starts at 0) */
    int stop_after;          /* stop_requested afterwards */
    size_t retries;          /* retries on the connection */
    sul_cb_t retry_target;   /* their target, when any */
    sul_cb_t next_scheduled; /* the step scheduled at once on its own record, or null */
};

void PrintTo(const outcome_case &c, std::ostream *os)
{
    *os << c.name;
}

/* A library context without listeners for the steps to be scheduled on. */
void create_context()
{
    lws_context_creation_info info{};
    info.protocols = protocols;
    info.port = CONTEXT_PORT_NO_LISTEN;
    control_part().context = lws_create_context(&info);
    ASSERT_NE(control_part().context.load(), nullptr);
}

void destroy_context()
{
    lws_context_destroy(control_part().context);
    control_part().context = nullptr;
}

class SupervisorTest : public ::testing::TestWithParam<outcome_case> {
  protected:
    void SetUp() override
    {
        agenttest::reset_agent();
        agenttest::reset_stand_in();
        agenttest::capture_logs();
        create_context();
        control_part().restart_requested = 0;
    }
    void TearDown() override { destroy_context(); }
};

/* The step that a sul carries once scheduled; null when none is pending. */
sul_cb_t scheduled(const connection_state &record)
{
    return record.sul.list.owner ? record.sul.cb : nullptr;
}

TEST_P(SupervisorTest, DecidesWhatFollowsAnOutcome)
{
    const outcome_case &c = GetParam();
    control_part().token_mode = c.token_mode;
    control_part().stop_requested = c.stop_before ? 1 : 0;
    connection_state *record =
        c.stage == chain_stage::tunnel ? &tunnel_part().tunnel_conn : &provisioning_part().token_conn;
    report_outcome(c.stage, c.outcome, c.outcome == stage_outcome::retry ? agenttest::stand_in() : nullptr, record);
    EXPECT_EQ(control_part().restart_requested, c.restart_after);
    EXPECT_EQ(control_part().stop_requested, c.stop_after);
    EXPECT_EQ(agenttest::stand_in_calls().retries, c.retries);
    if (c.retries) {
        EXPECT_EQ(agenttest::stand_in_calls().retry_target, c.retry_target);
    }
    sul_cb_t next = c.stage == chain_stage::token ? scheduled(provisioning_part().proxy_api_conn)
                                                  : scheduled(tunnel_part().tunnel_conn);
    EXPECT_EQ(next, c.next_scheduled);
}

const outcome_case outcome_cases[] = {
    {"TokenDoneAsksForTheEndpoint", chain_stage::token, stage_outcome::done, 0, false, 0, 0, 0, nullptr,
     proxy_api_connect},
    {"EndpointDoneOpensTheTunnel", chain_stage::endpoint, stage_outcome::done, 0, false, 0, 0, 0, nullptr,
     websocket_connect},
    {"TokenRetryAsksTheTokenServiceAgain", chain_stage::token, stage_outcome::retry, 0, false, 0, 0, 1,
     qor_token_api_connect, nullptr},
    {"EndpointRetryAsksTheProxyApiAgain", chain_stage::endpoint, stage_outcome::retry, 1, false, 0, 0, 1,
     proxy_api_connect, nullptr},
    {"LostTunnelInDeviceModeStartsAtTheTokenService", chain_stage::tunnel, stage_outcome::retry, 0, false, 0, 0, 1,
     qor_token_api_connect, nullptr},
    {"LostTunnelInTokenModeStartsAtTheProxyApi", chain_stage::tunnel, stage_outcome::retry, 1, false, 0, 0, 1,
     proxy_api_connect, nullptr},
    {"NoRetryOnceAStopWasAskedFor", chain_stage::tunnel, stage_outcome::retry, 0, true, 0, 1, 0, nullptr, nullptr},
    {"RestartEndsTheRunForANewStart", chain_stage::endpoint, stage_outcome::restart, 0, false, 1, 1, 0, nullptr,
     nullptr},
    {"StopEndsTheRun", chain_stage::token, stage_outcome::stop, 0, false, 0, 1, 0, nullptr, nullptr},
    {"RestartLaterOnlyMarksTheRun", chain_stage::tunnel, stage_outcome::restart_later, 0, false, 1, 0, 0, nullptr,
     nullptr},
};

INSTANTIATE_TEST_SUITE_P(Outcomes, SupervisorTest, ::testing::ValuesIn(outcome_cases),
                         [](const ::testing::TestParamInfo<outcome_case> &param) {
                             return std::string(param.param.name);
                         });

/* An attempt that the library refused before it began is made again by the
 * stage's policy, on the record it ran on, with the same step (a tunnel
 * that never started does not go back to provisioning); the token
 * service's own schedule restarts the backoff count. */
TEST_F(SupervisorTest, UnstartedAttemptsAndTheTokenScheduleRetryTheSameStep)
{
    struct {
        chain_stage stage;
        connection_state *record;
        sul_cb_t step;
    } cases[] = {
        {chain_stage::token, &provisioning_part().token_conn, qor_token_api_connect},
        {chain_stage::endpoint, &provisioning_part().proxy_api_conn, proxy_api_connect},
        {chain_stage::tunnel, &tunnel_part().tunnel_conn, websocket_connect},
    };
    for (const auto &c : cases) {
        report_outcome(c.stage, stage_outcome::retry, nullptr, c.record);
        EXPECT_EQ(scheduled(*c.record), c.step);
        EXPECT_EQ(c.record->retry_count, 1u);
    }
    provisioning_part().token_conn.retry_count = 9;
    report_retry_in(chain_stage::token, 60 * LWS_US_PER_SEC);
    EXPECT_EQ(scheduled(provisioning_part().token_conn), qor_token_api_connect);
    EXPECT_EQ(provisioning_part().token_conn.retry_count, 0u);
    EXPECT_EQ(agenttest::stand_in_calls().retries, 0u);
    EXPECT_EQ(control_part().stop_requested, 0);
}

/* The start's mode: a given access token starts at the proxy API, whatever
 * else is set; otherwise the device serial is named and the token service
 * comes first. */
TEST(SupervisorStart, TheModeFollowsTheGivenTokenAlone)
{
    struct {
        const char *name;
        const char *auth_token, *api_password;
        chain_stage first;
        bool serial_line;
    } cases[] = {
        {"TokenGiven", "dG9rZW4=", "", chain_stage::endpoint, false},
        {"TokenAndPassword", "dG9rZW4=", "secret", chain_stage::endpoint, false},
        {"PasswordOnly", "", "secret", chain_stage::token, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        agenttest::reset_agent();
        agenttest::capture_logs();
        create_context();
        copy_bounded(settings_part().device_serial, sizeof(settings_part().device_serial), "CAM-7");
        copy_bounded(settings_part().auth_token, sizeof(settings_part().auth_token), c.auth_token);
        copy_bounded(settings_part().api_password, sizeof(settings_part().api_password), c.api_password);
        start_chain();
        EXPECT_EQ(first_stage(), c.first);
        const connection_state &first =
            c.first == chain_stage::token ? provisioning_part().token_conn : provisioning_part().proxy_api_conn;
        EXPECT_EQ(scheduled(first), c.first == chain_stage::token ? qor_token_api_connect : proxy_api_connect);
        EXPECT_EQ(agenttest::log_contains("Device serial: CAM-7\n"), c.serial_line);
        destroy_context();
    }
}

} // namespace

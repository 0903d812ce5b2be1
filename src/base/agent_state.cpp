/*
 * The process-wide state record, the three retry/backoff policies, the
 * destroy callback of every ring, the log configuration and the hand-over
 * of a stage's outcome to the supervisor.
 */
#include "base/agent_state.h"

#include <cstdlib>
#include <cstring>

#include "base/chain.h"
#include "base/settings.h"

agent_state agent;

const uint32_t retry_delays_ms[5] = {1000, 2000, 3000, 4000, 5000};

namespace {

constexpr lws_retry_bo_t make_policy(uint16_t ping_secs, uint16_t hangup_secs)
{
    lws_retry_bo_t policy{};
    policy.retry_ms_table = retry_delays_ms;
    policy.retry_ms_table_count = 5;
    policy.conceal_count = 65535;
    policy.secs_since_valid_ping = ping_secs;
    policy.secs_since_valid_hangup = hangup_secs;
    policy.jitter_percent = 20;
    return policy;
}

bool is_event_loop_notice(const char *line)
{
    return strncmp(line, "elops_io_ev: ", 13) == 0 || strcmp(line, "elops_accept_ev\n") == 0;
}

/* The libev plugin logs every change of a watched descriptor at NOTICE
 * level; those lines are dropped. */
void emit_log_line(int level, const char *line)
{
    if (level == LLL_NOTICE && is_event_loop_notice(line))
        return;
    if (agent.settings.log_emit)
        agent.settings.log_emit(level, line);
    else
        lwsl_emit_stderr(level, line);
}

} // namespace

const lws_retry_bo_t tunnel_retry_policy = make_policy(20, 120);
const lws_retry_bo_t token_retry_policy = make_policy(30, 60);
const lws_retry_bo_t proxy_api_retry_policy = make_policy(30, 60);

void ring_message_destroy(void *element)
{
    auto *message = static_cast<ring_message *>(element);
    free(message->buffer);
    message->buffer = nullptr;
    message->length = 0;
}

void set_log_config(int mask, lws_log_emit_t emit)
{
    agent.settings.log_mask = mask ? mask : default_log_mask;
    agent.settings.log_emit = emit;
}

void apply_log_mask(int mask)
{
    lws_set_log_level(mask, emit_log_line);
}

void report_outcome(chain_stage stage, stage_outcome outcome, struct lws *wsi, connection_state *record)
{
    if (agent.control.supervisor)
        agent.control.supervisor(stage_report{stage, outcome, wsi, record, 0});
}

void report_retry_in(chain_stage stage, lws_usec_t delay)
{
    if (agent.control.supervisor)
        agent.control.supervisor(stage_report{stage, stage_outcome::retry, nullptr, nullptr, delay});
}

/*
 * The bindings of the settings and the runtime record, the three
 * retry/backoff policies and the check of the code's invariants.
 */
#include "base/shared.h"

#include <cstdio>
#include <cstdlib>

// Null until bind_base runs; settings_part() and control_part() dereference these without a check,
// so bind_base has to run before either accessor is used.
agent_settings *bound_settings = nullptr;
control_state *bound_control = nullptr;

void bind_base(agent_settings &settings, control_state &control)
{
    bound_settings = &settings;
    bound_control = &control;
}

// The one delay table shared by all three policies below; make_policy gives the library its
// address and a count of 5 that must match this array's length.
const uint32_t retry_delays_ms[5] = {1000, 2000, 3000, 4000, 5000};

namespace {

// Builds a policy with the shared delays, a conceal count of 65535 and 20 percent jitter; only the
// idle-ping and hang-up seconds differ between policies.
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

} // namespace

// The tunnel checks its connection after 20 seconds without a valid ping and gives up at 120; the
// two HTTP requests use 30 and 60.
const lws_retry_bo_t tunnel_retry_policy = make_policy(20, 120);
const lws_retry_bo_t token_retry_policy = make_policy(30, 60);
const lws_retry_bo_t proxy_api_retry_policy = make_policy(30, 60);

// Prints the failed condition with its place on stderr, then aborts, so it never returns.
void corlan_invariant_failed(const char *condition, const char *file, int line)
{
    fprintf(stderr, "%s:%d: invariant failed: %s\n", file, line, condition);
    abort();
}

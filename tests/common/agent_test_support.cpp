/*
 * In-process helpers for tests that drive the agent's own functions.
 */
#include "agent_test_support.h"

namespace agenttest {

namespace {

/* The record the subsystems are bound to, replaced by every reset. The
 * last one is left for the end of the process: what it holds for the life
 * of the process (the TLS library's holder) stays reachable. */
agent_state *test_record = nullptr;

} // namespace

void reset_agent()
{
    /* the TLS library's holder lives as long as the process, across records */
    lws_context *tls_holder = control_part().tls_holder;
    auto *fresh = new agent_state();
    fresh->control.tls_holder = tls_holder;
    bind_agent_parts(*fresh);
    delete test_record;
    test_record = fresh;
    bind_agent();
}

} // namespace agenttest

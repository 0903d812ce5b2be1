/*
 * The process-wide record and the binding of its parts.
 */
#include "app/agent.h"

agent_state agent;

void bind_agent_parts(agent_state &record)
{
    bind_base(record.settings, record.control);
    bind_outbound(record.outbound);
    bind_diagnostics(record.diagnostics);
    bind_provisioning(record.provisioning);
    bind_tunnel(record.tunnel);
    bind_forwarding(record.forwarding);
}

namespace {

/* The record is bound before anything can log or run. */
[[maybe_unused]] const bool agent_bound = (bind_agent_parts(agent), true);

} // namespace

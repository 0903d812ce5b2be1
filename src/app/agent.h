/*
 * The one process-wide record of the agent, assembled from the parts that
 * each subsystem owns, and the binding that hands every subsystem its part.
 */
#pragma once

#include "base/shared.h"
#include "diagnostics/diagnostics_state.h"
#include "forwarding/forwarding_state.h"
#include "outbound/outbound_state.h"
#include "provisioning/provisioning_state.h"
#include "tunnel/tunnel_state.h"

/* The one process-wide record, in parts that each have one owner. */
struct agent_state {
    agent_settings settings;
    control_state control;
    outbound_state outbound;
    provisioning_state provisioning;
    tunnel_state tunnel;
    forwarding_state forwarding;
    diagnostics_state diagnostics;
};

/* The process's record; bound to the subsystems before main runs. */
extern agent_state agent;

/* Hands every subsystem its part of record (tests bind records of their
 * own). */
void bind_agent_parts(agent_state &record);

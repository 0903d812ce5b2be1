/*
 * In-process helpers for tests that drive the agent's own functions across
 * the layers: a fresh agent record bound to every layer; with those of
 * forwarding, the tunnel and the base.
 */
#pragma once

#include "app/app.h"
#include "forwarding_test_support.h"

namespace agenttest {

/* Binds the subsystems to a new record with its initial values (the one
 * bound before is freed). */
void reset_agent();

} // namespace agenttest

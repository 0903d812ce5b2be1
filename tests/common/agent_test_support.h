/*
 * In-process helpers for tests that drive the agent's own functions across
 * the layers: a fresh agent record bound to every layer, and the clients
 * on the forwarded connections' list; with those of the base.
 */
#pragma once

#include "app/app.h"
#include "base_test_support.h"

namespace agenttest {

/* Binds the subsystems to a new record with its initial values (the one
 * bound before is freed). */
void reset_agent();

/* Appends a zeroed proxy client record (no ring; the given handle, which may
 * be a stand-in that is never dereferenced) to the tunnel's list, counted in
 * its class. */
proxy_client *list_client(uint16_t client_id, bool bulk, struct lws *wsi = nullptr);
/* Frees the records still on the tunnel's list and empties it. */
void free_listed_clients();

} // namespace agenttest

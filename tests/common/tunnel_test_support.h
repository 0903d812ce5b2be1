/*
 * In-process helpers for tests of the tunnel and of what stands on it: a
 * fresh tunnel part bound with those of the layers under it, a tunnel
 * "established" on a stand-in handle, and read-only views of the counters
 * that diagnostics keeps. They link the tunnel and what it stands on; a
 * test of a layer names its own part alone and reaches the others here.
 */
#pragma once

#include <cstdint>

#include "base_test_support.h"
#include "diagnostics/diagnostics_state.h"
#include "tunnel/tunnel.h"
#include "tunnel/tx_queue.h"

namespace agenttest {

/* Binds the base, outbound, diagnostics and the tunnel to new parts with
 * their initial values (those bound before by this function are freed). No
 * client handlers are installed: a test of a layer above installs its own. */
void reset_tunnel();

/* The tunnel's connection is the given (stand-in) handle and its transmit
 * queue exists; the queue is returned. */
tx_queue &open_stand_in_tunnel(struct lws *wsi);
/* Frees the transmit queue of open_stand_in_tunnel (the tunnel is down). */
void close_stand_in_tunnel();
/* The transmit queue of the tunnel, which must exist. */
tx_queue &tunnel_queue();
/* The message the tunnel is taken to have received whole (null: none). */
void set_received_message(uint8_t *message, uint32_t length);

/* Diagnostics' traffic counters, read-only. */
const traffic_stats &traffic();

} // namespace agenttest

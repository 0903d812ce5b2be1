/*
 * In-process helpers for tests of the tunnel and of what stands on it.
 */
#include "tunnel_test_support.h"

#include "diagnostics/diagnostics_state.h"
#include "outbound/outbound_state.h"
#include "tunnel/tunnel_state.h"

namespace agenttest {

namespace {

/* The parts that reset_tunnel bound last; left for the end of the process. */
struct tunnel_parts {
    outbound_state outbound;
    diagnostics_state diagnostics;
    tunnel_state tunnel;
};
tunnel_parts *test_parts = nullptr;

} // namespace

void reset_tunnel()
{
    reset_base();
    auto *fresh = new tunnel_parts();
    bind_outbound(fresh->outbound);
    bind_diagnostics(fresh->diagnostics);
    bind_tunnel(fresh->tunnel);
    delete test_parts;
    test_parts = fresh;
}

tx_queue &open_stand_in_tunnel(struct lws *wsi)
{
    tunnel_part().tunnel_conn.wsi = wsi;
    tunnel_part().transmit_queue = tx_queue_create();
    return *tunnel_part().transmit_queue;
}

void close_stand_in_tunnel()
{
    tx_queue_destroy(tunnel_part().transmit_queue);
    tunnel_part().transmit_queue = nullptr;
}

tx_queue &tunnel_queue()
{
    return *tunnel_part().transmit_queue;
}

void set_received_message(uint8_t *message, uint32_t length)
{
    tunnel_part().reassembly = message;
    tunnel_part().reassembly_len = length;
}

const traffic_stats &traffic()
{
    return diagnostics_part().stats;
}

} // namespace agenttest

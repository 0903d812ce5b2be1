/*
 * Flow control: local reads pause as the tunnel's transmit queue fills and
 * resume as it drains, bulk clients earlier and later than realtime ones
 * while both classes are live; the tunnel's reception blocks while too much waits for local
 * sockets; the proxy's PAUSE and RESUME act on one client.
 */
#include "diagnostics/diagnostics.h"
#include "forwarding/forwarding.h"
#include "forwarding/proxy_client.h"
#include "tunnel/tunnel.h"

namespace {

forwarding_state &forwarding()
{
    return forwarding_part();
}

bool is_bulk(const proxy_client *client)
{
    return client->bulk == 1;
}

bool within(const flow_limits &limits, uint32_t fill, uint64_t bytes)
{
    return fill <= limits.fill && bytes <= limits.bytes;
}

void count_resume(const proxy_client *client)
{
    count_unblocked(is_bulk(client));
}

/* Switches a client's local reads; a client whose forward's name is still
 * being looked up has no connection yet, which starts as the flag says. */
void set_local_reads(proxy_client *client, int enable)
{
    if (client->wsi)
        lws_rx_flow_control(client->wsi, enable);
}

/* Resumes the clients of one class (bulk 0 or 1; -1 for both) whose reads
 * are off and that the proxy has not paused, oldest first. */
void resume_paused_clients(int bulk_class)
{
    proxy_client *client;
    while ((client = oldest_resumable(bulk_class))) {
        count_resume(client);
        set_local_reads(client, 1);
        set_rx_paused(client, 0);
    }
}

} // namespace

bool both_classes_live()
{
    return forwarding().realtime_clients > 0 && forwarding().bulk_clients > 0;
}

flow_limits pause_limits_of(const proxy_client *client)
{
    return is_bulk(client) && both_classes_live() ? bulk_pause_limits : realtime_pause_limits;
}

flow_limits resume_limits_of(const proxy_client *client)
{
    return is_bulk(client) && both_classes_live() ? bulk_resume_limits : realtime_resume_limits;
}

uint32_t tx_ring_fill()
{
    return tunnel_queue_waiting() + 1;
}

void maybe_pause_local_reads(proxy_client *client, size_t free_before)
{
    uint32_t fill = static_cast<uint32_t>(ring_elements + 1) - static_cast<uint32_t>(free_before);
    flow_limits limits = pause_limits_of(client);
    if (client->rx_paused || (fill < limits.fill && tunnel_queue_bytes() < limits.bytes))
        return;
    set_rx_paused(client, 1);
    count_blocked(is_bulk(client));
    set_local_reads(client, 0);
}

void resume_local_reads()
{
    uint32_t fill = tx_ring_fill();
    uint64_t bytes = tunnel_queue_bytes();
    if (!within(realtime_resume_limits, fill, bytes))
        return;
    if (!both_classes_live()) {
        resume_paused_clients(-1);
        return;
    }
    resume_paused_clients(0);
    if (within(bulk_resume_limits, fill, bytes))
        resume_paused_clients(1);
}

void pause_from_proxy(uint16_t client_id)
{
    corlan_log(LLL_USER, "PAUSE rx for client_id=%d (proxy backpressure)\n", client_id);
    proxy_client *client = find_proxy_client(client_id, false, true);
    if (!client)
        return;
    set_peer_paused(client, 1);
    if (client->rx_paused)
        return;
    set_rx_paused(client, 1);
    set_local_reads(client, 0);
}

void resume_from_proxy(uint16_t client_id)
{
    corlan_log(LLL_USER, "RESUME rx for client_id=%d (proxy backpressure lifted)\n", client_id);
    proxy_client *client = find_proxy_client(client_id, false, true);
    if (!client)
        return;
    set_peer_paused(client, 0);
    if (!client->rx_paused)
        return;
    if (!within(resume_limits_of(client), tx_ring_fill(), tunnel_queue_bytes()))
        return;
    set_rx_paused(client, 0);
    set_local_reads(client, 1);
}

void maybe_block_tunnel_rx()
{
    if (forwarding().rx_blocked || (forwarding().queued_to_clients < tunnel_rx_block_limit &&
                                    forwarding().queued_bytes_to_clients < tunnel_rx_block_bytes))
        return;
    forwarding().rx_blocked = 1;
    count_reception_blocked();
    corlan_log(LLL_USER, "websocket rx blocked\n");
    lws_rx_flow_control(tunnel_wsi(), 0);
}

/* The bytes held bound reception only while the tunnel is up: once it is
 * gone nothing more arrives, and the clients it leaves behind take their
 * bytes with them one by one as they are torn down; the message rule alone
 * decides then, so that a block does not outlive the tunnel that caused it
 * for want of the last of those teardowns. */
void maybe_unblock_tunnel_rx(bool with_log)
{
    if (!forwarding().rx_blocked || forwarding().queued_to_clients > tunnel_rx_unblock_limit ||
        (tunnel_queue_exists() && forwarding().queued_bytes_to_clients > tunnel_rx_unblock_bytes))
        return;
    forwarding().rx_blocked = 0;
    count_reception_unblocked();
    if (with_log)
        corlan_log(LLL_USER, "websocket rx unblocked\n");
    if (tunnel_queue_exists() && tunnel_wsi())
        lws_rx_flow_control(tunnel_wsi(), 1);
}

void confirm_link_while_blocked()
{
    if (forwarding().rx_blocked && tunnel_queue_exists() && tunnel_wsi())
        lws_validity_confirmed(tunnel_wsi());
}

void release_local_reads(proxy_client *client)
{
    set_peer_paused(client, 0);
    if (!client->rx_paused || !client->wsi)
        return;
    set_rx_paused(client, 0);
    set_local_reads(client, 1);
}

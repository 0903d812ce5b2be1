/*
 * The tables that bind the subsystems together and to the event library:
 * the protocol table, and the handlers through which the tunnel reaches
 * the forwarded connections.
 */
#include "app/app.h"
#include "forwarding/forwarding.h"
#include "provisioning/provisioning.h"
#include "tunnel/tunnel.h"

namespace {

constexpr lws_protocols make_protocol(const char *name, lws_callback_function *callback, size_t user_size,
                                      size_t rx_buffer_size)
{
    lws_protocols protocol{};
    protocol.name = name;
    protocol.callback = callback;
    protocol.per_session_data_size = user_size;
    protocol.rx_buffer_size = rx_buffer_size;
    return protocol;
}

const tunnel_client_handlers forwarded_connections = {
    open_proxy_client,
    close_proxy_client,
    deliver_to_proxy_client,
    pause_from_proxy,
    resume_from_proxy,
    deliver_piece_to_proxy_client,
    abandon_pieces_for_proxy_client,
    resume_local_reads,
    forwarding_tunnel_established,
    forwarding_tunnel_torn_down,
};

} // namespace

const lws_protocols protocols[] = {
    make_protocol("qor-websocket", websocket_callback, sizeof(connection_state), tunnel_rx_buffer_size),
    make_protocol("qor-proxy", proxy_client_callback, sizeof(proxy_client), tunnel_rx_buffer_size),
    make_protocol("qor-authtoken", qor_token_api_callback, sizeof(connection_state), http_rx_buffer_size),
    make_protocol("qor-proxy-api", proxy_api_callback, sizeof(connection_state), http_rx_buffer_size),
    lws_protocols{},
};

void bind_agent()
{
    agent.control.supervisor = supervise;
    agent.tunnel.client_handlers = &forwarded_connections;
}

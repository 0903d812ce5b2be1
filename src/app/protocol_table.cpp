/*
 * The tables that bind the subsystems together and to the event library:
 * the protocol table, and the handlers through which the tunnel reaches
 * the forwarded connections.
 */
#include "app/app.h"
#include "diagnostics/diagnostics.h"
#include "forwarding/forwarding.h"
#include "outbound/outbound.h"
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

/* The reports' figures: the tunnel's and forwarding's own. */
void agent_figures(report_figures &out)
{
    forwarding_report_figures(out);
    out.connected = tunnel_queue_exists();
    out.tunnel_bytes = tunnel_queue_bytes();
}

const report_source agent_report_source = {agent_figures, forwarding_each_client};

} // namespace

const lws_protocols protocols[] = {
    make_protocol("qor-websocket", websocket_callback, sizeof(connection_state), tunnel_rx_buffer_size),
    make_protocol("qor-proxy", proxy_client_callback, proxy_client_record_size, tunnel_rx_buffer_size),
    make_protocol("qor-authtoken", qor_token_api_callback, sizeof(connection_state), http_rx_buffer_size),
    make_protocol("qor-proxy-api", proxy_api_callback, sizeof(connection_state), http_rx_buffer_size),
    lws_protocols{},
};

void bind_agent()
{
    control_part().supervisor = supervise;
    tunnel_part().client_handlers = &forwarding_client_handlers;
    set_report_source(agent_report_source);
    /* the records of the parts bound now, listed for outbound's watch */
    static connection_state *attempt_records[3];
    attempt_records[0] = &provisioning_part().token_conn;
    attempt_records[1] = &provisioning_part().proxy_api_conn;
    attempt_records[2] = &tunnel_part().tunnel_conn;
    watch_attempt_records(attempt_records, sizeof(attempt_records) / sizeof(attempt_records[0]));
}

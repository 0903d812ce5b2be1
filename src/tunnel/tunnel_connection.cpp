/*
 * The tunnel connection: opens the WebSocket to the endpoint that the proxy
 * API named, with its handshake headers, and reconnects through the
 * provisioning chain when it fails.
 */
#include "provisioning/provisioning.h"
#include "tunnel/tunnel_messages.h"

namespace {

/* The next pass of the provisioning chain on the tunnel's record. */
int reconnect(struct lws *wsi)
{
    if (agent.stop_requested)
        return 0;
    bool device_mode = agent.device_serial[0] || agent.api_password[0];
    sul_cb_t target = device_mode ? qor_token_api_connect : proxy_api_connect;
    if (lws_retry_sul_schedule_retry_wsi(wsi, &agent.tunnel_conn.sul, target, &agent.tunnel_conn.retry_count)) {
        corlan_log(LLL_ERR, "%s: connection attempts exhausted\n", "websocket_callback");
        stop_service_loop();
    }
    return 0;
}

int on_tunnel_headers(struct lws *wsi, void *in, size_t len)
{
    if (append_authorization(wsi, in, len, agent.auth_token))
        return -1;
    return append_sticky_cookie(wsi, in, len);
}

int on_tunnel_connection_error(struct lws *wsi, const void *in)
{
    const char *text = static_cast<const char *>(in);
    agent.probe_active = 0;
    corlan_log(LLL_ERR, "CLIENT_CONNECTION_ERROR (%d): %s\n", static_cast<int>(lws_get_socket_fd(wsi)),
               text ? text : "(null)");
    if (note_tls_setup_failure(text))
        return 0;
    return reconnect(wsi);
}

int on_tunnel_established(struct lws *)
{
    corlan_log(LLL_USER, "%s: established\n", "websocket_callback");
    reset_tls_setup_failures();
    return 0;
}

int on_tunnel_closed(struct lws *wsi)
{
    agent.probe_active = 0;
    corlan_log(LLL_USER, "%s: closed\n", "websocket_callback");
    return reconnect(wsi);
}

} // namespace

void websocket_connect(lws_sorted_usec_list_t *sul)
{
    auto *record = reinterpret_cast<connection_state *>(sul);
    lws_client_connect_info info{};
    info.context = agent.context;
    info.address = agent.ws_domain;
    info.port = agent.server_port;
    info.ssl_connection = agent.tls_flags;
    info.path = agent.ws_path;
    info.host = agent.ws_domain;
    info.origin = agent.ws_domain;
    info.protocol = "ra-proxy";
    info.local_protocol_name = "qor-websocket";
    info.userdata = record;
    info.pwsi = &record->wsi;
    info.retry_and_idle_policy = &tunnel_retry_policy;
    corlan_log(LLL_USER, "Trying to connect to %s:%d%s\n", agent.ws_domain, agent.server_port, agent.ws_path);
    if (lws_client_connect_via_info(&info))
        return;
    if (lws_retry_sul_schedule(agent.context, 0, &record->sul, &tunnel_retry_policy, websocket_connect,
                               &record->retry_count)) {
        corlan_log(LLL_ERR, "%s: connection attempts exhausted\n", "websocket_connect");
        stop_service_loop();
    }
}

int websocket_callback(struct lws *wsi, enum lws_callback_reasons reason, void *, void *in, size_t len)
{
    switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        return on_tunnel_connection_error(wsi, in);
    case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER:
        return on_tunnel_headers(wsi, in, len);
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
        return on_tunnel_established(wsi);
    case LWS_CALLBACK_CLIENT_CLOSED:
        return on_tunnel_closed(wsi);
    default:
        return 0;
    }
}

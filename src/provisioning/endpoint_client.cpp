/*
 * Tunnel endpoint discovery: decodes the access token for the proxy host,
 * asks the proxy API there for the tunnel endpoint, keeps the sticky cookie
 * and schedules the tunnel.
 */
#include <cJSON.h>

#include <cstdio>
#include <cstring>

#include "diagnostics/diagnostics.h"
#include "provisioning/http_request.h"
#include "provisioning/provisioning.h"
#include "tunnel/tunnel_messages.h"

namespace {

constexpr size_t decoded_token_size = 10240;
constexpr size_t proxy_host_max = 255;

const http_request_kind endpoint_request = {
    "qor-proxy-api", &proxy_api_retry_policy, proxy_api_connect, "proxy_api_connect", "proxy_api_callback",
    agent.proxy_address,
};

const response_body endpoint_body = {agent.proxy_api_response, &agent.proxy_api_response_refused};

connection_state *record_of(void *user)
{
    return static_cast<connection_state *>(user);
}

const char *token_check_line(token_check check)
{
    switch (check) {
    case token_not_json:
        return "Invalid access token construction, unable to parse access token JSON\n";
    case token_no_camid:
        return "Unable to find camid in access token\n";
    case token_no_cmngrid:
        return "Unable to find cmngrid in access token\n";
    case token_no_proxy:
        return "Unable to find proxy address in access token\n";
    case token_proxy_too_long:
        return "Proxy address in access token is too long\n";
    case token_ok:
        break;
    }
    return "";
}

int append_endpoint_headers(struct lws *wsi, void *in, size_t len)
{
    if (append_authorization(wsi, in, len, agent.auth_token))
        return -1;
    return append_sticky_cookie(wsi, in, len);
}

void on_endpoint_response_head(struct lws *wsi, connection_state *record)
{
    agent.proxy_api_status = begin_http_response(wsi, endpoint_body);
    int status = agent.proxy_api_status;
    corlan_log(LLL_USER, "Got HTTP %d response from proxy api websocket endpoint\n", status);
    if (status == 200) {
        reset_tls_setup_failures();
        return;
    }
    if (status == 403) {
        corlan_log(LLL_ERR, "Access token is invalid.");
        agent.restart_requested = 1;
        stop_service_loop();
        return;
    }
    if (status >= 400 && status <= 499) {
        stop_service_loop();
        return;
    }
    retry_http_request(wsi, record, endpoint_request);
}

/* Copies the first 255 characters and zero-fills the rest of the field. */
void store_endpoint_text(char (&field)[256], const char *value)
{
    strncpy(field, value, sizeof(field) - 1);
    field[sizeof(field) - 1] = '\0';
}

const cJSON *string_member(const cJSON *document, const char *name)
{
    const cJSON *item = cJSON_GetObjectItem(document, name);
    return cJSON_IsString(item) && item->valuestring ? item : nullptr;
}

/* Logs a body failure line (the parse failure when member is null), frees
 * the document and retries. */
int reject_endpoint_body(struct lws *wsi, connection_state *record, cJSON *document, const char *member)
{
    cJSON_Delete(document);
    if (member)
        corlan_log(LLL_ERR, "Unable to find %s in JSON response: %s\n", member, agent.proxy_api_response);
    else
        corlan_log(LLL_ERR, "Unable to parse JSON response: %s\n", agent.proxy_api_response);
    retry_http_request(wsi, record, endpoint_request);
    return 0;
}

int on_endpoint_completed(struct lws *wsi, connection_state *record)
{
    if (agent.proxy_api_status != 200)
        return 0;
    cJSON *document = cJSON_Parse(agent.proxy_api_response);
    if (!document)
        return reject_endpoint_body(wsi, record, nullptr, nullptr);
    const cJSON *domain = string_member(document, "domain");
    if (!domain)
        return reject_endpoint_body(wsi, record, document, "domain");
    store_endpoint_text(agent.ws_domain, domain->valuestring);
    const cJSON *path = string_member(document, "path");
    if (!path)
        return reject_endpoint_body(wsi, record, document, "path");
    store_endpoint_text(agent.ws_path, path->valuestring);
    const cJSON *proxy_id = string_member(document, "proxy_id");
    if (proxy_id && proxy_id->valuestring[0]) {
        store_endpoint_text(agent.sticky_cookie, proxy_id->valuestring);
        corlan_log(LLL_USER, "Stored sticky cookie QOR_PROXY_STICKY=%s\n", agent.sticky_cookie);
    }
    corlan_log(LLL_USER, "Successfully received ws endpoint\n");
    cJSON_Delete(document);
    lws_sul_schedule(agent.context, 0, &agent.tunnel_conn.sul, websocket_connect, 1);
    return 0;
}

} // namespace

token_check decode_access_token(const char *token, char *proxy_address)
{
    static char decoded[decoded_token_size];
    decoded[0] = '\0';
    lws_b64_decode_string(token, decoded, sizeof(decoded));
    decoded[sizeof(decoded) - 1] = '\0';
    cJSON *document = cJSON_Parse(decoded);
    lws_explicit_bzero(decoded, sizeof(decoded)); /* the decoded token is a secret */
    if (!document)
        return token_not_json;
    token_check result = token_ok;
    const cJSON *proxy = cJSON_GetObjectItem(document, "corlan");
    if (!cJSON_IsNumber(cJSON_GetObjectItem(document, "camid")))
        result = token_no_camid;
    else if (!cJSON_IsNumber(cJSON_GetObjectItem(document, "cmngrid")))
        result = token_no_cmngrid;
    else if (!cJSON_IsString(proxy) || !proxy->valuestring)
        result = token_no_proxy;
    else if (strlen(proxy->valuestring) > proxy_host_max)
        result = token_proxy_too_long;
    else
        copy_bounded(proxy_address, 256, proxy->valuestring);
    cJSON_Delete(document);
    return result;
}

void proxy_api_connect(lws_sorted_usec_list_t *sul)
{
    auto *record = reinterpret_cast<connection_state *>(sul);
    token_check check = decode_access_token(agent.auth_token, agent.proxy_address);
    if (check != token_ok) {
        corlan_log(LLL_ERR, "%s", token_check_line(check));
        agent.restart_requested = 1;
        stop_service_loop();
        return;
    }
    corlan_log(LLL_USER, "Requesting websocket endpoint from %s:%d\n", agent.proxy_address, agent.server_port);
    notify_service_manager("STATUS=Provisioning: requesting the tunnel endpoint");
    issue_http_request(record, endpoint_request, agent.proxy_address, agent.proxy_api_path);
}

int proxy_api_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len)
{
    switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        return on_http_connection_error(wsi, record_of(user), endpoint_request, in);
    case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER:
        return append_endpoint_headers(wsi, in, len);
    case LWS_CALLBACK_ESTABLISHED_CLIENT_HTTP:
        on_endpoint_response_head(wsi, record_of(user));
        return 0;
    case LWS_CALLBACK_RECEIVE_CLIENT_HTTP:
        return read_http_body(wsi);
    case LWS_CALLBACK_RECEIVE_CLIENT_HTTP_READ:
        append_body_chunk(endpoint_body, agent.proxy_api_status, in, len);
        return 0;
    case LWS_CALLBACK_CLOSED_CLIENT_HTTP:
        return on_endpoint_completed(wsi, record_of(user));
    default:
        return 0;
    }
}

/*
 * Tunnel endpoint discovery: decodes the access token for the proxy host,
 * asks the proxy API there for the tunnel endpoint, keeps the sticky cookie
 * and hands over to the tunnel.
 */
#include <cJSON.h>

#include <cstdio>
#include <cstring>

#include "base/settings.h"
#include "diagnostics/diagnostics.h"
#include "outbound/outbound.h"
#include "provisioning/http_request.h"
#include "provisioning/provisioning.h"
#include "wire/access_token.h"

namespace {

int append_endpoint_headers(struct lws *wsi, void *in, size_t len);
void on_endpoint_response_head(struct lws *wsi, connection_state *record, int status);
void on_endpoint_completed(struct lws *wsi, connection_state *record);

http_answer endpoint_answer()
{
    provisioning_state &p = provisioning_part();
    return {p.proxy_address, {p.proxy_api_response, &p.proxy_api_response_refused}, &p.proxy_api_status};
}

const http_request_kind endpoint_request = {
    chain_stage::endpoint,   "qor-proxy-api",           endpoint_answer,
    append_endpoint_headers, on_endpoint_response_head, on_endpoint_completed,
};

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
    if (append_authorization(wsi, in, len, provisioning_part().auth_token))
        return -1;
    return append_sticky_cookie(wsi, in, len, provisioning_part().sticky_cookie);
}

void on_endpoint_response_head(struct lws *wsi, connection_state *record, int status)
{
    corlan_log(LLL_USER, "Got HTTP %d response from proxy api websocket endpoint\n", status);
    if (status == 200) {
        reset_tls_setup_failures();
        return;
    }
    if (status == 403) {
        corlan_log(LLL_ERR, "Access token is invalid.");
        report_outcome(chain_stage::endpoint, stage_outcome::restart);
        return;
    }
    if (status >= 400 && status <= 499) {
        report_outcome(chain_stage::endpoint, stage_outcome::stop);
        return;
    }
    report_outcome(chain_stage::endpoint, stage_outcome::retry, wsi, record);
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
void reject_endpoint_body(struct lws *wsi, connection_state *record, cJSON *document, const char *member)
{
    cJSON_Delete(document);
    if (member)
        corlan_log(LLL_ERR, "Unable to find %s in JSON response: %s\n", member, provisioning_part().proxy_api_response);
    else
        corlan_log(LLL_ERR, "Unable to parse JSON response: %s\n", provisioning_part().proxy_api_response);
    report_outcome(chain_stage::endpoint, stage_outcome::retry, wsi, record);
}

void on_endpoint_completed(struct lws *wsi, connection_state *record)
{
    provisioning_state &p = provisioning_part();
    if (p.proxy_api_status != 200)
        return;
    cJSON *document = cJSON_Parse(p.proxy_api_response);
    if (!document)
        return reject_endpoint_body(wsi, record, nullptr, nullptr);
    const cJSON *domain = string_member(document, "domain");
    if (!domain)
        return reject_endpoint_body(wsi, record, document, "domain");
    store_endpoint_text(p.ws_domain, domain->valuestring);
    const cJSON *path = string_member(document, "path");
    if (!path)
        return reject_endpoint_body(wsi, record, document, "path");
    store_endpoint_text(p.ws_path, path->valuestring);
    const cJSON *proxy_id = string_member(document, "proxy_id");
    if (proxy_id && proxy_id->valuestring[0]) {
        store_endpoint_text(p.sticky_cookie, proxy_id->valuestring);
        corlan_log(LLL_USER, "Stored sticky cookie QOR_PROXY_STICKY=%s\n", p.sticky_cookie);
    }
    corlan_log(LLL_USER, "Successfully received ws endpoint\n");
    cJSON_Delete(document);
    static tunnel_endpoint endpoint; /* 9 KB: not on the stack of the library's callback */
    copy_bounded(endpoint.domain, sizeof(endpoint.domain), p.ws_domain);
    copy_bounded(endpoint.path, sizeof(endpoint.path), p.ws_path);
    copy_bounded(endpoint.token, sizeof(endpoint.token), p.auth_token);
    copy_bounded(endpoint.cookie, sizeof(endpoint.cookie), p.sticky_cookie);
    report_endpoint(endpoint);
}

} // namespace

void proxy_api_connect(lws_sorted_usec_list_t *sul)
{
    auto *record = reinterpret_cast<connection_state *>(sul);
    provisioning_state &p = provisioning_part();
    token_check check = decode_access_token(p.auth_token, p.proxy_address);
    if (check != token_ok) {
        corlan_log(LLL_ERR, "%s", token_check_line(check));
        report_outcome(chain_stage::endpoint, stage_outcome::restart);
        return;
    }
    corlan_log(LLL_USER, "Requesting websocket endpoint from %s:%d\n", p.proxy_address, settings_part().server_port);
    notify_service_manager("STATUS=Provisioning: requesting the tunnel endpoint");
    issue_http_request(record, endpoint_request, p.proxy_address, settings_part().proxy_api_path);
}

int proxy_api_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len)
{
    return http_request_callback(endpoint_request, wsi, reason, user, in, len);
}

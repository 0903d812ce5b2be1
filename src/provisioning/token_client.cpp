/*
 * The auth token client: in device mode, asks the token service for the
 * access token with the device serial in the path and the API password as
 * Authorization, follows the slow 401 schedule, and hands over to the
 * endpoint request once a token is stored.
 */
#include <cJSON.h>

#include <cstring>

#include "diagnostics/diagnostics.h"
#include "provisioning/http_request.h"
#include "provisioning/provisioning.h"

namespace {

constexpr size_t token_path_size = 4096;
constexpr unsigned max_token_retries = 43;
constexpr unsigned first_retries = 15;
constexpr unsigned first_retry_delay = 60;
constexpr unsigned exp_retry_base = 120;
constexpr unsigned retry_delay_cap = 3600;

const http_request_kind token_request = {
    "qor-authtoken", &token_retry_policy, qor_token_api_connect, "qor_token_api_connect", "qor_token_api_callback",
    agent.api_host,
};

const response_body token_body = {agent.token_response, &agent.token_response_refused};

connection_state *record_of(void *user)
{
    return static_cast<connection_state *>(user);
}

void on_token_response_head(struct lws *wsi, connection_state *record)
{
    agent.token_status = begin_http_response(wsi, token_body);
    int status = agent.token_status;
    corlan_log(LLL_USER, "Got HTTP %d response from auth token service\n", status);
    if (status == 200) {
        reset_tls_setup_failures();
        return;
    }
    if (status == 401) {
        corlan_log(LLL_ERR, "Access token not found on provisioning server\n");
        return;
    }
    if (status >= 400 && status <= 499) {
        agent.restart_requested = 1;
        return;
    }
    retry_http_request(wsi, record, token_request);
}

void on_token_unauthorized()
{
    agent.token_attempts++;
    if (agent.token_attempts > max_token_retries) {
        corlan_log(LLL_ERR, "Maximum auth token provisioning retries (%u) exceeded.\n", max_token_retries);
        stop_service_loop();
        return;
    }
    agent.token_conn.retry_count = 0;
    unsigned delay = token_retry_delay(agent.token_attempts);
    corlan_log(LLL_USER,
               "Scheduling auth token retry in %u s (attempt %u/%u; first %u @ %us, then exp from %us cap %us)\n",
               delay, agent.token_attempts, max_token_retries, first_retries, first_retry_delay, exp_retry_base,
               retry_delay_cap);
    lws_sul_schedule(agent.context, 0, &agent.token_conn.sul, qor_token_api_connect,
                     static_cast<lws_usec_t>(delay) * agent.clock.usec_per_second);
}

/* The body lines name the body's length only: the body can hold the token. */
void on_token_body(struct lws *wsi, connection_state *record)
{
    agent.token_attempts = 0;
    cJSON *document = cJSON_Parse(agent.token_response);
    if (!document) {
        corlan_log(LLL_ERR, "Unable to parse JSON response: %zu bytes\n", strlen(agent.token_response));
        retry_http_request(wsi, record, token_request);
        return;
    }
    const cJSON *token = cJSON_GetObjectItem(document, "access_token");
    if (!cJSON_IsString(token) || !token->valuestring) {
        cJSON_Delete(document);
        corlan_log(LLL_ERR, "Unable to find access_token in JSON response: %zu bytes\n",
                   strlen(agent.token_response));
        retry_http_request(wsi, record, token_request);
        return;
    }
    copy_bounded(agent.auth_token, sizeof(agent.auth_token), token->valuestring);
    corlan_log(LLL_USER, "Successfully received auth token\n");
    cJSON_Delete(document);
    lws_sul_schedule(agent.context, 0, &agent.proxy_api_conn.sul, proxy_api_connect, 1);
}

int on_token_completed(struct lws *wsi, connection_state *record)
{
    int status = agent.token_status;
    if (status == 401)
        on_token_unauthorized();
    else if (status >= 400 && status <= 499)
        stop_service_loop();
    else if (status == 200)
        on_token_body(wsi, record);
    return 0;
}

} // namespace

bool is_valid_serial(const char *text)
{
    if (!text)
        return false;
    size_t length = strlen(text);
    if (length < 1 || length > 64)
        return false;
    for (const char *p = text; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!alnum && c != '-' && c != ':' && c != '_')
            return false;
    }
    return true;
}

unsigned int token_retry_delay(unsigned int n)
{
    if (n == 0)
        n = 1;
    if (n <= first_retries)
        return first_retry_delay;
    unsigned e = n - first_retries;
    if (e > 20)
        e = 20;
    uint64_t delay = static_cast<uint64_t>(exp_retry_base) << (e - 1);
    return delay > retry_delay_cap ? retry_delay_cap : static_cast<unsigned>(delay);
}

int build_token_path(char *out, size_t size, const char *template_path, const char *serial)
{
    const char *mark = strstr(template_path, "%s");
    if (!mark) {
        copy_bounded(out, size, template_path);
        return 0;
    }
    size_t before = static_cast<size_t>(mark - template_path);
    size_t serial_len = strlen(serial);
    size_t after = strlen(mark + 2);
    if (before + serial_len + after >= size)
        return -1;
    memcpy(out, template_path, before);
    memcpy(out + before, serial, serial_len);
    memcpy(out + before + serial_len, mark + 2, after + 1);
    return 0;
}

void qor_token_api_connect(lws_sorted_usec_list_t *sul)
{
    auto *record = reinterpret_cast<connection_state *>(sul);
    if (!is_valid_serial(agent.device_serial)) {
        corlan_log(LLL_ERR, "Invalid device serial format: %s\n", agent.device_serial);
        stop_service_loop();
        return;
    }
    char path[token_path_size];
    if (build_token_path(path, sizeof(path), agent.token_path, agent.device_serial)) {
        corlan_log(LLL_ERR, "Path would exceed buffer size\n");
        stop_service_loop();
        return;
    }
    corlan_log(LLL_USER, "Requesting auth token from %s:%d\n", agent.api_host, agent.server_port);
    notify_service_manager("STATUS=Provisioning: requesting the access token");
    issue_http_request(record, token_request, agent.api_host, path);
}

int qor_token_api_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len)
{
    switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        return on_http_connection_error(wsi, record_of(user), token_request, in);
    case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER:
        return append_authorization(wsi, in, len, agent.api_password);
    case LWS_CALLBACK_ESTABLISHED_CLIENT_HTTP:
        on_token_response_head(wsi, record_of(user));
        return 0;
    case LWS_CALLBACK_RECEIVE_CLIENT_HTTP:
        return read_http_body(wsi);
    case LWS_CALLBACK_RECEIVE_CLIENT_HTTP_READ:
        append_body_chunk(token_body, agent.token_status, in, len);
        return 0;
    case LWS_CALLBACK_CLOSED_CLIENT_HTTP:
        return on_token_completed(wsi, record_of(user));
    default:
        return 0;
    }
}

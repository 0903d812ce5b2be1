/*
 * The auth token client: in device mode, asks the token service for the
 * access token with the device serial in the path and the API password as
 * Authorization, follows the slow 401 schedule, and hands over to the
 * endpoint request once a token is stored.
 */
#include <cJSON.h>

#include <cstring>

#include "base/settings.h"
#include "diagnostics/diagnostics.h"
#include "outbound/outbound.h"
#include "provisioning/http_request.h"
#include "provisioning/provisioning.h"

provisioning_state *bound_provisioning = nullptr;

void bind_provisioning(provisioning_state &part)
{
    bound_provisioning = &part;
}

namespace {

constexpr size_t token_path_size = 4096;
constexpr unsigned max_token_retries = 43;
constexpr unsigned first_retries = 15;
constexpr unsigned first_retry_delay = 60;
constexpr unsigned exp_retry_base = 120;
constexpr unsigned retry_delay_cap = 3600;

void on_token_response_head(struct lws *wsi, connection_state *record, int status);
void on_token_completed(struct lws *wsi, connection_state *record);

int append_token_headers(struct lws *wsi, void *in, size_t len)
{
    return append_authorization(wsi, in, len, settings_part().api_password);
}

http_answer token_answer()
{
    provisioning_state &p = provisioning_part();
    return {settings_part().api_host, {p.token_response, &p.token_response_refused}, &p.token_status};
}

const http_request_kind token_request = {
    chain_stage::token, "qor-authtoken", token_answer, append_token_headers, on_token_response_head, on_token_completed,
};

void on_token_response_head(struct lws *wsi, connection_state *record, int status)
{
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
        report_outcome(chain_stage::token, stage_outcome::restart_later);
        return;
    }
    report_outcome(chain_stage::token, stage_outcome::retry, wsi, record);
}

void on_token_unauthorized()
{
    provisioning_state &p = provisioning_part();
    p.token_attempts++;
    if (p.token_attempts > max_token_retries) {
        corlan_log(LLL_ERR, "Maximum auth token provisioning retries (%u) exceeded.\n", max_token_retries);
        report_outcome(chain_stage::token, stage_outcome::stop);
        return;
    }
    unsigned delay = token_retry_delay(p.token_attempts);
    corlan_log(
        LLL_USER, "Scheduling auth token retry in %u s (attempt %u/%u; first %u @ %us, then exp from %us cap %us)\n",
        delay, p.token_attempts, max_token_retries, first_retries, first_retry_delay, exp_retry_base, retry_delay_cap);
    report_retry_in(chain_stage::token, static_cast<lws_usec_t>(delay) * control_part().clock.usec_per_second);
}

/* The body lines name the body's length only: the body can hold the token. */
void on_token_body(struct lws *wsi, connection_state *record)
{
    provisioning_state &p = provisioning_part();
    p.token_attempts = 0;
    cJSON *document = cJSON_Parse(p.token_response);
    if (!document) {
        corlan_log(LLL_ERR, "Unable to parse JSON response: %zu bytes\n", strlen(p.token_response));
        report_outcome(chain_stage::token, stage_outcome::retry, wsi, record);
        return;
    }
    const cJSON *token = cJSON_GetObjectItem(document, "access_token");
    if (!cJSON_IsString(token) || !token->valuestring) {
        cJSON_Delete(document);
        corlan_log(LLL_ERR, "Unable to find access_token in JSON response: %zu bytes\n", strlen(p.token_response));
        report_outcome(chain_stage::token, stage_outcome::retry, wsi, record);
        return;
    }
    copy_bounded(p.auth_token, sizeof(p.auth_token), token->valuestring);
    corlan_log(LLL_USER, "Successfully received auth token\n");
    cJSON_Delete(document);
    report_outcome(chain_stage::token, stage_outcome::done);
}

void on_token_completed(struct lws *wsi, connection_state *record)
{
    int status = provisioning_part().token_status;
    if (status == 401)
        on_token_unauthorized();
    else if (status >= 400 && status <= 499)
        report_outcome(chain_stage::token, stage_outcome::stop);
    else if (status == 200)
        on_token_body(wsi, record);
}

} // namespace

void provisioning_begin_chain()
{
    copy_bounded(provisioning_part().auth_token, sizeof(provisioning_part().auth_token), settings_part().auth_token);
}

void provisioning_reset_for_start()
{
    provisioning_state &p = provisioning_part();
    p.token_attempts = 0;
    p.token_status = 0;
    p.proxy_api_status = 0;
    memset(p.token_response, 0, sizeof(p.token_response));
    memset(p.proxy_api_response, 0, sizeof(p.proxy_api_response));
    p.token_response_refused = 0;
    p.proxy_api_response_refused = 0;
    p.token_conn = connection_state{};
    p.proxy_api_conn = connection_state{};
}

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
    const agent_settings &settings = settings_part();
    if (!is_valid_serial(settings.device_serial)) {
        corlan_log(LLL_ERR, "Invalid device serial format: %s\n", settings.device_serial);
        report_outcome(chain_stage::token, stage_outcome::stop);
        return;
    }
    char path[token_path_size];
    if (build_token_path(path, sizeof(path), settings.token_path, settings.device_serial)) {
        corlan_log(LLL_ERR, "Path would exceed buffer size\n");
        report_outcome(chain_stage::token, stage_outcome::stop);
        return;
    }
    corlan_log(LLL_USER, "Requesting auth token from %s:%d\n", settings.api_host, settings.server_port);
    notify_service_manager("STATUS=Provisioning: requesting the access token");
    issue_http_request(record, token_request, settings.api_host, path);
}

int qor_token_api_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len)
{
    return http_request_callback(token_request, wsi, reason, user, in, len);
}

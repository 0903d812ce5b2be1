/*
 * Fuzzes the provisioning answers: a token service answer (status and body
 * in chunks) through the token handler, the decoding of the access token it
 * stored and of a raw token from the input, then a proxy API answer through
 * the endpoint handler. The connection is the stand-in; timers land on a
 * real context that is never serviced. No log line of the token service's
 * answer may carry the API password. (The access token is the input's own
 * text and may equal a piece of any fixed line, so it cannot be checked
 * this way; the proxy API's body failures are logged with the body.)
 *
 * Input: a raw token (text up to NUL); then twice (token service, proxy
 * API): a status selector byte, a chunk count byte, and per chunk a 16-bit
 * little-endian length and its bytes.
 */
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent_test_support.h"
#include "fuzz_context.h"
#include "fuzz_input.h"
#include "library_stand_in.h"
#include "provisioning/provisioning.h"

namespace {

const unsigned int statuses[] = {200, 200, 200, 200, 401, 403, 404, 500, 503, 302};
const char api_password[] = "FUZZ-API-PASSWORD-7F3A";
bool collecting = false;
std::vector<std::string> token_lines; /* log lines of the token service's answer and the decoding */

void collect_log(int, const char *line)
{
    if (collecting)
        token_lines.push_back(line);
}

void check_token_lines()
{
    for (const std::string &line : token_lines)
        if (line.find(api_password) != std::string::npos)
            abort(); /* the API password reached the log */
    token_lines.clear();
}

using handler = int (*)(struct lws *, enum lws_callback_reasons, void *, void *, size_t);

/* One HTTP answer, as the library reports it to a provisioning handler. */
void answer(fuzz_input &input, handler callback, connection_state &record)
{
    agenttest::set_http_status(statuses[input.byte() % (sizeof(statuses) / sizeof(statuses[0]))]);
    callback(agenttest::stand_in(), LWS_CALLBACK_ESTABLISHED_CLIENT_HTTP, &record, nullptr, 0);
    for (unsigned chunks = input.byte() % 8; chunks > 0 && !input.empty(); chunks--) {
        size_t length = 0;
        const uint8_t *bytes = input.take(input.u16(), &length);
        auto *chunk = static_cast<uint8_t *>(malloc(length ? length : 1));
        if (length)
            memcpy(chunk, bytes, length);
        callback(agenttest::stand_in(), LWS_CALLBACK_RECEIVE_CLIENT_HTTP_READ, &record, chunk, length);
        free(chunk);
    }
    callback(agenttest::stand_in(), LWS_CALLBACK_CLOSED_CLIENT_HTTP, &record, nullptr, 0);
}

void forget_answers()
{
    lws_sul_cancel(&provisioning_part().token_conn.sul);
    lws_sul_cancel(&provisioning_part().proxy_api_conn.sul);
    lws_sul_cancel(&tunnel_part().tunnel_conn.sul);
    provisioning_part().token_conn = connection_state{};
    provisioning_part().proxy_api_conn = connection_state{};
    tunnel_part().tunnel_conn = connection_state{};
    provisioning_part().auth_token[0] = '\0';
    provisioning_part().proxy_address[0] = provisioning_part().ws_domain[0] = provisioning_part().ws_path[0] =
        provisioning_part().sticky_cookie[0] = '\0';
    provisioning_part().token_attempts = 0;
    control_part().restart_requested = control_part().stop_requested = 0;
    agenttest::reset_stand_in();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    create_fuzz_context(collect_log);
    copy_bounded(settings_part().api_password, sizeof(settings_part().api_password), api_password);
    copy_bounded(settings_part().device_serial, sizeof(settings_part().device_serial), "CAM-0001");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input input(data, size);
    std::string raw_token = input.text();
    char proxy_address[256];
    decode_access_token(raw_token.c_str(), proxy_address);

    collecting = true;
    answer(input, qor_token_api_callback, provisioning_part().token_conn);
    if (decode_access_token(provisioning_part().auth_token, provisioning_part().proxy_address) == token_ok &&
        !provisioning_part().proxy_address[0])
        abort(); /* accepted without a proxy host */
    collecting = false;
    check_token_lines();
    answer(input, proxy_api_callback, provisioning_part().proxy_api_conn);
    forget_answers();
    return 0;
}

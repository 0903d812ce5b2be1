/*
 * Decoding of the access token.
 */
#include "wire/access_token.h"

#include <cJSON.h>
#include <libwebsockets.h>

#include <cstring>

#include "base/settings.h"

namespace {

// Room for the decoded JSON; a decode that fills it is cut short, since the last byte is forced to
// a terminator, so cJSON never reads past the buffer.
constexpr size_t decoded_token_size = 10240;
// 255 host characters plus the terminator fit the 256 bytes of proxy_address.
constexpr size_t proxy_host_max = 255;

} // namespace

token_check decode_access_token(const char *token, char *proxy_address)
{
    char decoded[decoded_token_size];
    decoded[0] = '\0';
    lws_b64_decode_string(token, decoded, sizeof(decoded));
    decoded[sizeof(decoded) - 1] = '\0';
    cJSON *document = cJSON_Parse(decoded);
    lws_explicit_bzero(decoded, sizeof(decoded)); /* the decoded token is a secret */
    if (!document)
        return token_not_json;
    // The checks run in order and the first failure wins: a token lacking both camid and cmngrid
    // reports token_no_camid, and the proxy host is copied only when every check passes.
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
    // The parsed document is freed on every path, failure included.
    cJSON_Delete(document);
    return result;
}

/*
 * Provisioning's part of the agent's record: the two requests' results and
 * connections, and the token the tunnel is opened with.
 */
#pragma once

#include "base/shared.h"

/* Provisioning results and the two requests' connections. auth_token is the
 * given token in token mode (copied at the start of the chain) and the token
 * service's answer in device mode. */
struct provisioning_state {
    char auth_token[8192] = "";
    int32_t token_status = 0;
    char token_response[10240] = "";
    int8_t token_response_refused = 0; /* a chunk of the body did not fit: the body is refused */
    uint32_t token_attempts = 0;
    int32_t proxy_api_status = 0;
    char proxy_api_response[10240] = "";
    int8_t proxy_api_response_refused = 0;
    char proxy_address[256] = "";
    char ws_domain[256] = "";
    char ws_path[256] = "";
    char sticky_cookie[256] = "";
    connection_state token_conn = {};
    connection_state proxy_api_conn = {};
};

extern provisioning_state *bound_provisioning;
/* Provisioning's part, bound by the entry layer (bind_provisioning). */
inline provisioning_state &provisioning_part()
{
    return *bound_provisioning;
}
void bind_provisioning(provisioning_state &part);

/*
 * The outbound connections' part of the agent's record.
 */
#pragma once

#include "base/shared.h"

/* Outbound connections: the vhost of the local forwards and the count of
 * consecutive TLS setup failures. */
struct outbound_state {
    lws_vhost *local_vhost = nullptr; /* local forwards: never through the proxy */
    uint32_t tls_setup_failures = 0;
    /* the connection records of the chain's stages, whose open attempts a
     * destroyed connection may end (registered by the binder, which keeps
     * the list) */
    connection_state *const *attempt_records = nullptr;
    size_t attempt_record_count = 0;
};

extern outbound_state *bound_outbound;
/* Outbound's part, bound by the entry layer (bind_outbound). */
inline outbound_state &outbound_part()
{
    return *bound_outbound;
}
void bind_outbound(outbound_state &part);

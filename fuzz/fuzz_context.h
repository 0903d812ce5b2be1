/*
 * The library context a fuzz target runs against: the agent's protocol
 * table, no listener, the agent's log levels sent to the target's emitter;
 * the record bound as the run loop binds it.
 */
#pragma once

#include <cstdlib>

#include "app/app.h"

inline void create_fuzz_context(void (*emit)(int level, const char *line))
{
    bind_agent();
    lws_set_log_level(LLL_USER | LLL_WARN | LLL_ERR | LLL_NOTICE, emit);
    lws_context_creation_info info{};
    info.protocols = protocols;
    info.port = CONTEXT_PORT_NO_LISTEN;
    control_part().context = lws_create_context(&info);
    if (!control_part().context)
        abort();
}

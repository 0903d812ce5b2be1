/*
 * Forwarded connections: the local TCP connections opened on behalf of the
 * proxy (proxy clients) and the flow control that couples them to the
 * tunnel.
 */
#pragma once

#include <libwebsockets.h>

#include <cstddef>

/* Handler of the raw local connections ("qor-proxy"). */
int proxy_client_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len);

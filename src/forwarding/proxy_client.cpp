/*
 * Proxy clients: one raw local TCP connection per OPEN from the proxy.
 */
#include "forwarding/forwarding.h"

int proxy_client_callback(struct lws *, enum lws_callback_reasons, void *, void *, size_t)
{
    return 0;
}

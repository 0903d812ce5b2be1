/* The loop: calls on the context only. */
#include <libwebsockets.h>

void run(struct lws_context *context)
{
    lws_service(context, 0);
}

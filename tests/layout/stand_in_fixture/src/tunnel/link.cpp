/* A layer that writes on its connection and sets its timeouts. */
#include <libwebsockets.h>

int send_on(struct lws *wsi, unsigned char *buffer, size_t length)
{
    lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, 5);
    return lws_write(wsi, buffer, length, LWS_WRITE_BINARY);
}

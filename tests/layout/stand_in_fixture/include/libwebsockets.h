/* The library's umbrella header, as far as the check reads it. */
#include "libwebsockets/lws-misc.h"
struct lws_context *lws_get_context(const struct lws *wsi);

/*
 * Reaches the process's app from any connection through the user pointer its vhost was created
 * with.
 */
#include "devcloud.h"

namespace devcloud {

app& app_of(struct lws* wsi) { return *static_cast<app*>(lws_get_vhost_user(lws_get_vhost(wsi))); }

exchange_table& exchanges_of(struct lws* wsi) { return app_of(wsi).exchanges; }

void* app_state_of(struct lws* wsi) { return &app_of(wsi); }

}  // namespace devcloud

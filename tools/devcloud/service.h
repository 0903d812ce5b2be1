// The service vhost of corlan-devcloud: the token service, the proxy API and
// the tunnel's upgrade on one port.
#pragma once

#include "devcloud.h"

namespace devcloud {

// Answers a request on the service vhost (token service, proxy API, 404).
http_reply answer_service(void* app_ptr, const http_request& req);
// Accepts or refuses a WebSocket upgrade on the service vhost; the return
// value is what LWS_CALLBACK_HTTP_CONFIRM_UPGRADE expects.
int confirm_service_upgrade(app& a, struct lws* wsi);
// The "http" protocol of the service vhost.
int service_http_callback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len);

}  // namespace devcloud

// The control vhost of corlan-devcloud: the routes tests and tools drive the
// stand-in with.
#pragma once

#include "devcloud.h"

namespace devcloud {

// Answers a request on the control vhost.
http_reply answer_control(void* app_ptr, const http_request& req);
// The "http" protocol of the control vhost.
int control_http_callback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len);

}  // namespace devcloud

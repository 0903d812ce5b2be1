/*
 * Provisioning: the two HTTP requests that precede the tunnel. The token
 * request obtains the access token (device mode); the endpoint request
 * decodes it and asks the proxy API where the tunnel endpoint is.
 */
#pragma once

#include <libwebsockets.h>

#include <cstddef>

#include "provisioning/provisioning_state.h"
#include "wire/access_token.h"

/* True when text is 1..64 ASCII letters, digits, '-', ':' or '_'. */
bool is_valid_serial(const char *text);
/* Seconds to wait before the next token request after the n-th 401. */
unsigned int token_retry_delay(unsigned int n);
/* Builds the token request path: the first "%s" of template_path replaced
 * by serial. 0 on success, -1 when it would not fit into size bytes. */
int build_token_path(char *out, size_t size, const char *template_path, const char *serial);

/* Timer callbacks and handlers; `sul` is the timer entry of the connection
 * record that the request runs on. */
void qor_token_api_connect(lws_sorted_usec_list_t *sul);
int qor_token_api_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len);
void proxy_api_connect(lws_sorted_usec_list_t *sul);
int proxy_api_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len);

/* The chain starts: the given token (settings), if any, is the one the
 * endpoint request and the tunnel use. */
void provisioning_begin_chain();
/* At every start: the statuses, the responses, the count of token
 * attempts and the two requests' records are cleared. */
void provisioning_reset_for_start();

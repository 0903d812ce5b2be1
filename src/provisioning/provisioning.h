/*
 * Provisioning: the two HTTP requests that precede the tunnel. The token
 * request obtains the access token (device mode); the endpoint request
 * decodes it and asks the proxy API where the tunnel endpoint is.
 */
#pragma once

#include <libwebsockets.h>

#include <cstddef>

/* True when text is 1..64 ASCII letters, digits, '-', ':' or '_'. */
bool is_valid_serial(const char *text);
/* Seconds to wait before the next token request after the n-th 401. */
unsigned int token_retry_delay(unsigned int n);
/* Builds the token request path: the first "%s" of template_path replaced
 * by serial. 0 on success, -1 when it would not fit into size bytes. */
int build_token_path(char *out, size_t size, const char *template_path, const char *serial);

/* Why an access token cannot be used; token_ok when it can. */
enum token_check { token_ok, token_not_json, token_no_camid, token_no_cmngrid, token_no_proxy, token_proxy_too_long };
/* Decodes a base64 access token and stores its proxy host in proxy_address
 * (256 bytes) when the result is token_ok; logs nothing. */
token_check decode_access_token(const char *token, char *proxy_address);

/* Handshake headers shared with the tunnel: at the header write position
 * `in` (a pointer to a byte pointer) with `len` bytes of room; 0 or -1. */
int append_authorization(struct lws *wsi, void *in, size_t len, const char *value);
/* Adds "Cookie: QOR_PROXY_STICKY=<sticky_cookie>" while a proxy id is held. */
int append_sticky_cookie(struct lws *wsi, void *in, size_t len);

/* Timer callbacks and handlers; `sul` is the timer entry of the connection
 * record that the request runs on. */
void qor_token_api_connect(lws_sorted_usec_list_t *sul);
int qor_token_api_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len);
void proxy_api_connect(lws_sorted_usec_list_t *sul);
int proxy_api_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len);

/*
 * The access token's format: base64 of a JSON document that names the
 * camera ("camid"), its manager ("cmngrid") and the proxy host ("corlan").
 */
#pragma once

/* Why an access token cannot be used; token_ok when it can. */
enum token_check { token_ok, token_not_json, token_no_camid, token_no_cmngrid, token_no_proxy, token_proxy_too_long };

/* Decodes a base64 access token and stores its proxy host in proxy_address
 * (256 bytes) when the result is token_ok; logs nothing. The decoded text,
 * a secret, is wiped before this returns. */
token_check decode_access_token(const char *token, char *proxy_address);

/*
 * Outbound connections to the cloud: the request runner that the token
 * request, the endpoint request and the tunnel start their connection
 * attempts with, the HTTP proxy they all go through, the handshake headers
 * they share, the count of TLS setup failures, the vhost of the local
 * forwards (never through the proxy) and the one line that names the host
 * and the cause of every failed connection attempt.
 */
#pragma once

#include <libwebsockets.h>

#include <cstddef>

#include "outbound/outbound_state.h"

/* One connection attempt to the cloud. */
struct outbound_request {
    connection_state *record; /* its connection handle and attempt start go here */
    const char *address;      /* host, also sent as Host and Origin */
    const char *path;
    const char *protocol;       /* the protocol asked for (the local handler's name for HTTP) */
    const char *local_protocol; /* the local handler's name when it differs from protocol, or null */
    const char *method;         /* "GET", or null for a WebSocket upgrade */
    chain_stage stage;          /* its backoff policy and the names of its failure lines */
};

/* Starts the attempt and the deadline of its whole exchange; false when the
 * library refused it at once, after the failure line: the caller then
 * reports a retry of its stage. */
bool start_request(const outbound_request &request);

/* The exchange of an attempt. Its stage tells how far it got, and decides
 * its outcome (end_attempt) from this attempt's answer alone. When its
 * deadline passes first, one failure line names the host and what it waited
 * for, and the connection is closed; a connection that goes without an
 * outcome (closed by the deadline, dropped by the library's own timeout
 * without an error, closed by the peer before answering) is lost: the
 * failure line, unless the deadline logged it, and the stage's retry. */

/* The deadline of a whole exchange: 30 s. CORLAN_TEST_EXCHANGE_DEADLINE_MS,
 * a setting for tests only, shortens it. */
lws_usec_t exchange_deadline();
void note_request_sent(connection_state *record);
void note_answer_head(connection_state *record);
/* The attempt's outcome is decided; its deadline no longer counts. */
void end_attempt(connection_state *record);
/* True while the record's attempt waits for its outcome. */
bool attempt_open(const connection_state *record);
/* The attempt's connection went without an outcome: the failure line
 * (unless the deadline logged one) and the stage's retry; only the failure
 * line's silence while the run ends. */
void attempt_lost(connection_state *record);
/* True for the connection of an attempt already taken as lost: its events
 * are left alone. */
bool exchange_abandoned(const connection_state *record, const struct lws *wsi);
/* LWS_CALLBACK_WSI_DESTROY of any connection: an attempt still open on it
 * is lost. */
void attempt_connection_destroyed(struct lws *wsi);
/* The connection records whose attempts attempt_connection_destroyed
 * watches (the requests' and the tunnel's), registered by their owners'
 * binder; the list stays the caller's and must outlive the watch. */
void watch_attempt_records(connection_state *const *records, size_t count);

/* Handshake headers: at the header write position `in` (a pointer to a
 * byte pointer) with `len` bytes of room; 0 or -1. */
int append_authorization(struct lws *wsi, void *in, size_t len, const char *value);
/* Adds "Cookie: QOR_PROXY_STICKY=<cookie>" while a proxy id is held (cookie
 * not ""). */
int append_sticky_cookie(struct lws *wsi, void *in, size_t len, const char *cookie);

bool is_tls_setup_error(const char *text);
/* Counts a TLS setup failure; true when the consecutive failures reached
 * the limit (logged): the caller then reports a restart with a new context. */
bool note_tls_setup_failure(const char *text);
void reset_tls_setup_failures();

/* Points the creation info of the cloud's vhost at the configured proxy, or
 * at none; the library's own reading of http_proxy is switched off either way. */
void apply_proxy(lws_context_creation_info &info);
/* The vhost of the local forwards, which never goes through the proxy; null
 * on failure (logged). */
lws_vhost *create_local_vhost(lws_context *context, const lws_protocols *protocols);
/* The vhost of the local forwards of this start, or null. */
lws_vhost *local_forward_vhost();
/* One line for a failed connection attempt to host:port: what failed (name
 * resolution, refused, timed out, TLS, the proxy) and through which proxy.
 * library_text is the library's error text, null when the attempt failed
 * before the library could report it; started is when the attempt began
 * (lws_now_usecs), 0 when unknown; name_resolved: the host's name was
 * found already (or is an address), so that a failure before the library
 * could report one is not a failed lookup and no second lookup tells. */
void log_connect_failure(const char *function, const char *host, int port, const char *library_text, bool through_proxy,
                         lws_usec_t started, bool name_resolved = false);
/* The same line with a cause known beforehand, without a proxy. */
void log_connect_failure_cause(const char *function, const char *host, int port, const char *cause);

/* Sets TCP_NODELAY on the connection's socket, if it has one; the result is
 * not used. */
void set_tcp_no_delay(struct lws *wsi);

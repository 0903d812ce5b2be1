/*
 * Outbound connections: the request runner, the HTTP proxy that every
 * connection to the cloud goes through (the library's CONNECT support, TLS
 * end to end), the shared handshake headers, the TLS setup failure count,
 * the vhost of the local forwards that never uses the proxy, and the one
 * line that names the host and the cause of every failed connection attempt.
 */
#include "outbound/outbound.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/chain.h"
#include "base/settings.h"

outbound_state *bound_outbound = nullptr;

void bind_outbound(outbound_state &part)
{
    bound_outbound = &part;
}

namespace {

constexpr lws_usec_t default_exchange_deadline_seconds = 30;
/* A deadline that passed closes the connection; should the library not
 * report the close, the attempt is taken as lost this much later. */
constexpr lws_usec_t deadline_grace_usec = 1000000;

/* The library gives up on a connect() after five seconds (its default
 * timeout); a failure that took about as long was a timeout. */
constexpr lws_usec_t connect_timeout_usec = 4500000;

/* The library (4.2 and later) retries a failed name lookup every second
 * until its connect timeout, where 4.1 gave up at once; the agent looks a
 * name up first there, so that an attempt fails at once with the same line
 * on every version. */
#if LWS_LIBRARY_VERSION_MAJOR > 4 || (LWS_LIBRARY_VERSION_MAJOR == 4 && LWS_LIBRARY_VERSION_MINOR >= 2)
constexpr bool library_retries_lookups = true;
#else
constexpr bool library_retries_lookups = false;
#endif

/* A failed connect(): "Unable to connect" (4.1), or "conn fail: " with the
 * error's name (4.2 and later). */
bool is_connect_failure(const char *text)
{
    return strcmp(text, "Unable to connect") == 0 || strncmp(text, "conn fail: ", 11) == 0;
}

/* Descriptor exhaustion, which the library reports as any failed connect
 * (4.1) or names in its text ("conn fail: skt creation: EMFILE", later
 * versions): the text is read first, then a socket is tried, only on this
 * failure path. Null when descriptors are not the cause. */
const char *descriptor_limit_cause(const char *text)
{
    constexpr const char *process_limit = "the agent's descriptor limit is reached (EMFILE, too many open files)";
    constexpr const char *system_limit = "the system's descriptor limit is reached (ENFILE, too many open files in the "
                                         "system)";
    if (text && strstr(text, "EMFILE"))
        return process_limit;
    if (text && strstr(text, "ENFILE"))
        return system_limit;
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        close(probe);
        return nullptr;
    }
    if (errno == EMFILE)
        return process_limit;
    return errno == ENFILE ? system_limit : nullptr;
}

/* Looks the name (or numeric address) up with the system's resolver, as
 * the library does: 0 when it resolves, else getaddrinfo's error. */
int look_up(const char *name)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *result = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &result);
    if (result)
        freeaddrinfo(result);
    return rc;
}

bool name_resolves(const char *name)
{
    return look_up(name) == 0;
}

/* The last refusal of the SOCKS5 proxy, from the library's own line about
 * it ("socks reply: v<version>, err <code>"): the library's failure text
 * says only that a reply was a refusal, not which one. */
struct socks_reply {
    bool seen;
    int version; /* 1: the user/password check, 5: method choice or CONNECT */
    int code;
};
socks_reply last_socks_reply;

#if defined(LWS_WITH_SOCKS5)
void note_socks_reply(int level, const char *line)
{
    if (level != LLL_ERR)
        return;
    const char *reply = strstr(line, "socks reply: v");
    int version = 0, code = 0;
    if (reply && sscanf(reply, "socks reply: v%d, err %d", &version, &code) == 2)
        last_socks_reply = {true, version, code};
}
#endif

/* RFC 1928's reply codes of a refused CONNECT. */
const char *socks_connect_reply_text(int code)
{
    static const char *const texts[] = {
        "succeeded",           "general failure",       "not allowed by its rules",
        "network unreachable", "host unreachable",      "connection refused by the cloud",
        "TTL expired",         "command not supported", "address type not supported"};
    return code >= 0 && code < static_cast<int>(sizeof(texts) / sizeof(texts[0])) ? texts[code] : "unknown reply";
}

/* A failure during the SOCKS5 handshake (the library's "socks ..." texts). */
const char *socks_failure_cause(const char *text, char *buffer, size_t size)
{
    socks_reply reply = last_socks_reply;
    last_socks_reply = {};
    if (strcmp(text, "socks reply fail") != 0)
        return "the SOCKS5 proxy closed the connection during its handshake";
    if (!reply.seen)
        return "the SOCKS5 proxy refused the connection to the cloud";
    if (reply.version == 1)
        return "the SOCKS5 proxy rejected the user name or password";
    if (reply.version == 5 && reply.code == 0xff)
        return "the SOCKS5 proxy accepts none of the offered authentication methods (no credentials, or "
               "user/password)";
    if (reply.version == 5) {
        snprintf(buffer, size, "the SOCKS5 proxy refused the CONNECT (reply %d: %s)", reply.code,
                 socks_connect_reply_text(reply.code));
        return buffer;
    }
    return "the SOCKS5 proxy answered with something other than SOCKS5";
}

/* What went wrong, in words, for a failure the library reported with text. */
const char *failure_cause(const char *text, bool through_proxy, lws_usec_t started, char *buffer, size_t size)
{
    bool slow = started && lws_now_usecs() - started >= connect_timeout_usec;
    if (is_connect_failure(text)) {
        if (const char *descriptors = descriptor_limit_cause(text))
            return descriptors;
        if (!started)
            return through_proxy ? "the proxy could not be reached (refused, unreachable or timed out)"
                                 : "could not connect (refused, unreachable or timed out)";
        if (through_proxy)
            return slow ? "the proxy did not answer (timed out)" : "the proxy refused the connection or is unreachable";
        return slow ? "timed out" : "connection refused or unreachable";
    }
    if (through_proxy && strncmp(text, "socks ", 6) == 0)
        return socks_failure_cause(text, buffer, size);
    /* 4.1 names no status; later versions say "http_proxy -> 403", or
     * "http_proxy fail" for an answer that is not HTTP/1.x, a closed
     * connection included (4.1: "proxy not h1" for both) */
    if (through_proxy && (strcmp(text, "proxy not h1") == 0 || strncmp(text, "http_proxy -> ", 14) == 0 ||
                          strcmp(text, "http_proxy fail") == 0))
        return "the proxy refused the CONNECT (an error status such as 403 or 407, or it closed the connection)";
    if (through_proxy && (strcmp(text, "proxy conn dead") == 0 || strcmp(text, "proxy read err") == 0))
        return "the proxy closed the connection during CONNECT";
    if (through_proxy && slow && strcmp(text, "Closed before conn") == 0)
        return "the proxy did not answer the CONNECT (timed out)";
    if (is_tls_setup_error(text) || strstr(text, "tls") || strstr(text, "TLS") || strstr(text, "SSL") ||
        strstr(text, "ssl") || strstr(text, "cert")) {
        snprintf(buffer, size, "TLS failed (%s)", text);
        return buffer;
    }
    return text;
}

/* What went wrong when the library gave up before it could say: the name
 * did not resolve, or connect() failed at once. The library's connect does
 * not block, only its name lookup does: an attempt that took a second or more
 * waited for a name server that did not answer. A quick one is told apart by
 * looking the name up once more, only on this failure path. */
const char *early_failure_cause(const char *host, bool through_proxy, lws_usec_t started, bool name_resolved,
                                char *buffer, size_t size)
{
    if (const char *descriptors = descriptor_limit_cause(nullptr))
        return descriptors;
    const char *name = through_proxy ? settings_part().proxy.host : host;
    in6_addr numeric;
    if (name_resolved || inet_pton(AF_INET, name, &numeric) == 1 || inet_pton(AF_INET6, name, &numeric) == 1)
        return through_proxy ? "the proxy refused the connection or is unreachable"
                             : "connection refused or unreachable";
    lws_usec_t took = started ? lws_now_usecs() - started : 0;
    if (took >= LWS_US_PER_SEC) {
        snprintf(buffer, size, "%s (no answer from the name server in %.1f s)",
                 through_proxy ? "proxy name not resolved" : "name not resolved",
                 static_cast<double>(took) / LWS_US_PER_SEC);
        return buffer;
    }
    int rc = look_up(name);
    if (rc == 0)
        return through_proxy ? "the proxy refused the connection or is unreachable"
                             : "connection refused or unreachable";
    snprintf(buffer, size, "%s (%s)", through_proxy ? "proxy name not resolved" : "name not resolved",
             gai_strerror(rc));
    return buffer;
}
} // namespace

void apply_proxy(lws_context_creation_info &info)
{
    /* Without a proxy the members still point somewhere: a null member
     * makes the library read the http_proxy (socks_proxy) variable on its
     * own, and the agent takes its proxy from its own settings only. Port 0
     * means none. */
    const outbound_proxy &proxy = settings_part().proxy;
    info.http_proxy_address = "none:0";
    info.http_proxy_port = 0;
#if defined(LWS_WITH_SOCKS5)
    info.socks_proxy_address = "none:0";
    info.socks_proxy_port = 0;
    watch_library_lines(proxy.port && proxy.socks5 ? note_socks_reply : nullptr);
    if (proxy.port && proxy.socks5) {
        info.socks_proxy_address = proxy.library_form;
        info.socks_proxy_port = static_cast<unsigned int>(proxy.port);
        return;
    }
#endif
    if (!proxy.port)
        return;
    info.http_proxy_address = proxy.library_form;
    info.http_proxy_port = static_cast<unsigned int>(proxy.port);
}

lws_vhost *create_local_vhost(lws_context *context, const lws_protocols *protocols)
{
    lws_context_creation_info info{};
    info.protocols = protocols;
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.vhost_name = "local";
    info.http_proxy_address = "none:0";
#if defined(LWS_WITH_SOCKS5)
    info.socks_proxy_address = "none:0";
#endif
    lws_vhost *vhost = lws_create_vhost(context, &info);
    if (!vhost)
        corlan_log(LLL_ERR, "%s: cannot create the vhost of the local forwards\n", __func__);
    return vhost;
}

namespace {

void log_failure_line(const char *function, const char *host, int port, bool through_proxy, const char *cause)
{
    bool host_v6 = strchr(host, ':') != nullptr;
    bool proxy_v6 = strchr(settings_part().proxy.host, ':') != nullptr;
    if (through_proxy)
        corlan_log(LLL_ERR, "%s: connection to %s%s%s:%d through proxy %s%s%s:%d failed: %s\n", function,
                   host_v6 ? "[" : "", host, host_v6 ? "]" : "", port, proxy_v6 ? "[" : "", settings_part().proxy.host,
                   proxy_v6 ? "]" : "", settings_part().proxy.port, cause);
    else
        log_connect_failure_cause(function, host, port, cause);
}

bool socket_connected(struct lws *wsi)
{
    int fd = wsi ? lws_get_socket_fd(wsi) : -1;
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    return fd >= 0 && getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0;
}

/* What the exchange waited for when it ended without an answer. */
const char *awaited(const connection_state &record)
{
    bool tunnel = record.attempt_stage == chain_stage::tunnel;
    switch (record.attempt_progress) {
    case exchange_progress::connecting:
        if (settings_part().proxy.port)
            return "the connection through the proxy";
        return (settings_part().tls_flags & LCCSCF_USE_SSL) && socket_connected(record.attempt_wsi)
                   ? "the TLS handshake"
                   : "the connection";
    case exchange_progress::request_sent:
        return tunnel ? "the answer to the upgrade (101)" : "the answer";
    case exchange_progress::answer_head:
        return tunnel ? "the answer to the upgrade (101)" : "the rest of the answer";
    }
    return "the answer";
}

/* The failure line of an exchange that ended without an answer: timed out
 * (its deadline, or the library's own network timeout), or closed early. */
void log_exchange_failure(const connection_state &record, bool deadline)
{
    lws_usec_t took = lws_now_usecs() - record.attempt_started;
    bool timed_out = deadline || took >= connect_timeout_usec;
    char cause[160];
    snprintf(cause, sizeof(cause), "%s after %.1f s waiting for %s",
             timed_out ? "timed out" : "closed without an answer", static_cast<double>(took) / LWS_US_PER_SEC,
             awaited(record));
    log_failure_line(record.attempt_function, record.attempt_host, settings_part().server_port,
                     settings_part().proxy.port != 0, cause);
}

/* Only while the context lives: an entry of an earlier context's list is
 * forgotten, not unlinked. lws_sul_cancel rather than a schedule without a
 * callback, which libwebsockets 4.5 refuses with an assertion. */
void cancel_deadline(connection_state *record)
{
    if (control_part().context.load())
        lws_sul_cancel(&record->deadline);
}

/* The deadline passed: the failure line, and the connection is closed; its
 * close ends the attempt as lost. Should no close be reported, the attempt
 * is lost at the second call, a moment later. */
void on_exchange_deadline(lws_sorted_usec_list_t *sul)
{
    connection_state *record = lws_container_of(sul, connection_state, deadline);
    if (!record->attempt_open)
        return;
    if (record->deadline_passed || !record->attempt_wsi) {
        record->deadline_passed = 1;
        attempt_lost(record);
        return;
    }
    record->deadline_passed = 1;
    log_exchange_failure(*record, true);
    lws_sul_schedule(control_part().context, 0, &record->deadline, on_exchange_deadline, deadline_grace_usec);
    lws_set_timeout(record->attempt_wsi, PENDING_TIMEOUT_KILLED_BY_PROXY_CLIENT_CLOSE, LWS_TO_KILL_ASYNC);
}

void open_attempt(const outbound_request &request)
{
    connection_state *record = request.record;
    cancel_deadline(record);
    record->attempt_open = 1;
    record->deadline_passed = 0;
    record->attempt_wsi = nullptr;
    record->abandoned_wsi = nullptr;
    record->attempt_stage = request.stage;
    record->attempt_progress = exchange_progress::connecting;
    record->attempt_function = stage_profile_of(request.stage).callback_name;
    record->attempt_host = request.address;
    lws_context *context = control_part().context.load();
    if (context)
        lws_sul_schedule(context, 0, &record->deadline, on_exchange_deadline, exchange_deadline());
}

} // namespace

void log_connect_failure(const char *function, const char *host, int port, const char *library_text, bool through_proxy,
                         lws_usec_t started, bool name_resolved)
{
    char buffer[320];
    const char *cause = library_text && library_text[0]
                            ? failure_cause(library_text, through_proxy, started, buffer, sizeof(buffer))
                            : early_failure_cause(host, through_proxy, started, name_resolved, buffer, sizeof(buffer));
    log_failure_line(function, host, port, through_proxy, cause);
}

void log_connect_failure_cause(const char *function, const char *host, int port, const char *cause)
{
    bool host_v6 = strchr(host, ':') != nullptr;
    corlan_log(LLL_ERR, "%s: connection to %s%s%s:%d failed: %s\n", function, host_v6 ? "[" : "", host,
               host_v6 ? "]" : "", port, cause);
}

lws_usec_t exchange_deadline()
{
    const char *test_value = getenv("CORLAN_TEST_EXCHANGE_DEADLINE_MS");
    long milliseconds = test_value ? strtol(test_value, nullptr, 10) : 0;
    if (milliseconds > 0)
        return static_cast<lws_usec_t>(milliseconds) * 1000;
    return default_exchange_deadline_seconds * LWS_US_PER_SEC;
}

void note_request_sent(connection_state *record)
{
    if (record && record->attempt_progress == exchange_progress::connecting)
        record->attempt_progress = exchange_progress::request_sent;
}

void note_answer_head(connection_state *record)
{
    if (record)
        record->attempt_progress = exchange_progress::answer_head;
}

void end_attempt(connection_state *record)
{
    if (!record || !record->attempt_open)
        return;
    record->attempt_open = 0;
    record->attempt_wsi = nullptr;
    cancel_deadline(record);
}

bool attempt_open(const connection_state *record)
{
    return record && record->attempt_open;
}

void attempt_lost(connection_state *record)
{
    if (!attempt_open(record))
        return;
    bool logged = record->deadline_passed;
    record->abandoned_wsi = record->attempt_wsi;
    end_attempt(record);
    if (control_part().stop_requested)
        return;
    if (!logged)
        log_exchange_failure(*record, false);
    report_outcome(record->attempt_stage, stage_outcome::lost, nullptr, record);
}

bool exchange_abandoned(const connection_state *record, const struct lws *wsi)
{
    return record && wsi && record->abandoned_wsi == wsi;
}

void attempt_connection_destroyed(struct lws *wsi)
{
    const outbound_state &o = outbound_part();
    for (size_t i = 0; i < o.attempt_record_count; i++) {
        connection_state *record = o.attempt_records[i];
        if (record->attempt_open && record->attempt_wsi == wsi)
            attempt_lost(record);
    }
}

void watch_attempt_records(connection_state *const *records, size_t count)
{
    outbound_part().attempt_records = records;
    outbound_part().attempt_record_count = count;
}

lws_vhost *local_forward_vhost()
{
    return outbound_part().local_vhost;
}

bool start_request(const outbound_request &request)
{
    lws_client_connect_info info{};
    info.context = control_part().context;
    info.address = request.address;
    info.port = settings_part().server_port;
    info.ssl_connection = settings_part().tls_flags;
    info.path = request.path;
    info.host = request.address;
    info.origin = request.address;
    info.protocol = request.protocol;
    info.local_protocol_name = request.local_protocol;
    info.method = request.method;
    info.userdata = request.record;
    info.pwsi = &request.record->wsi;
    info.retry_and_idle_policy = stage_profile_of(request.stage).policy;
    request.record->attempt_started = lws_now_usecs();
    bool through_proxy = settings_part().proxy.port != 0;
    const char *name = through_proxy ? settings_part().proxy.host : request.address;
    open_attempt(request);
    struct lws *wsi = nullptr;
    if ((!library_retries_lookups || name_resolves(name)) && (wsi = lws_client_connect_via_info(&info))) {
        if (request.record->attempt_open)
            request.record->attempt_wsi = wsi;
        return true;
    }
    end_attempt(request.record);
    log_connect_failure(stage_profile_of(request.stage).connect_name, request.address, settings_part().server_port,
                        nullptr, through_proxy, request.record->attempt_started);
    return false;
}

int append_authorization(struct lws *wsi, void *in, size_t len, const char *value)
{
    auto **position = static_cast<unsigned char **>(in);
    unsigned char *end = *position + len;
    return lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_AUTHORIZATION,
                                        reinterpret_cast<const unsigned char *>(value), static_cast<int>(strlen(value)),
                                        position, end)
               ? -1
               : 0;
}

int append_sticky_cookie(struct lws *wsi, void *in, size_t len, const char *cookie_value)
{
    if (!cookie_value[0])
        return 0;
    auto **position = static_cast<unsigned char **>(in);
    unsigned char *end = *position + len;
    char cookie[300];
    int length = snprintf(cookie, sizeof(cookie), "QOR_PROXY_STICKY=%s", cookie_value);
    return lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char *>("Cookie:"),
                                       reinterpret_cast<const unsigned char *>(cookie), length, position, end)
               ? -1
               : 0;
}

bool is_tls_setup_error(const char *text)
{
    static const char *const markers[] = {"SSL_new",  "ssl_new",  "bio_create", "BIO_create",
                                          "null ssl", "null SSL", "NULL SSL"};
    if (!text || !text[0])
        return false;
    for (const char *marker : markers)
        if (strstr(text, marker))
            return true;
    return false;
}

bool note_tls_setup_failure(const char *text)
{
    if (!is_tls_setup_error(text))
        return false;
    uint32_t &failures = outbound_part().tls_setup_failures;
    failures++;
    corlan_log(LLL_ERR, "TLS setup failed (%s); consecutive=%u/%u\n", text, failures, tls_setup_failure_limit);
    if (failures < tls_setup_failure_limit)
        return false;
    corlan_log(LLL_ERR, "TLS setup failures exceeded; recreating lws context\n");
    return true;
}

void reset_tls_setup_failures()
{
    outbound_part().tls_setup_failures = 0;
}

void set_tcp_no_delay(struct lws *wsi)
{
    int fd = lws_get_socket_fd(wsi);
    if (fd < 0)
        return;
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

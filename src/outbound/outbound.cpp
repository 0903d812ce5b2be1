/*
 * Outbound connections: the HTTP proxy that every connection to the cloud
 * goes through (the library's CONNECT support, TLS end to end), the vhost of
 * the local forwards that never uses it, and the one line that names the
 * host and the cause of every failed connection attempt.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "core/agent_state.h"

namespace {

const char *const proxy_usage =
    "proxy format: --proxy http://[user:password@]host:port (e.g. --proxy http://proxy.example:3128)\n";
/* The library base64-encodes user:password into 128 bytes with its end. */
constexpr size_t proxy_credentials_max = 93;
/* The library keeps "host:port" (brackets around an IPv6 literal) in 128
 * bytes with its end and cuts it silently, port included. */
constexpr size_t proxy_host_max = 120;
constexpr size_t proxy_setting_max = 299;
/* The library gives up on a connect() after five seconds (its default
 * timeout); a failure that took about as long was a timeout. */
constexpr lws_usec_t connect_timeout_usec = 4500000;

int proxy_error(const char *message)
{
    fputs(message, stderr);
    return 1;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* Percent-decodes the user information of the URL; false for a broken
 * escape, a control character (it would end the header) or too long a text. */
bool decode_credentials(const char *text, size_t length, char *out, size_t size, bool *too_long)
{
    size_t used = 0;
    for (size_t i = 0; i < length; i++) {
        int c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            int high = i + 2 < length ? hex_value(text[i + 1]) : -1;
            int low = high >= 0 ? hex_value(text[i + 2]) : -1;
            if (low < 0)
                return false;
            c = high * 16 + low;
            i += 2;
        }
        if (c < 0x20 || c == 0x7f)
            return false;
        if (used + 1 >= size) {
            *too_long = true;
            return false;
        }
        out[used++] = static_cast<char>(c);
    }
    out[used] = '\0';
    return true;
}

/* "host:port" or "[v6]:port" in place; null when malformed. */
char *split_proxy_host(char *text, char **port_text)
{
    if (text[0] == '[') {
        char *close = strchr(text, ']');
        if (!close || close[1] != ':')
            return nullptr;
        *close = '\0';
        *port_text = close + 2;
        return text + 1;
    }
    char *colon = strchr(text, ':');
    if (!colon || strchr(colon + 1, ':'))
        return nullptr;
    *colon = '\0';
    *port_text = colon + 1;
    return text;
}

bool is_socks_url(const char *text)
{
    return strncasecmp(text, "socks", 5) == 0 && strstr(text, "://");
}

bool has_bad_host_character(const char *host)
{
    for (const char *p = host; *p; p++)
        if (static_cast<unsigned char>(*p) <= ' ' || strchr("/?#@[]", *p))
            return true;
    return false;
}

void build_library_form(outbound_proxy &proxy)
{
    bool v6 = strchr(proxy.host, ':') != nullptr;
    snprintf(proxy.library_form, sizeof(proxy.library_form), "%s%s%s%s%s:%d", proxy.credentials,
             proxy.credentials[0] ? "@" : "", v6 ? "[" : "", proxy.host, v6 ? "]" : "", proxy.port);
}

/* What went wrong, in words, for a failure the library reported with text. */
const char *failure_cause(const char *text, bool through_proxy, lws_usec_t started, char *buffer, size_t size)
{
    bool slow = started && lws_now_usecs() - started >= connect_timeout_usec;
    if (strcmp(text, "Unable to connect") == 0) {
        if (!started)
            return through_proxy ? "the proxy could not be reached (refused, unreachable or timed out)"
                                 : "could not connect (refused, unreachable or timed out)";
        if (through_proxy)
            return slow ? "the proxy did not answer (timed out)" : "the proxy refused the connection or is unreachable";
        return slow ? "timed out" : "connection refused or unreachable";
    }
    if (through_proxy && strcmp(text, "proxy not h1") == 0)
        return "the proxy refused the CONNECT (an error status such as 403 or 407, or it closed the connection)";
    if (through_proxy && (strcmp(text, "proxy conn dead") == 0 || strcmp(text, "proxy read err") == 0))
        return "the proxy closed the connection during CONNECT";
    if (through_proxy && slow && strcmp(text, "Closed before conn") == 0)
        return "the proxy did not answer the CONNECT (timed out)";
    if (is_tls_setup_error(text) || strstr(text, "tls") || strstr(text, "TLS") || strstr(text, "SSL") ||
        strstr(text, "ssl") || strstr(text, "certificate")) {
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
const char *early_failure_cause(const char *host, bool through_proxy, lws_usec_t started, char *buffer,
                                size_t size)
{
    const char *name = through_proxy ? agent.proxy.host : host;
    in6_addr numeric;
    if (inet_pton(AF_INET, name, &numeric) == 1 || inet_pton(AF_INET6, name, &numeric) == 1)
        return through_proxy ? "the proxy refused the connection or is unreachable" : "connection refused or unreachable";
    lws_usec_t took = started ? lws_now_usecs() - started : 0;
    if (took >= LWS_US_PER_SEC) {
        snprintf(buffer, size, "%s (no answer from the name server in %.1f s)",
                 through_proxy ? "proxy name not resolved" : "name not resolved",
                 static_cast<double>(took) / LWS_US_PER_SEC);
        return buffer;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *result = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &result);
    if (result)
        freeaddrinfo(result);
    if (rc == 0)
        return through_proxy ? "the proxy refused the connection or is unreachable" : "connection refused or unreachable";
    snprintf(buffer, size, "%s (%s)", through_proxy ? "proxy name not resolved" : "name not resolved",
             gai_strerror(rc));
    return buffer;
}

} // namespace

int parse_proxy_setting(const char *text, outbound_proxy &out)
{
    out = outbound_proxy{};
    if (!text || !text[0])
        return 0;
    if (is_socks_url(text))
        return proxy_error("SOCKS proxies are not supported (the event library is built without SOCKS5); use an "
                           "HTTP proxy: --proxy http://host:port\n");
    if (strncasecmp(text, "http://", 7) != 0)
        return proxy_error(proxy_usage);
    if (strlen(text + 7) > proxy_setting_max)
        return proxy_error("proxy setting is too long\n");
    char work[proxy_setting_max + 1];
    copy_bounded(work, sizeof(work), text + 7);
    size_t length = strlen(work);
    if (length && work[length - 1] == '/')
        work[--length] = '\0';

    char *host_part = work;
    char *at = strrchr(work, '@');
    if (at) {
        bool too_long = false;
        if (!decode_credentials(work, static_cast<size_t>(at - work), out.credentials, proxy_credentials_max + 1,
                                &too_long)) {
            out = outbound_proxy{};
            return proxy_error(too_long ? "proxy credentials are too long (at most 93 bytes)\n" : proxy_usage);
        }
        host_part = at + 1;
    }
    char *port_text = nullptr;
    char *host = strpbrk(host_part, "/?#") ? nullptr : split_proxy_host(host_part, &port_text);
    int rc = 0;
    if (!host || !host[0] || has_bad_host_character(host))
        rc = proxy_error(proxy_usage);
    else if (strlen(host) > proxy_host_max)
        rc = proxy_error("proxy host is too long\n");
    else if ((out.port = parse_tcp_port(port_text)) < 0)
        rc = proxy_error("proxy port must be 1-65535\n");
    if (rc) {
        out = outbound_proxy{};
        return rc;
    }
    copy_bounded(out.host, sizeof(out.host), host);
    build_library_form(out);
    return 0;
}

void apply_proxy(lws_context_creation_info &info)
{
    /* Without a proxy the member still points somewhere: a null member
     * makes the library read the http_proxy variable on its own, and the
     * agent takes its proxy from its own settings only. Port 0 means none. */
    static const char no_proxy[] = "none:0";
    if (!agent.proxy.port) {
        info.http_proxy_address = no_proxy;
        info.http_proxy_port = 0;
        return;
    }
    info.http_proxy_address = agent.proxy.library_form;
    info.http_proxy_port = static_cast<unsigned int>(agent.proxy.port);
}

lws_vhost *create_local_vhost(lws_context *context)
{
    lws_context_creation_info info{};
    info.protocols = protocols;
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.vhost_name = "local";
    info.http_proxy_address = "none:0";
    lws_vhost *vhost = lws_create_vhost(context, &info);
    if (!vhost)
        corlan_log(LLL_ERR, "%s: cannot create the vhost of the local forwards\n", __func__);
    return vhost;
}

void log_connect_failure(const char *function, const char *host, int port, const char *library_text,
                         bool through_proxy, lws_usec_t started)
{
    char buffer[320];
    const char *cause = library_text && library_text[0]
                            ? failure_cause(library_text, through_proxy, started, buffer, sizeof(buffer))
                            : early_failure_cause(host, through_proxy, started, buffer, sizeof(buffer));
    bool host_v6 = strchr(host, ':') != nullptr;
    bool proxy_v6 = strchr(agent.proxy.host, ':') != nullptr;
    if (through_proxy)
        corlan_log(LLL_ERR, "%s: connection to %s%s%s:%d through proxy %s%s%s:%d failed: %s\n", function,
                   host_v6 ? "[" : "", host, host_v6 ? "]" : "", port, proxy_v6 ? "[" : "", agent.proxy.host,
                   proxy_v6 ? "]" : "", agent.proxy.port, cause);
    else
        corlan_log(LLL_ERR, "%s: connection to %s%s%s:%d failed: %s\n", function, host_v6 ? "[" : "", host,
                   host_v6 ? "]" : "", port, cause);
}

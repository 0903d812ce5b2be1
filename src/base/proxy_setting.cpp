/*
 * The outbound proxy setting: "http://[user:password@]host:port", or
 * "socks5://[user:password@]host:port" where the event library has SOCKS5,
 * parsed into the host, the port, the decoded credentials and the form the
 * library takes. The credentials are a secret: no message repeats them.
 */
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "base/settings.h"

namespace {

const char *const proxy_usage =
    "proxy format: --proxy http://[user:password@]host:port (e.g. --proxy http://proxy.example:3128)\n";
#if defined(LWS_WITH_SOCKS5)
const char *const socks_usage =
    "proxy format: --proxy socks5://[user:password@]host:port (e.g. --proxy socks5://proxy.example:1080)\n";
#endif
/* The library base64-encodes user:password into 128 bytes with its end. */
constexpr size_t proxy_credentials_max = 93;
/* The library keeps "host:port" (brackets around an IPv6 literal) in 128
 * bytes with its end and cuts it silently, port included. */
constexpr size_t proxy_host_max = 120;
constexpr size_t proxy_setting_max = 299;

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

#if defined(LWS_WITH_SOCKS5)
/* The length of a SOCKS5 scheme at the start of text, else 0. The library
 * always hands the proxy the cloud's host name, never an address of its own
 * lookup, so socks5:// and socks5h:// are the same. */
size_t socks5_scheme_length(const char *text)
{
    if (strncasecmp(text, "socks5://", 9) == 0)
        return 9;
    if (strncasecmp(text, "socks5h://", 10) == 0)
        return 10;
    return 0;
}

/* SOCKS5 credentials as the library takes them: it splits the decoded
 * "user:password" at the first ':' and sends no user without a password, so
 * the URL's user part is not empty and holds no ':', not even encoded. */
bool is_socks5_credentials(const char *text, size_t length)
{
    const char *colon = static_cast<const char *>(memchr(text, ':', length));
    if (!colon || colon == text)
        return false;
    for (const char *p = text; p + 2 < colon; p++)
        if (p[0] == '%' && p[1] == '3' && (p[2] == 'a' || p[2] == 'A'))
            return false;
    return true;
}
#endif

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
    snprintf(proxy.library_form, sizeof(proxy.library_form), "%s%s%s%s%s", proxy.credentials,
             proxy.credentials[0] ? "@" : "", v6 ? "[" : "", proxy.host, v6 ? "]" : "");
}

} // namespace

int parse_proxy_setting(const char *text, outbound_proxy &out)
{
    out = outbound_proxy{};
    if (!text || !text[0])
        return 0;
#if defined(LWS_WITH_SOCKS5)
    size_t scheme = socks5_scheme_length(text);
    if (!scheme && is_socks_url(text))
        return proxy_error(socks_usage);
    const char *usage = scheme ? socks_usage : proxy_usage;
#else
    constexpr size_t scheme = 0;
    if (is_socks_url(text))
        return proxy_error("SOCKS proxies are not supported (the event library is built without SOCKS5; the build on "
                           "libwebsockets 4.5 from source has it); use an HTTP proxy: --proxy http://host:port\n");
    const char *usage = proxy_usage;
#endif
    if (!scheme && strncasecmp(text, "http://", 7) != 0)
        return proxy_error(proxy_usage);
    const char *rest = text + (scheme ? scheme : 7);
    if (strlen(rest) > proxy_setting_max)
        return proxy_error("proxy setting is too long\n");
    char work[proxy_setting_max + 1];
    copy_bounded(work, sizeof(work), rest);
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
            return proxy_error(too_long ? "proxy credentials are too long (at most 93 bytes)\n" : usage);
        }
#if defined(LWS_WITH_SOCKS5)
        if (scheme && !is_socks5_credentials(work, static_cast<size_t>(at - work))) {
            out = outbound_proxy{};
            return proxy_error("SOCKS5 proxy credentials are user:password, with no ':' in the user\n");
        }
#endif
        host_part = at + 1;
    }
    char *port_text = nullptr;
    char *host = strpbrk(host_part, "/?#") ? nullptr : split_proxy_host(host_part, &port_text);
    int rc = 0;
    if (!host || !host[0] || has_bad_host_character(host))
        rc = proxy_error(usage);
    else if (strlen(host) > proxy_host_max)
        rc = proxy_error("proxy host is too long\n");
    else if ((out.port = parse_tcp_port(port_text)) < 0)
        rc = proxy_error("proxy port must be 1-65535\n");
    else if (scheme && strchr(host, ':'))
        /* the library takes the first ':' of a SOCKS proxy's address for
         * the start of its port */
        rc = proxy_error("a SOCKS5 proxy is named by a host name or an IPv4 address\n");
    if (rc) {
        out = outbound_proxy{};
        return rc;
    }
    copy_bounded(out.host, sizeof(out.host), host);
    out.socks5 = scheme ? 1 : 0;
    build_library_form(out);
    return 0;
}

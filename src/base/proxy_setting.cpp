/*
 * The outbound proxy setting: "http://[user:password@]host:port" parsed
 * into the host, the port, the decoded credentials and the form the
 * library takes. The credentials are a secret: no message repeats them.
 */
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "base/settings.h"

namespace {

const char *const proxy_usage =
    "proxy format: --proxy http://[user:password@]host:port (e.g. --proxy http://proxy.example:3128)\n";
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

/*
 * Settings: environment variables first, then the command line, read again
 * at every start. A configuration error prints one line on stderr and makes
 * the process exit with status 1; informational lines go to stdout.
 */
#include "base/settings.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Values longer than this are rejected before any splitting, so the 326-byte work buffer in
// take_forward always holds the whole value and its terminating zero.
constexpr size_t forward_value_max = 325;
constexpr size_t forward_name_max = 50;
constexpr size_t forward_host_max = 255;
// Caps priority_names; the eleventh --priority is rejected in take_priority before its value is
// read.
constexpr int priority_max = 10;

// The number in each message tells which field failed: 1 the name, 2 the protocol, 4 the port.
const char *const format_1 = "forward argument format 1: -f name:proto:host:port (e.g. -f fwd1:http:127.0.0.1:80)\n";
const char *const format_2 = "forward argument format 2: -f name:proto:host:port (e.g. -f fwd1:http:127.0.0.1:80)\n";
const char *const format_4 = "forward argument format 4: -f name:proto:host:port (e.g. -f fwd1:http:127.0.0.1:80)\n";

/* Working data of one load_settings call. */
struct settings_scan {
    int argc;
    char **argv;
    // Position in argv; a handler that takes a value advances it past the value, so the loop in
    // load_settings does not read that value as an option.
    int index;
    // The number of forwards fully parsed, which is also the next slot take_forward fills. It only
    // grows after every field of a forward has been stored.
    int forward_count;
    int priority_count;
    // Priority names are kept until every forward has been read, because -p may come before the -f
    // it names; mark_realtime matches them afterwards.
    char priority_names[priority_max][forward_name_max + 1];
    int32_t port_override;   /* 0: none */
    // The value is copied here, cut if needed; proxy_too_long records the cut.
    char proxy_setting[300]; /* the last CORLAN_PROXY or --proxy value */
    bool proxy_given;
    // Reset by each take_proxy_value, so a later value that fits clears an earlier overflow. For
    // example, a 400-byte CORLAN_PROXY followed by a 30-byte --proxy is accepted.
    bool proxy_too_long;
};

// Always returns 1, so callers can write return config_error(...).
int config_error(const char *message)
{
    fputs(message, stderr);
    return 1;
}

// The mask takes effect at once, so later settings lines follow the new level. The confirmation
// goes to stdout and is flushed.
void set_option_log_mask(int mask, const char *line)
{
    apply_log_mask(mask);
    fputs(line, stdout);
    fflush(stdout);
}

// Only exact matches count; a "--option=value" form is not recognised.
bool is_option(const char *arg, const char *long_name, const char *short_name = nullptr)
{
    return strcmp(arg, long_name) == 0 || (short_name && strcmp(arg, short_name) == 0);
}

// Only checks that another argument exists, not what it looks like, so "--token --serial" takes
// "--serial" as the token.
bool has_value(const settings_scan &scan)
{
    return scan.index + 1 < scan.argc;
}

/* The proxy URL is parsed once all settings are read, so that a value on
 * the command line replaces the environment's before either is judged. */
void take_proxy_value(settings_scan &scan, const char *value)
{
    if (!value)
        return;
    scan.proxy_given = true;
    scan.proxy_too_long = strlen(value) >= sizeof(scan.proxy_setting);
    copy_bounded(scan.proxy_setting, sizeof(scan.proxy_setting), value);
}

int take_proxy_option(settings_scan &scan)
{
    if (!has_value(scan))
        return config_error("proxy format: --proxy http://[user:password@]host:port (e.g. --proxy "
                            "http://proxy.example:3128)\n");
    take_proxy_value(scan, scan.argv[++scan.index]);
    return 0;
}

/* Judges the proxy setting and prints where the cloud is reached through;
 * the credentials never appear in the line. */
int settle_proxy(const settings_scan &scan)
{
    if (scan.proxy_too_long)
        return config_error("proxy setting is too long\n");
    // With no value given, the empty string makes parse_proxy_setting reset the proxy to none and
    // succeed, leaving its port at 0.
    if (parse_proxy_setting(scan.proxy_given ? scan.proxy_setting : "", settings_part().proxy))
        return 1;
    if (settings_part().proxy.port) {
        const outbound_proxy &proxy = settings_part().proxy;
        bool v6 = strchr(proxy.host, ':') != nullptr;
        const char *authentication = !proxy.credentials[0] ? ""
                                     : proxy.socks5        ? " with user/password authentication"
                                                           : " with Basic authentication";
        printf("Proxy: connecting to the cloud through %s://%s%s%s:%d%s\n", proxy.socks5 ? "socks5" : "http",
               v6 ? "[" : "", proxy.host, v6 ? "]" : "", proxy.port, authentication);
        fflush(stdout);
    }
    return 0;
}

int read_environment(settings_scan &scan)
{
    // Each field is replaced only when its variable is set (even to an empty value); otherwise it
    // keeps the value it already had.
    load_env(settings_part().api_host, sizeof(settings_part().api_host), "QOR_API_HOST");
    load_env(settings_part().token_path, sizeof(settings_part().token_path), "QOR_API_PATH");
    // The password and the serial are upper-cased when read from the environment; --serial is
    // upper-cased the same way.
    if (load_env(settings_part().api_password, sizeof(settings_part().api_password), "QOR_API_PASSWORD"))
        to_upper_ascii(settings_part().api_password);
    load_env(settings_part().proxy_api_path, sizeof(settings_part().proxy_api_path), "PROXY_API_PATH");
    load_env(settings_part().auth_token, sizeof(settings_part().auth_token), "AUTH_TOKEN");
    if (load_env(settings_part().device_serial, sizeof(settings_part().device_serial), "DEVICE_SERIAL"))
        to_upper_ascii(settings_part().device_serial);
    load_env(settings_part().status_file, sizeof(settings_part().status_file), "STATUS_FILE");
    load_env(settings_part().ca_file, sizeof(settings_part().ca_file), "QOR_CA_FILE");
    // getenv returns null for an unset variable, and then take_proxy_value leaves the proxy marked
    // as not given.
    take_proxy_value(scan, getenv("CORLAN_PROXY"));

    const char *port = getenv("QOR_SERVER_PORT");
    if (port) {
        // Stored rather than applied, so a later --port replaces it. load_settings applies the
        // result after the command line, so it also wins over --http's port 80.
        scan.port_override = parse_tcp_port(port);
        if (scan.port_override < 0)
            return config_error("server port must be 1-65535\n");
    }
    return 0;
}

/* A text option's value: copied when shorter than `size`, else an error. */
int take_text_value(settings_scan &scan, char *dst, size_t size, const char *missing, const char *too_long)
{
    if (!has_value(scan))
        return config_error(missing);
    const char *value = scan.argv[++scan.index];
    if (strlen(value) >= size)
        return config_error(too_long);
    copy_bounded(dst, size, value);
    return 0;
}

int take_log_level(settings_scan &scan)
{
    static const char *const usage = "log level argument format: -l option (e.g. -l debug, -l info, -l error)\n";
    if (!has_value(scan))
        return config_error(usage);
    const char *value = scan.argv[++scan.index];
    // Any value of 10 or more bytes is refused before it is copied into the 10-byte buffer; the
    // longest accepted level has 5 bytes.
    if (strlen(value) >= 10)
        return config_error("log level parameter too long\n");
    char level[10];
    copy_bounded(level, sizeof(level), value);
    if (strcmp(level, "debug") == 0)
        set_option_log_mask(debug_log_mask, "log level set to DEBUG\n");
    else if (strcmp(level, "info") == 0)
        set_option_log_mask(info_log_mask, "log level set to INFO\n");
    else if (strcmp(level, "error") == 0)
        set_option_log_mask(error_log_mask, "log level set to ERROR\n");
    else
        return config_error(usage);
    return 0;
}

int take_priority(settings_scan &scan)
{
    // The count is checked first; take_argument has already checked that a value follows.
    if (scan.priority_count >= priority_max) {
        fprintf(stderr, "too many --priority arguments (max %d)\n", priority_max);
        return 1;
    }
    const char *name = scan.argv[++scan.index];
    // A name of exactly 50 bytes is accepted; it fits the 51-byte entry with its terminating zero.
    if (strlen(name) > forward_name_max)
        return config_error("priority forward name is too long\n");
    copy_bounded(scan.priority_names[scan.priority_count++], forward_name_max + 1, name);
    return 0;
}

int take_server_port(settings_scan &scan)
{
    if (!has_value(scan))
        return config_error("server port format: --port PORT (e.g. --port 8443)\n");
    scan.port_override = parse_tcp_port(scan.argv[++scan.index]);
    if (scan.port_override < 0)
        return config_error("server port must be 1-65535\n");
    return 0;
}

// Comparison ignores case, so "HTTP" and "Https" are accepted. An unknown name gives proto_empty,
// the same mark load_settings puts in unused slots.
int32_t proto_from_text(const char *text)
{
    if (strcasecmp(text, "http") == 0)
        return proto_http;
    if (strcasecmp(text, "https") == 0)
        return proto_https;
    if (strcasecmp(text, "tcp") == 0)
        return proto_tcp;
    return proto_empty;
}

/* Splits "host:port" or "[host]:port" in place; null when the end of the
 * host is not found. On success *port_text points at the port text. */
char *split_host(char *text, char **port_text)
{
    // A bracketed host such as "[::1]:80" gives host "::1". With nothing after ']', port_text
    // points at the terminating zero, and take_forward rejects it as an empty port.
    if (text[0] == '[') {
        char *close = strchr(text + 1, ']');
        if (!close)
            return nullptr;
        *close = '\0';
        /* the character after ']' is skipped unexamined */
        *port_text = close[1] ? close + 2 : close + 1;
        return text + 1;
    }
    // The first ':' splits, so "::1:80" without brackets gives an empty host, and "host:80:90"
    // gives the port text "80:90", which strtol reads as 80.
    char *colon = strchr(text, ':');
    if (!colon)
        return nullptr;
    *colon = '\0';
    *port_text = colon + 1;
    return text;
}

// Only forwards already counted are compared, and the comparison is exact and case-sensitive.
bool forward_name_taken(const settings_scan &scan, const char *name)
{
    for (int i = 0; i < scan.forward_count; i++)
        if (strcmp(settings_part().forwards[i].name, name) == 0)
            return true;
    return false;
}

/* Parses one name:proto:host:port value into slot forward_count. */
int take_forward(settings_scan &scan)
{
    // take_argument calls this only when a value follows and a free slot remains.
    const char *value = scan.argv[++scan.index];
    if (strlen(value) > forward_value_max)
        return config_error("forward argument is too long\n");
    // Zero-filled and at most 325 bytes copied, so the copy is always terminated.
    char work[forward_value_max + 1] = {};
    memcpy(work, value, strlen(value));
    // The slot is written while parsing goes on; after a failure load_settings returns 1, and
    // forward_count never counts the partly written slot.
    forward_entry &slot = settings_part().forwards[scan.forward_count];

    char *name_end = strchr(work, ':');
    if (!name_end || name_end == work)
        return config_error(format_1);
    *name_end = '\0';
    // The name is measured after being cut at its first ':', so only the name itself counts toward
    // the 50-byte limit.
    if (strlen(work) > forward_name_max)
        return config_error("forward item name is too long\n");
    if (forward_name_taken(scan, work))
        return config_error("forward item name must be unique\n");
    copy_bounded(slot.name, sizeof(slot.name), work);

    char *proto_text = name_end + 1;
    char *proto_end = strchr(proto_text, ':');
    if (!proto_end || proto_end == proto_text)
        return config_error(format_2);
    *proto_end = '\0';
    int32_t proto = proto_from_text(proto_text);
    if (proto == proto_empty)
        return config_error("forward proto must be one of: http, https, tcp\n");

    char *port_text = nullptr;
    char *host = split_host(proto_end + 1, &port_text);
    if (!host || !host[0])
        return 1; /* no message, as this case has always been: the start just fails */
    if (strlen(host) > forward_host_max)
        return config_error("forward host is too long\n");
    if (!port_text[0])
        return config_error(format_4);
    /* atoi semantics: leading space and sign, stops at the first non-digit */
    auto port = static_cast<uint16_t>(static_cast<int>(strtol(port_text, nullptr, 10)));
    // After the 16-bit cast this rejects "0", a port text that starts with no digits, and any
    // number whose low 16 bits are all zero, such as 65536.
    if (port == 0)
        return config_error("forward port is invalid\n");

    copy_bounded(slot.host, sizeof(slot.host), host);
    slot.port = port;
    slot.proto = proto;
    // Counting last means forward_name_taken and later -f values only see complete entries.
    scan.forward_count++;
    return 0;
}

/* One argument at scan.index; returns 1 on a configuration error. */
int take_argument(settings_scan &scan)
{
    const char *arg = scan.argv[scan.index];
    if (is_option(arg, "--token"))
        return take_text_value(scan, settings_part().auth_token, sizeof(settings_part().auth_token),
                               "auth token format: --token token (e.g. --token BASE64_ENCODED_TOKEN)\n",
                               "auth token is too long\n");
    // The serial is upper-cased even when take_text_value failed, but rc still reports the
    // failure.
    if (is_option(arg, "--serial")) {
        int rc = take_text_value(scan, settings_part().device_serial, sizeof(settings_part().device_serial),
                                 "device serial format: --serial DEVICE_SERIAL\n", "device serial is too long\n");
        to_upper_ascii(settings_part().device_serial);
        return rc;
    }
    if (is_option(arg, "--debug")) {
        set_option_log_mask(debug_log_mask, "--debug argument: adding more log verbosity\n");
        return 0;
    }
    // tls_flags is assigned rather than OR-ed, so an earlier --insecure is dropped while a later
    // one adds its flags. A --port or QOR_SERVER_PORT still replaces this 80.
    if (is_option(arg, "--http")) {
        settings_part().server_port = 80;
        settings_part().tls_flags = LCCSCF_ALLOW_INSECURE;
        fputs("--http argument: switching to unencrypted HTTP\n", stdout);
        fflush(stdout);
        return 0;
    }
    if (is_option(arg, "--insecure")) {
        settings_part().tls_flags |= insecure_tls_flags;
        fputs("--insecure argument: skip all certificate checks\n", stdout);
        fflush(stdout);
        return 0;
    }
    // With no value, or with every forward slot full, -f matches nothing below and is ignored. Its
    // value is then read as the next argument.
    if (is_option(arg, "--forward", "-f") && has_value(scan) && scan.forward_count < forward_slots)
        return take_forward(scan);
    if (is_option(arg, "--loglevel", "-l"))
        return take_log_level(scan);
    // A trailing -p with no value is likewise ignored.
    if (is_option(arg, "--priority", "-p") && has_value(scan))
        return take_priority(scan);
    if (is_option(arg, "--status-file"))
        return take_text_value(scan, settings_part().status_file, sizeof(settings_part().status_file),
                               "Status file format: --status-file /tmp/camera.log\n", "Status file name is too long\n");
    if (is_option(arg, "--port"))
        return take_server_port(scan);
    if (is_option(arg, "--proxy"))
        return take_proxy_option(scan);
    if (is_option(arg, "--ca-file"))
        return take_text_value(scan, settings_part().ca_file, sizeof(settings_part().ca_file),
                               "CA file format: --ca-file /path/to/ca.pem\n", "CA file name is too long\n");
    return 0; /* anything else is ignored */
}

int check_required(const settings_scan &scan)
{
    // Either a serial or a token identifies the device; the API password is needed only when no
    // token is given.
    if (!settings_part().device_serial[0] && !settings_part().auth_token[0])
        return config_error("No auth token or device serial specified. Format: --serial DEVICE_SERIAL or "
                            "--token AUTH_TOKEN_BASE64_ENCODED\n");
    if (!settings_part().api_password[0] && !settings_part().auth_token[0])
        return config_error("No QOR API password set. Use env variable QOR_API_PASSWORD\n");
    if (scan.forward_count == 0)
        return config_error("Need at least one forward specified. Format: -f name:proto:host:port "
                            "(e.g. -f fwd1:http:127.0.0.1:80)\n");
    return 0;
}

// Every forward is first reset to bulk, so a repeated -p name simply marks the same forward again;
// a name with no matching forward fails the start.
int mark_realtime(const settings_scan &scan)
{
    for (int i = 0; i < scan.forward_count; i++)
        settings_part().forwards[i].realtime = 0;
    for (int p = 0; p < scan.priority_count; p++) {
        int i = 0;
        while (i < scan.forward_count && strcmp(settings_part().forwards[i].name, scan.priority_names[p]) != 0)
            i++;
        if (i == scan.forward_count) {
            fprintf(stderr, "--priority name '%s' does not match any -f forward name\n", scan.priority_names[p]);
            return 1;
        }
        settings_part().forwards[i].realtime = 1;
    }
    return 0;
}

const char *proto_name(int32_t proto)
{
    // Any value other than http or https prints as "tcp".
    return proto == proto_http ? "http" : proto == proto_https ? "https" : "tcp";
}

void print_forwards(const settings_scan &scan)
{
    for (int i = 0; i < scan.forward_count; i++)
        printf("Forward [%s] proto=%s priority=%s\n", settings_part().forwards[i].name,
               proto_name(settings_part().forwards[i].proto),
               settings_part().forwards[i].realtime ? "realtime" : "bulk");
    fflush(stdout);
}

/* Options that take a value, for skipping values while looking for --help. */
bool takes_value(const char *arg)
{
    // This list must match the options in take_argument that take a value. "--token --help", for
    // example, prints no usage, because "--help" is the token's value.
    static const char *const with_value[] = {"--token",       "--serial", "--forward",  "-f",
                                             "--loglevel",    "-l",       "--priority", "-p",
                                             "--status-file", "--port",   "--ca-file",  "--proxy"};
    for (const char *option : with_value)
        if (strcmp(arg, option) == 0)
            return true;
    return false;
}

const char *const usage_text =
    "Usage: corlan-client (--serial SERIAL | --token TOKEN) -f name:proto:host:port [options]\n"
    "\n"
    "Connects this device to its cloud proxy and forwards the proxy's connections\n"
    "to local TCP services.\n"
    "\n"
    "Options:\n"
    "  --serial SERIAL          device serial (device mode; needs QOR_API_PASSWORD)\n"
    "  --token TOKEN            access token, base64 (token mode)\n"
    "  -f, --forward N:P:H:PORT forward named N, protocol P (http, https, tcp), to host H\n"
    "                           (IPv6 as [addr]) and PORT; up to 10\n"
    "  -p, --priority NAME      mark forward NAME as realtime; up to 10\n"
    "  --status-file PATH       write \"connected\" or \"disconnected\" to PATH\n"
    "  --http                   plain HTTP and WebSocket on port 80 (no TLS)\n"
    "  --insecure               skip all certificate checks\n"
    "  --port PORT              port of every connection (default 443, or 80 with --http)\n"
    "  --ca-file PATH           PEM file of trusted CAs for every TLS connection\n"
    "  --proxy URL              reach the cloud through an HTTP proxy (CONNECT; TLS stays\n"
    "                           end to end): http://[user:password@]host:port; put\n"
    "                           credentials in CORLAN_PROXY, not on the command line\n"
    "  -l, --loglevel LEVEL     debug, info or error\n"
    "  --debug                  same as -l debug\n"
    "  --help                   show this help and exit\n"
    "  --version                show the version and exit\n"
    "\n"
    "Environment (options given on the command line override it):\n"
    "  DEVICE_SERIAL            device serial, as --serial\n"
    "  QOR_API_PASSWORD         API password for the token service (device mode);\n"
    "                           only from the environment\n"
    "  AUTH_TOKEN               access token, as --token\n"
    "  STATUS_FILE              status file, as --status-file\n"
    "  QOR_API_HOST             host of the token service\n"
    "  QOR_API_PATH             token request path (default /v1/token?serial_id=%s)\n"
    "  PROXY_API_PATH           proxy API path (default /api/ws-endpoint)\n"
    "  QOR_SERVER_PORT          port of every connection, as --port\n"
    "  QOR_CA_FILE              PEM file of trusted CAs, as --ca-file\n"
    "  CORLAN_PROXY             HTTP proxy URL, as --proxy; http_proxy, https_proxy\n"
    "                           and no_proxy are not used\n"
    "  NOTIFY_SOCKET            service manager socket (set by systemd): readiness,\n"
    "                           tunnel state and stop are sent to it\n"
    "\n"
    "Exit status: 0 after SIGTERM, SIGINT or SIGHUP, after a stop without restart\n"
    "and at the restart limit (16 restarts, 60 seconds apart); 1 after a\n"
    "configuration error or when the event library cannot be initialised.\n";

} // namespace

// Only one to five plain digits are allowed, so the value cannot overflow (at most 99999). A sign
// or a space is rejected, and leading zeros are allowed: "08080" gives 8080.
int32_t parse_tcp_port(const char *text)
{
    if (!text[0] || strlen(text) > 5)
        return -1;
    int32_t value = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        value = value * 10 + (*p - '0');
    }
    return value >= 1 && value <= 65535 ? value : -1;
}

char *to_upper_ascii(char *text)
{
    for (char *p = text; *p; p++)
        if (*p >= 'a' && *p <= 'z')
            *p = static_cast<char>(*p - 'a' + 'A');
    return text;
}

// Cuts silently at size - 1 bytes; a null source yields an empty string, and a null or zero-sized
// destination is left untouched.
void copy_bounded(char *dst, size_t size, const char *src)
{
    if (!dst || size == 0)
        return;
    if (!src) {
        dst[0] = '\0';
        return;
    }
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
    dst[size - 1] = '\0';
}

// Returns 1 whenever the variable exists, even when it is empty, so an empty DEVICE_SERIAL still
// clears the serial.
int load_env(char *dst, size_t size, const char *name)
{
    if (!dst || !name || size == 0)
        return 0;
    const char *value = getenv(name);
    if (!value)
        return 0;
    copy_bounded(dst, size, value);
    return 1;
}

// The order matters: environment, then command line, then the port override, the proxy check, the
// required-setting and priority checks, and finally the forward listing. Only the token and the
// forwards' protocols are cleared here.
int load_settings(int argc, char **argv)
{
    settings_scan scan{};
    scan.argc = argc;
    scan.argv = argv;
    settings_part().auth_token[0] = '\0';
    for (forward_entry &slot : settings_part().forwards)
        slot.proto = proto_empty;

    if (read_environment(scan))
        return 1;
    for (scan.index = 1; scan.index < argc; scan.index++)
        if (take_argument(scan))
            return 1;
    // Applied after the loop so it overrides the 80 set by --http whatever the order of options.
    if (scan.port_override > 0)
        settings_part().server_port = scan.port_override;
    if (settle_proxy(scan))
        return 1;
    if (check_required(scan) || mark_realtime(scan))
        return 1;
    print_forwards(scan);
    return 0;
}

// Returns 0 after printing help or the version, whichever comes first, and -1 when neither is
// present, so the caller can go on to a normal start.
int handle_info_options(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0) {
            fputs(usage_text, stdout);
            return 0;
        }
        if (strcmp(argv[i], "--version") == 0) {
            printf("%s\n", agent_version);
            return 0;
        }
        // The value of an option is skipped, so a value spelled "--version" is not taken for the
        // option.
        if (takes_value(argv[i]))
            i++;
    }
    return -1;
}

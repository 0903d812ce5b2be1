/*
 * The agent's log: the formatting of its own lines, the emitter that the
 * library's lines pass through too, and the log configuration.
 */
#include "base/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/shared.h"

namespace {

/* The library (4.3 and later) puts "[timestamp] L: " before each line it
 * hands to the emitter, and its standard error emitter no longer adds one;
 * 4.1 hands the bare line, and its standard error emitter adds the stamp. */
#if LWS_LIBRARY_VERSION_MAJOR > 4 || (LWS_LIBRARY_VERSION_MAJOR == 4 && LWS_LIBRARY_VERSION_MINOR >= 3)
constexpr bool library_stamps_lines = true;
#else
constexpr bool library_stamps_lines = false;
#endif

constexpr size_t log_line_size = 256; /* the bytes of a line, its terminating zero included */
constexpr size_t stamp_size = 50;

bool is_event_loop_notice(const char *line)
{
    return strncmp(line, "elops_io_ev: ", 13) == 0 || strcmp(line, "elops_accept_ev\n") == 0;
}

/* Standard error with the "[timestamp] L: " stamp once, on every version. */
void emit_to_stderr(int level, const char *line)
{
#if defined(LWS_LOGS_TIMESTAMP)
    if (library_stamps_lines) {
        char stamped[stamp_size + log_line_size];
        lwsl_timestamp(level, stamped, stamp_size);
        size_t stamp = strlen(stamped);
        snprintf(stamped + stamp, sizeof(stamped) - stamp, "%s", line);
        lwsl_emit_stderr(level, stamped);
        return;
    }
#endif
    lwsl_emit_stderr(level, line);
}

/* The libev plugin logs every change of a watched descriptor at NOTICE
 * level; those lines are dropped. */
void emit_log_line(int level, const char *line)
{
    if (level == LLL_NOTICE && is_event_loop_notice(line))
        return;
    if (settings_part().log_emit)
        settings_part().log_emit(level, line);
    else
        emit_to_stderr(level, line);
}

/* The library's errors about an outbound proxy's answer to CONNECT. Each
 * connection's own failure line already names the proxy and the cause in
 * words ("the proxy refused the CONNECT ...", "the proxy closed the
 * connection during CONNECT"), so these are notices: out of the default
 * level, shown with every -l level. */
bool is_explained_proxy_error(const char *line)
{
    /* after the name of the library's function, when it gives one */
    size_t name = strspn(line, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_");
    if (name && strncmp(line + name, ": ", 2) == 0)
        line += name + 2;
    return strcmp(line, "ERROR proxy did not reply with h1\n") == 0 ||
           strcmp(line, "ERROR reading from proxy socket\n") == 0;
}

/* The library's own lines, without the stamp that newer versions put
 * before them. */
void emit_library_line(int level, const char *line)
{
    const char *text = library_stamps_lines ? skip_log_stamp(line) : line;
    if (settings_part().library_line_watch)
        settings_part().library_line_watch(level, text);
    if (level == LLL_ERR && is_explained_proxy_error(text)) {
        if (!lwsl_visible(LLL_NOTICE))
            return;
        level = LLL_NOTICE;
    }
    emit_log_line(level, text);
}

} // namespace

const char *skip_log_stamp(const char *line)
{
    if (line[0] != '[')
        return line;
    const char *close = strchr(line, ']');
    if (!close || close[1] != ' ' || !close[2] || close[3] != ':' || close[4] != ' ')
        return line;
    return close + 5;
}

void corlan_log_line(int level, const char *format, ...)
{
    if (!lwsl_visible(level))
        return;
    /* the formatting rules of the library's 4.1 logger: at most 254 bytes
     * of the text, or 251 and "...\n" when it is longer than 255 */
    char line[log_line_size];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, sizeof(line) - 1, format, args);
    va_end(args);
    if (length < 0) {
        line[0] = '\0';
    } else if (length > static_cast<int>(sizeof(line)) - 1) {
        memcpy(line + sizeof(line) - 5, "...\n", 5);
    } else {
        line[length] = '\0';
    }
    emit_log_line(level, line);
}

void set_log_config(int mask, lws_log_emit_t emit)
{
    settings_part().log_mask = mask ? mask : default_log_mask;
    settings_part().log_emit = emit;
}

void watch_library_lines(void (*watch)(int level, const char *line))
{
    settings_part().library_line_watch = watch;
}

void apply_log_mask(int mask)
{
    lws_set_log_level(mask, emit_library_line);
}

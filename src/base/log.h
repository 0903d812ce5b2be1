/*
 * The agent's log: its own lines, the library's lines through the same
 * emitter, and the log configuration kept for every start.
 */
#pragma once

/* Log emit function: (level, formatted line). */
using lws_log_emit_t = void (*)(int level, const char *line);

/* One line of the agent's own at an explicit level (the lwsl_* macros may be
 * compiled out depending on how the library headers were configured). The
 * agent formats it itself, into a line of at most 255 bytes (a longer one
 * ends in "...\n"), and hands it to its emitter when the library's applied
 * mask shows the level; the same on every library version. */
void corlan_log_line(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
#define corlan_log(level, ...) corlan_log_line(level, __VA_ARGS__)

/* The log mask and emitter kept for every start (0: the default mask). */
void set_log_config(int mask, lws_log_emit_t emit);
/* lws_set_log_level with the agent's emitter: the settings' log_emit, or
 * standard error with the line's "[timestamp] L: " stamp, behind a filter of
 * the event library's per-descriptor notices. The library's own lines reach
 * it without the stamp that newer library versions put before them. */
void apply_log_mask(int mask);
/* Has every line of the library's own (not the agent's) pass through watch
 * before it is logged, with its level and without its stamp; null: none. */
void watch_library_lines(void (*watch)(int level, const char *line));
/* The line after its leading "[timestamp] L: " stamp; the line itself when
 * it has none. */
const char *skip_log_stamp(const char *line);

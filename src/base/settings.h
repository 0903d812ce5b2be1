/*
 * Settings (environment, then command line), the text helpers they share
 * with the subsystems, and the log configuration.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/shared.h"

/* Fills settings_part() (and a given access token) and prints the forward
 * list: 0 when valid, 1 after a configuration error whose message (if any)
 * is on stderr. */
int load_settings(int argc, char **argv);
/* Upper-cases 'a'..'z' in place up to the NUL; returns text. */
char *to_upper_ascii(char *text);
/* Bounded, always-terminated copy; a null src stores "". */
void copy_bounded(char *dst, size_t size, const char *src);
/* Copies the environment variable `name` into dst (bounded, terminated):
 * 1 when it was set, 0 (dst untouched) otherwise. */
int load_env(char *dst, size_t size, const char *name);
/* Strict decimal TCP port 1..65535; -1 for anything else. */
int32_t parse_tcp_port(const char *text);
/* --help and --version: prints the answer and returns the exit status, or
 * -1 when neither option is on the command line. */
int handle_info_options(int argc, char **argv);

/* Parses "http://[user:password@]host:port" (an empty text: no proxy) into
 * out; 0 on success, else 1 with one line on stderr that never repeats the
 * credentials. */
int parse_proxy_setting(const char *text, outbound_proxy &out);

/* The log mask and emitter kept for every start (0: the default mask). */
void set_log_config(int mask, lws_log_emit_t emit);
/* lws_set_log_level with the agent's emitter: settings_part().log_emit, or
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

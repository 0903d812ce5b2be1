/*
 * Settings (environment, then command line) and the text helpers they share
 * with the subsystems; the log configuration is in base/log.h.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/shared.h"

/* Fills the settings (the given access token among them) and prints the
 * forward list: 0 when valid, 1 after a configuration error whose message (if any)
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

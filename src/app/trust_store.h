/*
 * The certificates the agent trusts for its TLS connections: a CA file when
 * one is given, which replaces the system's store (the library would
 * otherwise load the whole system bundle as well, several hundred KB of
 * heap, and trust it beside the file); otherwise the system's store, but
 * only when a connection can use it: with plain HTTP (--http) the agent
 * makes no TLS connection, and the bundle would sit in memory unread.
 */
#pragma once

#include <cstdint>

enum class trust_source { ca_file, system_store, none };

/* Where trust comes from for these settings: the CA file's path (empty when
 * none is given) and the flags of every outbound connection. */
trust_source trust_source_for(const char *ca_file, int32_t tls_flags);

/*
 * The tunnel's TLS records gathered into one write. The TLS library writes
 * each record to the socket with a system call of its own (a 128 KiB
 * message makes nine); while a drain gathers, a write buffer between the
 * session and the socket takes the records instead, and the drain flushes
 * them in one call.
 *
 * What the buffer holds is always older than anything the session writes
 * later, so nothing overtakes it: while bytes wait in it, every later
 * record (the library's pings and close frame included) is appended behind
 * them and a flush is tried at once; the drain writes no new message before
 * the buffer is empty. With nothing waiting and no drain gathering, records
 * pass straight to the socket as without the buffer.
 */
#pragma once

#include <openssl/ssl.h>

#include <cstddef>

struct tls_gather;

enum class gather_flush { done, waiting, failed };

/* Puts a write buffer between the session and its socket; false (the
 * session writes the socket directly) when it cannot be had. */
bool gather_tls_writes(SSL *ssl);
/* The write buffer of a session, or null without one. */
tls_gather *tls_gather_of(SSL *ssl);

/* While gathering, the session's records wait in the buffer. */
void tls_gather_begin(tls_gather &gather);
void tls_gather_end(tls_gather &gather);
/* Bytes waiting in the buffer. */
size_t tls_gather_held(const tls_gather &gather);
/* Writes what waits to the socket: done (nothing waits), waiting (the
 * socket took part or nothing; the rest goes first on the next call) or
 * failed (the socket is broken). */
gather_flush tls_gather_flush(tls_gather &gather);

/*
 * What the tunnel connection's own files share: the teardown of the tunnel
 * state and the reception of one chunk.
 */
#pragma once

#include <libwebsockets.h>

#include <cstddef>
#include <cstdint>

/* Destroys the transmit queue with what it still holds and tells the
 * forwarded connections (torn_down), which have the library close every
 * proxy client on its next pass; no CLOSE messages are produced. */
void tunnel_teardown();
/* One received chunk: counts it, answers probes, reassembles and
 * dispatches whole messages; -1 asks the library to close the tunnel. */
int tunnel_receive(struct lws *wsi, uint8_t *in, size_t len);
/* The payload of one slice of a bulk DATA message at the link's drain rate:
 * about 5 ms of sending (8 KiB at least, and while nothing is measured), so
 * that a realtime message never waits behind a whole large message. At a
 * fast rate it is larger than any message. */
size_t slice_payload_for_rate(uint64_t bytes_per_second);
/* The bytes at which a drain's gathered TLS records go out: a quarter of a
 * millisecond of sending at the link's drain rate (128 KiB at most), so
 * that the kernel queue rule still decides when the socket counts as choked
 * and a realtime message waits behind about as much more as the kernel
 * holds. 0 (every message written on its own, as without gathering) on a
 * link slower than 64 MB/s, where the system calls cost nothing that
 * counts. */
size_t gathered_flush_bytes(uint64_t bytes_per_second);
/* Puts a read buffer between the established tunnel's TLS session and its
 * socket (nothing for a connection without TLS); reception goes on without
 * one if it cannot be had. */
void buffer_tls_reads(struct lws *wsi);
/* A fresh random masking key for one frame from the tunnel's pool of
 * random bytes; false when no random bytes can be had. */
bool next_masking_key(struct lws *wsi, uint8_t key[4]);

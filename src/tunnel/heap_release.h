/*
 * Freed heap memory handed back to the system once a burst of queued data is
 * over. The allocator keeps what the queued messages of a burst freed for
 * reuse (its trim threshold), which is right while the burst lasts and
 * costs resident memory for as long as the agent then stays idle.
 */
#pragma once

#include <libwebsockets.h>

#include <cstdint>

#include "tunnel/tunnel_state.h"

/* A queue that held this many DATA bytes at once has grown the heap by
 * about as much: below it there is little to give back. */
constexpr uint64_t heap_release_burst_bytes = 1024 * 1024;
/* The quiet period after the queue last drained empty. */
constexpr unsigned heap_release_quiet_seconds = 2;

enum class heap_release_step { none, arm, rearm, release, disarm };

/* After one drain of the transmit queue (not per message): the DATA bytes
 * waiting when it began and whether it left the queue empty. arm when the
 * timer is to be scheduled now, none otherwise. */
heap_release_step heap_release_after_drain(heap_release_state &state, uint64_t bytes_before, bool empty);

/* Once the tunnel is up: the start that led to it (the provisioning
 * exchanges, the TLS handshakes, the CA file read) freed heap as a burst
 * does, so the same quiet period then hands it back. arm as after a drain. */
heap_release_step heap_release_after_connect(heap_release_state &state);

/* When the timer fires: release (and the record starts over) after a quiet
 * period with the queue empty; rearm when the queue drained again meanwhile;
 * disarm when messages wait (their drain arms it again). */
heap_release_step heap_release_on_timer(heap_release_state &state, bool empty);

/* The tunnel's wiring: called at the end of each drain of the transmit
 * queue; schedules the timer on the agent's context when a burst is over,
 * whose firing hands the free heap back (malloc_trim) once it stayed
 * quiet. */
void heap_release_note_drain(uint64_t bytes_before, bool empty);

/* The tunnel's wiring: called once the tunnel is established. */
void heap_release_note_connected();

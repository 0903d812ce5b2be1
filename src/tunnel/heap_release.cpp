/*
 * The return of freed heap memory after a burst: the rule (plain steps on a
 * small record) and the timer on the agent's context that applies it.
 */
#include "tunnel/heap_release.h"

#include <malloc.h>

#include "tunnel/tunnel.h"
#include "tunnel/tx_queue.h"

heap_release_step heap_release_after_drain(heap_release_state &state, uint64_t bytes_before, bool empty)
{
    if (bytes_before > state.peak_bytes)
        state.peak_bytes = bytes_before;
    if (!empty || state.peak_bytes < heap_release_burst_bytes)
        return heap_release_step::none;
    if (state.armed) {
        state.empty_drains++;
        return heap_release_step::none;
    }
    state.armed = true;
    state.empty_drains = 0;
    return heap_release_step::arm;
}

heap_release_step heap_release_after_connect(heap_release_state &state)
{
    if (state.peak_bytes < heap_release_burst_bytes)
        state.peak_bytes = heap_release_burst_bytes;
    return heap_release_after_drain(state, 0, true);
}

heap_release_step heap_release_on_timer(heap_release_state &state, bool empty)
{
    if (!empty) {
        state.armed = false;
        return heap_release_step::disarm;
    }
    if (state.empty_drains) {
        state.empty_drains = 0;
        return heap_release_step::rearm;
    }
    state.armed = false;
    state.peak_bytes = 0;
    return heap_release_step::release;
}

namespace {

lws_usec_t quiet_period()
{
    return static_cast<lws_usec_t>(heap_release_quiet_seconds) * control_part().clock.usec_per_second;
}

void on_heap_release_timer(lws_sorted_usec_list_t *sul)
{
    heap_release_state &state = tunnel_part().heap_release;
    const tx_queue *queue = tunnel_part().transmit_queue;
    bool empty = !queue || !tx_queue_front(*queue);
    switch (heap_release_on_timer(state, empty)) {
    case heap_release_step::rearm:
        lws_sul_schedule(control_part().context, 0, sul, on_heap_release_timer, quiet_period());
        return;
    case heap_release_step::release:
        malloc_trim(0);
        return;
    default:
        return;
    }
}

} // namespace

void heap_release_note_drain(uint64_t bytes_before, bool empty)
{
    heap_release_state &state = tunnel_part().heap_release;
    if (!control_part().context) /* no loop to time the release on */
        return;
    if (heap_release_after_drain(state, bytes_before, empty) == heap_release_step::arm)
        lws_sul_schedule(control_part().context, 0, &state.timer, on_heap_release_timer, quiet_period());
}

void heap_release_note_connected()
{
    heap_release_state &state = tunnel_part().heap_release;
    if (!control_part().context)
        return;
    if (heap_release_after_connect(state) == heap_release_step::arm)
        lws_sul_schedule(control_part().context, 0, &state.timer, on_heap_release_timer, quiet_period());
}

void tunnel_note_freed_buffers(uint64_t bytes)
{
    const tx_queue *queue = tunnel_part().transmit_queue;
    heap_release_note_drain(bytes, !queue || !tx_queue_front(*queue));
}

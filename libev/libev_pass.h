/*
 * One pass of the library's libev plugin on a loop of the program's own,
 * for the agent and the devcloud alike. Inline: each program compiles it
 * against the libwebsockets it links (a source build and the system's
 * library may sit side by side in one build tree).
 */
#pragma once

#include <ev.h>
#include <libwebsockets.h>

/* What a program serves between the loop's wait and the library's forced
 * service step, or null. */
using libev_pass_step = void (*)(struct lws_context *context, void *arg);

/* One pass: wait for events and timers (run_flags: EVRUN_ONCE, or
 * EVRUN_NOWAIT to only look), serve them; 1 when the loop goes on, 0 when
 * it has nothing left to watch, -1 when it cannot go on. Two quirks of the
 * library's libev plugin (4.1) are met here:
 * - It serves buffered input (reads switched back on, TLS records already
 *   decrypted) from an idle watcher, which libev runs only when no event is
 *   pending: under steady traffic on other connections it would wait. The
 *   pass serves it as the library's poll loop does, whenever the library
 *   says that a connection needs it.
 * - It re-arms its active timer with ev_timer_set, which libev's cached
 *   timer heap ignores, so a timer scheduled earlier than the armed one
 *   would fire only at the armed time; suspending and resuming the loop
 *   rebuilds the cache from the timer, which then fires on the next pass and
 *   re-arms itself correctly.
 * step runs after the wait and before the forced service and that rebuild:
 * what it serves can schedule timers too. */
inline int libev_pass(struct lws_context *context, struct ev_loop *loop, int run_flags, libev_pass_step step, void *arg)
{
    int active = ev_run(loop, run_flags);
    if (step)
        step(context, arg);
    if (lws_service_adjust_timeout(context, 1, 0) == 0 && _lws_plat_service_forced_tsi(context, 0) < 0)
        return -1;
    ev_suspend(loop);
    ev_resume(loop);
    return active ? 1 : 0;
}

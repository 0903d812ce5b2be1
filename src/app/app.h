/*
 * The entry layer: the protocol table that binds the subsystems to the
 * event library, the supervisor of the provisioning chain, and the run loop
 * with its start, stop and restart.
 */
#pragma once

#include <libwebsockets.h>
#include <sys/resource.h>

#include "app/agent.h"
#include "base/chain.h"
#include "base/settings.h"

extern const lws_protocols protocols[];

/* Installs into the bound parts the supervisor, the tunnel's client
 * handlers, the reports' source and the connection records that outbound
 * watches; run_agent does it, and so must anything that drives the
 * subsystems on freshly bound parts. */
void bind_agent();

/* The supervisor. */

/* What follows each attempt of a stage of the chain (installed by bind_agent). */
void supervise(const stage_report &report);
/* The stage a start begins with, and the tunnel's retries go back to: the
 * token request in device mode, the endpoint request in token mode. */
chain_stage first_stage();
/* Decides the mode of this start from the settings and schedules its first
 * stage. */
void start_chain();
/* Sets stop_requested and wakes the service loop, so that the run loop acts
 * on it at once instead of after the library's next poll wait. */
void stop_service_loop();
/* Handler of SIGINT, SIGTERM and SIGHUP: the orderly stop, no restart. */
void on_sigint(int signal_number);
/* Handler of SIGUSR1: asks the loop for the state report and wakes it. */
void on_report_signal(int signal_number);
void request_stop();
int is_stop_requested();
int is_restart_requested();
/* What follows the end of a run. */
enum class run_end { stop, restart, reboots_exhausted };
run_end decide_run_end();

/* The descriptor limit. */

/* The most descriptors the agent can put to use: one per client id a
 * tunnel can carry (16 bits) and a reserve for its own (the tunnel, the
 * event loop, the library's wake-up pipe, the standard streams, the
 * requests to the cloud). */
constexpr rlim_t max_useful_descriptors = 65536 + 64;
/* The soft descriptor limit the agent runs with: the one it was started
 * with, at most max_useful_descriptors. Below that cap nothing changes. */
rlim_t usable_descriptor_limit(rlim_t soft_limit);
/* Lowers the process's soft RLIMIT_NOFILE to usable_descriptor_limit (the
 * hard limit stays), before the library sizes its connection table. */
void apply_descriptor_limit();

/* Lifecycle. */

int run_agent(int argc, char **argv);
/* Destroys the context that kept the TLS library initialised across the
 * starts of run_agent; once, when the process ends. */
void release_tls_library();
void set_service_hook(void (*hook)(void *arg), void *arg);
/* Sleeps for the restart delay; returns early when a stop signal arrives,
 * and at once when one arrived before the call. */
unsigned int interruptible_sleep(unsigned int seconds);
/* Replaces the time source (tests only); null members keep the defaults. */
void set_time_seam(unsigned int (*sleep_seconds)(unsigned int), lws_usec_t usec_per_second);

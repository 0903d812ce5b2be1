/*
 * Diagnostics: the traffic report (one PERF line every five seconds while
 * the tunnel is established), the status file ("connected" or
 * "disconnected") and the service manager's readiness and status messages.
 */
#pragma once

#include <libwebsockets.h>

#include "base/agent_state.h"

constexpr int perf_period_seconds = 5;

/* At establishment: zeroes the per-connection counters and schedules the
 * first report one period ahead. */
void traffic_report_start();
/* At close: cancels the report and zeroes ring_bytes. */
void traffic_report_stop();
/* Timer callback: one PERF line, then the next report. */
void perf_report(lws_sorted_usec_list_t *sul);
/* Logs one PERF line from the counters and zeroes the interval counters. */
void log_perf_line();
/* The state report (SIGUSR1): the tunnel's state, the traffic of the
 * current PERF period so far (its counters are left alone) and one line per
 * live client: forward, client id, class, bytes each way, bytes waiting for
 * its local socket, whether its reads are paused. */
void log_state_report();
/* Writes text to the configured status file, if any; "connected\n" and
 * "disconnected\n" are also reported to the service manager as the tunnel
 * state, with or without a status file. */
void write_status_file(const char *text);

/* Sends one message ("READY=1", "STATUS=...", "STOPPING=1", several joined by
 * newlines) to the service manager's socket named by NOTIFY_SOCKET: a path,
 * or an abstract name written with a leading '@'. Does nothing when the
 * variable is unset or names no such socket, and never blocks. 1 when the
 * datagram was sent, 0 otherwise. Messages carry no secrets. */
int notify_service_manager(const char *message);

/* Resident memory in MB from a /proc/<pid>/status style file; 0 when it
 * cannot be read or has no parseable "VmRSS:" line. */
double resident_memory_mb(const char *status_path);
/* CPU use over the last period in percent of one core, from getrusage;
 * advances cpu_baseline. 0.0 when getrusage fails. */
double cpu_percent_since_baseline();

/*
 * Diagnostics: the traffic report (one PERF line every five seconds while
 * the tunnel is established), the status file ("connected" or
 * "disconnected") and the service manager's readiness and status messages.
 */
#pragma once

#include <libwebsockets.h>

#include "diagnostics/diagnostics_state.h"

constexpr int perf_period_seconds = 5;

/* The events that the traffic counters count, told by the subsystems where
 * they happen. */

/* A chunk of bytes received on the tunnel (every frame, its head included). */
inline void count_tunnel_received(size_t bytes)
{
    traffic_stats &s = diagnostics_part().stats;
    s.bytes_down += bytes;
    s.msgs_down++;
}
/* A read from a client's local socket, queued for the tunnel. */
inline void count_data_up(bool bulk, uint64_t bytes)
{
    traffic_stats &s = diagnostics_part().stats;
    s.bytes_up += bytes;
    s.msgs_up++;
    (bulk ? s.bytes_up_bulk : s.bytes_up_realtime) += bytes;
}
/* Bytes that a client's local socket took. */
inline void count_data_down(bool bulk, uint64_t bytes)
{
    traffic_stats &s = diagnostics_part().stats;
    (bulk ? s.bytes_down_bulk : s.bytes_down_realtime) += bytes;
}
/* A client's local reads paused (blocked) or resumed (unblocked) by flow
 * control. */
inline void count_blocked(bool bulk)
{
    traffic_stats &s = diagnostics_part().stats;
    s.blocked_total++;
    (bulk ? s.blocked_bulk : s.blocked_realtime)++;
}
inline void count_unblocked(bool bulk)
{
    traffic_stats &s = diagnostics_part().stats;
    s.unblocked_total++;
    (bulk ? s.unblocked_bulk : s.unblocked_realtime)++;
}
/* The tunnel's reception blocked or unblocked (in the totals only). */
inline void count_reception_blocked()
{
    diagnostics_part().stats.blocked_total++;
}
inline void count_reception_unblocked()
{
    diagnostics_part().stats.unblocked_total++;
}

/* The figures that other subsystems own, read when a report is made. */
struct report_figures {
    bool connected;           /* the tunnel is established */
    bool reception_blocked;   /* the tunnel's reception is held off */
    int32_t realtime_clients; /* live clients per class */
    int32_t bulk_clients;
    uint32_t queued_to_clients; /* messages waiting for local sockets */
    uint64_t tunnel_bytes;      /* DATA bytes waiting for the tunnel */
};
/* One live client, for its line of the state report. */
struct client_summary {
    uint8_t forward_index;
    uint16_t client_id;
    bool bulk;
    uint64_t bytes_up;
    uint64_t bytes_down;
    uint64_t bytes_waiting; /* for its local socket */
    const char *reads;      /* "on", "paused" or "paused by the proxy" */
};
using client_summary_fn = void (*)(const client_summary &client);
/* Where the reports read those figures; set by the entry layer. */
struct report_source {
    void (*figures)(report_figures &out);
    /* every live client, oldest first */
    void (*each_client)(client_summary_fn visit);
};
void set_report_source(const report_source &source);

/* At establishment: zeroes the per-connection counters and schedules the
 * first report one period ahead. */
void traffic_report_start();
/* At close: cancels the report. */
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

/*
 * Diagnostics' part of the agent's record: the traffic counters, which the
 * other subsystems report events to (diagnostics/diagnostics.h), and the
 * report's period.
 */
#pragma once

#include "base/shared.h"

struct traffic_stats {
    uint64_t bytes_up;
    uint64_t bytes_down;
    uint32_t msgs_up;
    uint32_t msgs_down;
    uint64_t bytes_up_realtime;
    uint64_t bytes_up_bulk;
    uint64_t bytes_down_realtime;
    uint64_t bytes_down_bulk;
    uint32_t blocked_total;
    uint32_t blocked_realtime;
    uint32_t blocked_bulk;
    uint32_t unblocked_total;
    uint32_t unblocked_realtime;
    uint32_t unblocked_bulk;
};

struct cpu_times {
    int64_t user_sec;
    int64_t user_usec;
    int64_t system_sec;
    int64_t system_usec;
};

/* The traffic report's period. */
struct report_state {
    lws_sorted_usec_list_t perf_timer = {};
    lws_usec_t perf_period_start = 0; /* when the current PERF period began */
    cpu_times cpu_baseline = {};
    int8_t status_file_failing = 0; /* the last write of the status file failed (and was reported) */
};

struct report_source;

struct diagnostics_state {
    traffic_stats stats = {};
    report_state report;
    const report_source *source = nullptr; /* the figures of the other subsystems */
};

extern diagnostics_state *bound_diagnostics;
/* Diagnostics' part, bound by the entry layer (bind_diagnostics). */
inline diagnostics_state &diagnostics_part()
{
    return *bound_diagnostics;
}
void bind_diagnostics(diagnostics_state &part);

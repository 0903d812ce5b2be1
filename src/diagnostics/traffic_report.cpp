/*
 * The traffic report: throughput per direction and class, message and
 * client counts, flow-control switches, CPU, resident memory and the bytes
 * waiting in the transmit queue, every five seconds while the tunnel is
 * established; and the state report with the live clients, on request.
 */
#include <sys/resource.h>

#include <cstdio>
#include <cstring>

#include "diagnostics/diagnostics.h"

// Null until bind_diagnostics runs; diagnostics_part() dereferences it unchecked, so binding must
// come before any counter or report call.
diagnostics_state *bound_diagnostics = nullptr;

void bind_diagnostics(diagnostics_state &part)
{
    bound_diagnostics = &part;
}

// Keeps the address, not a copy: the caller's report_source has to stay alive as long as reports
// can be made.
void set_report_source(const report_source &source)
{
    diagnostics_part().source = &source;
}

namespace {

/* The figures of the other subsystems now; all zero without a source. */
report_figures current_figures()
{
    // Value-initialised, so with no source or no figures callback every figure is zero and the
    // tunnel reads as not connected.
    report_figures figures{};
    const report_source *source = diagnostics_part().source;
    if (source && source->figures)
        source->figures(figures);
    // clients_of casts both counts to unsigned, so a negative count would turn into a huge client
    // total.
    corlan_invariant(figures.realtime_clients >= 0 && figures.bulk_clients >= 0);
    return figures;
}

uint32_t clients_of(const report_figures &figures)
{
    // For example, 3 realtime and 2 bulk clients give 5.
    return static_cast<uint32_t>(figures.realtime_clients) + static_cast<uint32_t>(figures.bulk_clients);
}

// The period defaults to the five-second PERF period: 5,000,000 bytes over 5 s give 5e6 × 8 / 5 /
// 1e6 = 8.0 Mbps. A zero or negative span yields 0 instead of dividing by it.
double megabits_per_second(uint64_t bytes, double seconds = perf_period_seconds)
{
    return seconds > 0 ? static_cast<double>(bytes) * 8.0 / seconds / 1000000.0 : 0.0;
}

// The microsecond part may be negative after a subtraction: sec 1 with usec -500000 gives 0.5 s.
double seconds_of(int64_t sec, int64_t usec)
{
    return static_cast<double>(sec) + static_cast<double>(usec) / 1000000.0;
}

// The period start is taken on the real clock, while the timer's delay uses the clock seam's
// usec_per_second, so a shortened test clock fires sooner than five real seconds.
void schedule_next_report()
{
    diagnostics_part().report.perf_period_start = lws_now_usecs();
    lws_sul_schedule(control_part().context, 0, &diagnostics_part().report.perf_timer, perf_report,
                     perf_period_seconds * control_part().clock.usec_per_second);
}

// Clears every field of traffic_stats, so each PERF line covers only its own period.
void zero_interval_counters(traffic_stats &s)
{
    s.bytes_up = s.bytes_down = 0;
    s.bytes_up_realtime = s.bytes_up_bulk = 0;
    s.bytes_down_realtime = s.bytes_down_bulk = 0;
    s.msgs_up = s.msgs_down = 0;
    s.blocked_total = s.blocked_realtime = s.blocked_bulk = 0;
    s.unblocked_total = s.unblocked_realtime = s.unblocked_bulk = 0;
}

void log_client_line(const client_summary &client)
{
    // The modulo keeps the index inside forwards[]: an index of 12 reads slot 2.
    const forward_entry &forward = settings_part().forwards[client.forward_index % forward_slots];
    corlan_log(LLL_USER,
               "%s: client_id=%u forward=%s class=%s \u2191%llu \u2193%llu bytes, %llu bytes waiting for the local "
               "socket, reads %s\n",
               "log_state_report", client.client_id, forward.name, client.bulk ? "bulk" : "realtime",
               static_cast<unsigned long long>(client.bytes_up), static_cast<unsigned long long>(client.bytes_down),
               static_cast<unsigned long long>(client.bytes_waiting), client.reads);
}

/* The traffic of the current period so far, in the units of the PERF line. */
void log_period_so_far()
{
    const traffic_stats &s = diagnostics_part().stats;
    // The real time since the last PERF line (or since establishment), so the rates are per
    // elapsed second, not per full period.
    double seconds =
        static_cast<double>(lws_now_usecs() - diagnostics_part().report.perf_period_start) / LWS_US_PER_SEC;
    corlan_log(LLL_USER,
               "%s: last %.1f s \u2191%.1f \u2193%.1f (RT %.1f/%.1f BLK %.1f/%.1f) Mbps | \u2191%u/\u2193%u Msgs | "
               "%.2f MB RSS\n",
               "log_state_report", seconds, megabits_per_second(s.bytes_up, seconds),
               megabits_per_second(s.bytes_down, seconds), megabits_per_second(s.bytes_up_realtime, seconds),
               megabits_per_second(s.bytes_down_realtime, seconds), megabits_per_second(s.bytes_up_bulk, seconds),
               megabits_per_second(s.bytes_down_bulk, seconds), s.msgs_up, s.msgs_down,
               resident_memory_mb("/proc/self/status"));
}

} // namespace

// The baseline starts at zero, so the first call measures CPU used since the process began. For
// example, 0.3 s user plus 0.2 s system in a period gives 0.5 / 5 × 100 = 10 percent.
double cpu_percent_since_baseline()
{
    struct rusage usage {};
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return 0.0;
    cpu_times now{usage.ru_utime.tv_sec, usage.ru_utime.tv_usec, usage.ru_stime.tv_sec, usage.ru_stime.tv_usec};
    const cpu_times &before = diagnostics_part().report.cpu_baseline;
    double user = seconds_of(now.user_sec - before.user_sec, now.user_usec - before.user_usec);
    double system = seconds_of(now.system_sec - before.system_sec, now.system_usec - before.system_usec);
    diagnostics_part().report.cpu_baseline = now;
    /* Divided by the nominal five-second period, not by the time that
     * passed: the figure's readers compare it across reports as it is. */
    return (user + system) / 5.0 * 100.0;
}

// Reads only the first VmRSS line, whose value is in kB: "VmRSS: 20480 kB" gives 20.0 MB. A value
// that does not fit a non-negative int32 leaves 0.
double resident_memory_mb(const char *status_path)
{
    FILE *file = fopen(status_path, "r");
    if (!file)
        return 0.0;
    char line[256];
    long rss_kb = 0;
    while (fgets(line, sizeof(line), file)) {
        if (strncmp(line, "VmRSS:", 6) != 0)
            continue;
        unsigned long value = 0;
        if (sscanf(line + 6, "%lu", &value) == 1 && static_cast<int32_t>(value) >= 0)
            rss_kb = static_cast<int32_t>(value);
        break;
    }
    fclose(file);
    return static_cast<double>(rss_kb) / 1024.0;
}

// The CPU figure advances its baseline here, so this is meant to run once per period. The interval
// counters are zeroed only after the line is logged.
void log_perf_line()
{
    double cpu = cpu_percent_since_baseline();
    double rss_mb = resident_memory_mb("/proc/self/status");
    traffic_stats &s = diagnostics_part().stats;
    const report_figures figures = current_figures();
    corlan_log(LLL_USER,
               "PERF \u2191%.1f \u2193%.1f (RT %.1f/%.1f BLK %.1f/%.1f) Mbps | \u2191%u/\u2193%u Msgs | cli %u (RT %d "
               "BLK %d) | Bcli %u (RT %u BLK %u) | Ocli %u (RT %u BLK %u) | %.1f%%/%.2f CPU/MB, %.1f MB RING\n",
               megabits_per_second(s.bytes_up), megabits_per_second(s.bytes_down),
               megabits_per_second(s.bytes_up_realtime), megabits_per_second(s.bytes_down_realtime),
               megabits_per_second(s.bytes_up_bulk), megabits_per_second(s.bytes_down_bulk), s.msgs_up, s.msgs_down,
               clients_of(figures), figures.realtime_clients, figures.bulk_clients, s.blocked_total, s.blocked_realtime,
               s.blocked_bulk, s.unblocked_total, s.unblocked_realtime, s.unblocked_bulk, cpu, rss_mb,
               static_cast<double>(figures.tunnel_bytes) / 1048576.0);
    zero_interval_counters(s);
}

// Reads the counters but never zeroes them or moves the CPU baseline, so a requested report leaves
// the next PERF line unchanged.
void log_state_report()
{
    const report_figures figures = current_figures();
    corlan_log(LLL_USER,
               "%s: tunnel %s, reception %s | cli %u (RT %d BLK %d) | %u msgs waiting for local sockets | %.1f MB "
               "RING\n",
               "log_state_report", figures.connected ? "connected" : "not connected",
               figures.reception_blocked ? "blocked" : "on", clients_of(figures), figures.realtime_clients,
               figures.bulk_clients, figures.queued_to_clients, static_cast<double>(figures.tunnel_bytes) / 1048576.0);
    // The period start is set only while the report runs, which begins at establishment, so the
    // partial period is shown only when connected.
    if (figures.connected)
        log_period_so_far();
    const report_source *source = diagnostics_part().source;
    if (source && source->each_client)
        source->each_client(log_client_line);
}

// Logs, then schedules the next report, so the reports repeat until traffic_report_stop cancels
// the timer.
void perf_report(lws_sorted_usec_list_t *)
{
    log_perf_line();
    schedule_next_report();
}

// Zeroes only the total bytes and messages here; the per-class byte counts and the flow-control
// counts keep their values until the first PERF line zeroes them.
void traffic_report_start()
{
    traffic_stats &s = diagnostics_part().stats;
    s.bytes_up = s.bytes_down = 0;
    s.msgs_up = s.msgs_down = 0;
    schedule_next_report();
}

// Cancels the pending report; the counters and the CPU baseline are left as they are.
void traffic_report_stop()
{
    lws_sul_cancel(&diagnostics_part().report.perf_timer);
}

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

namespace {

double megabits_per_second(uint64_t bytes, double seconds = perf_period_seconds)
{
    return seconds > 0 ? static_cast<double>(bytes) * 8.0 / seconds / 1000000.0 : 0.0;
}

double seconds_of(int64_t sec, int64_t usec)
{
    return static_cast<double>(sec) + static_cast<double>(usec) / 1000000.0;
}

void schedule_next_report()
{
    agent.report.perf_period_start = lws_now_usecs();
    lws_sul_schedule(agent.control.context, 0, &agent.report.perf_timer, perf_report,
                     perf_period_seconds * agent.control.clock.usec_per_second);
}

void zero_interval_counters(traffic_stats &s)
{
    s.bytes_up = s.bytes_down = 0;
    s.bytes_up_realtime = s.bytes_up_bulk = 0;
    s.bytes_down_realtime = s.bytes_down_bulk = 0;
    s.msgs_up = s.msgs_down = 0;
    s.blocked_total = s.blocked_realtime = s.blocked_bulk = 0;
    s.unblocked_total = s.unblocked_realtime = s.unblocked_bulk = 0;
}

const char *reads_state(const proxy_client *client)
{
    if (client->peer_paused)
        return "paused by the proxy";
    return client->rx_paused ? "paused" : "on";
}

void log_client_line(const proxy_client *client)
{
    const forward_entry &forward = agent.settings.forwards[client->forward_index % forward_slots];
    uint64_t waiting = 0;
    if (client->ring) {
        uint32_t tail = client->ring_tail;
        const ring_message *element;
        while ((element = static_cast<const ring_message *>(lws_ring_get_element(client->ring, &tail)))) {
            waiting += static_cast<uint64_t>(element->length);
            lws_ring_consume(client->ring, &tail, nullptr, 1);
        }
    }
    corlan_log(LLL_USER,
               "%s: client_id=%u forward=%s class=%s \u2191%llu \u2193%llu bytes, %llu bytes waiting for the local "
               "socket, reads %s\n",
               "log_state_report", client->client_id, forward.name, client->bulk ? "bulk" : "realtime",
               static_cast<unsigned long long>(client->bytes_up), static_cast<unsigned long long>(client->bytes_down),
               static_cast<unsigned long long>(waiting), reads_state(client));
}

/* The traffic of the current period so far, in the units of the PERF line. */
void log_period_so_far()
{
    const traffic_stats &s = agent.stats;
    double seconds = static_cast<double>(lws_now_usecs() - agent.report.perf_period_start) / LWS_US_PER_SEC;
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

double cpu_percent_since_baseline()
{
    struct rusage usage {};
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return 0.0;
    cpu_times now{usage.ru_utime.tv_sec, usage.ru_utime.tv_usec, usage.ru_stime.tv_sec, usage.ru_stime.tv_usec};
    const cpu_times &before = agent.report.cpu_baseline;
    double user = seconds_of(now.user_sec - before.user_sec, now.user_usec - before.user_usec);
    double system = seconds_of(now.system_sec - before.system_sec, now.system_usec - before.system_usec);
    agent.report.cpu_baseline = now;
    return (user + system) / 5.0 * 100.0;
}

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

void log_perf_line()
{
    double cpu = cpu_percent_since_baseline();
    double rss_mb = resident_memory_mb("/proc/self/status");
    traffic_stats &s = agent.stats;
    corlan_log(LLL_USER,
               "PERF \u2191%.1f \u2193%.1f (RT %.1f/%.1f BLK %.1f/%.1f) Mbps | \u2191%u/\u2193%u Msgs | cli %u (RT %d "
               "BLK %d) | Bcli %u (RT %u BLK %u) | Ocli %u (RT %u BLK %u) | %.1f%%/%.2f CPU/MB, %.1f MB RING\n",
               megabits_per_second(s.bytes_up), megabits_per_second(s.bytes_down),
               megabits_per_second(s.bytes_up_realtime), megabits_per_second(s.bytes_down_realtime),
               megabits_per_second(s.bytes_up_bulk), megabits_per_second(s.bytes_down_bulk), s.msgs_up, s.msgs_down,
               s.clients_total, s.clients_realtime, s.clients_bulk, s.blocked_total, s.blocked_realtime, s.blocked_bulk,
               s.unblocked_total, s.unblocked_realtime, s.unblocked_bulk, cpu, rss_mb,
               static_cast<double>(s.ring_bytes) / 1048576.0);
    zero_interval_counters(s);
}

void log_state_report()
{
    bool connected = agent.tunnel.transmit_queue != nullptr;
    const forwarding_state &f = agent.forwarding;
    const traffic_stats &s = agent.stats;
    corlan_log(LLL_USER,
               "%s: tunnel %s, reception %s | cli %u (RT %d BLK %d) | %u msgs waiting for local sockets | %.1f MB "
               "RING\n",
               "log_state_report", connected ? "connected" : "not connected", f.rx_blocked ? "blocked" : "on",
               s.clients_total, s.clients_realtime, s.clients_bulk, f.queued_to_clients,
               static_cast<double>(s.ring_bytes) / 1048576.0);
    if (connected)
        log_period_so_far();
    for (const proxy_client *client = f.clients; client; client = client->next)
        log_client_line(client);
}

void perf_report(lws_sorted_usec_list_t *)
{
    log_perf_line();
    schedule_next_report();
}

void traffic_report_start()
{
    traffic_stats &s = agent.stats;
    s.bytes_up = s.bytes_down = 0;
    s.msgs_up = s.msgs_down = 0;
    s.ring_bytes = 0;
    schedule_next_report();
}

void traffic_report_stop()
{
    lws_sul_cancel(&agent.report.perf_timer);
    agent.stats.ring_bytes = 0;
}

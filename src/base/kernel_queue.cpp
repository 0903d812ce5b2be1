/*
 * The time-sized kernel send queue: the rule (plain arithmetic on readings)
 * and the sampler that takes the readings from a socket and applies the
 * rule's result to it.
 */
#include "base/kernel_queue.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <ctime>

int32_t kernel_queue_for_rate(uint64_t bytes_per_second, int64_t queue_us)
{
    const uint64_t us = static_cast<uint64_t>(std::clamp(queue_us, int64_t{1}, largest_kernel_queue_us));
    const uint64_t largest_rate = static_cast<uint64_t>(largest_kernel_queue) * 1000000u / us;
    if (bytes_per_second >= largest_rate)
        return largest_kernel_queue;
    uint64_t bytes = bytes_per_second * us / 1000000u;
    return std::max(smallest_kernel_queue, static_cast<int32_t>(bytes));
}

void kernel_queue_answered(kernel_queue_rule &rule, uint32_t notsent_bytes)
{
    if (notsent_bytes == 0) {
        rule.queue_us = std::min(2 * rule.queue_us, largest_kernel_queue_us);
        rule.answers_in_time = 0;
    } else if (++rule.answers_in_time >= kernel_queue_calm_answers) {
        rule.queue_us = std::max(rule.queue_us - rule.queue_us / 4, kernel_queue_us);
        rule.answers_in_time = 0;
    }
    rule.bytes = kernel_queue_for_rate(rule.rate, rule.queue_us);
}

uint64_t drain_rate_between(const link_drain_sample &earlier, const link_drain_sample &later)
{
    if (later.at_us <= earlier.at_us || later.bytes_acked < earlier.bytes_acked)
        return 0;
    const uint64_t acked = later.bytes_acked - earlier.bytes_acked;
    const uint64_t interval = static_cast<uint64_t>(later.at_us - earlier.at_us);
    /* acked * 1000000 stays in range up to 16 TiB between two readings */
    const uint64_t rate = acked * 1000000u / interval;
    return later.delivery_rate ? std::min(rate, later.delivery_rate) : rate;
}

void kernel_queue_follow(kernel_queue_rule &rule, const link_drain_sample &sample)
{
    const link_drain_sample earlier = rule.last;
    rule.last = sample;
    if (!earlier.at_us || sample.at_us < earlier.at_us) {
        const int64_t queue_us = rule.queue_us; /* how the sender answers is not the link's */
        rule = kernel_queue_rule{};             /* the first reading only starts the count */
        rule.last = sample;
        rule.queue_us = queue_us;
        return;
    }
    /* What drained since the reading before, however long ago: after a pause
     * in sending it is an average that understates the link, the
     * conservative side, and the next readings raise it. */
    const uint64_t drained = drain_rate_between(earlier, sample);
    const int64_t window = std::max(smallest_rate_window_us, 2 * static_cast<int64_t>(sample.rtt_us));
    const int64_t since = sample.at_us - rule.window_start_us;
    if (!rule.window_start_us || since >= 2 * window) {
        rule.previous_window_rate = 0; /* both windows are over */
        rule.window_rate = 0;
        rule.window_start_us = sample.at_us;
    } else if (since >= window) {
        rule.previous_window_rate = rule.window_rate;
        rule.window_rate = 0;
        rule.window_start_us = sample.at_us;
    }
    rule.window_rate = std::max(rule.window_rate, drained);
    rule.rate = std::max(rule.window_rate, rule.previous_window_rate);
    rule.bytes = kernel_queue_for_rate(rule.rate, rule.queue_us);
}

bool read_link_drain(int fd, int64_t now_us, link_drain_sample &sample)
{
    struct tcp_info info = {};
    socklen_t length = sizeof(info);
    if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return false;
    /* An older kernel's shorter record lacks the delivery rate: no reading. */
    if (length < offsetof(struct tcp_info, tcpi_delivery_rate) + sizeof(info.tcpi_delivery_rate))
        return false;
    sample.at_us = now_us;
    sample.bytes_acked = info.tcpi_bytes_acked;
    sample.delivery_rate = info.tcpi_delivery_rate;
    sample.rtt_us = info.tcpi_rtt;
    sample.notsent_bytes = info.tcpi_notsent_bytes;
    return true;
}

namespace {

/* The result is not used: a kernel without the option keeps its default. */
void apply(kernel_queue_sampler &sampler, int fd)
{
    if (fd < 0 || sampler.rule.bytes == sampler.applied)
        return;
    int value = sampler.rule.bytes;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof(value));
    sampler.applied = sampler.rule.bytes;
}

} // namespace

void kernel_queue_start(kernel_queue_sampler &sampler, int fd)
{
    sampler = kernel_queue_sampler{};
    apply(sampler, fd);
}

void kernel_queue_sample(kernel_queue_sampler &sampler, int fd, int64_t now_us)
{
    if (sampler.last_sample_us && now_us - sampler.last_sample_us < kernel_queue_sample_us)
        return;
    link_drain_sample sample;
    if (!read_link_drain(fd, now_us, sample))
        return;
    sampler.last_sample_us = now_us;
    kernel_queue_follow(sampler.rule, sample);
    apply(sampler, fd);
}

void kernel_queue_check_answer(kernel_queue_sampler &sampler, int fd, int64_t now_us)
{
    if (sampler.last_answer_us && now_us - sampler.last_answer_us < kernel_queue_sample_us)
        return;
    int notsent = 0;
    if (fd < 0 || ioctl(fd, SIOCOUTQNSD, &notsent) != 0 || notsent < 0)
        return;
    sampler.last_answer_us = now_us;
    kernel_queue_answered(sampler.rule, static_cast<uint32_t>(notsent));
    apply(sampler, fd);
}

void kernel_queue_hold_least(kernel_queue_sampler &sampler, int fd)
{
    kernel_queue_rule &rule = sampler.rule;
    rule.answers_in_time = 0;
    if (rule.queue_us == kernel_queue_us)
        return;
    rule.queue_us = kernel_queue_us;
    rule.bytes = kernel_queue_for_rate(rule.rate, rule.queue_us);
    apply(sampler, fd);
}

int64_t kernel_queue_clock_us()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

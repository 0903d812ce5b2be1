/*
 * The time-sized kernel send queue: the rule (plain arithmetic on readings)
 * and the sampler that takes the readings from a socket and applies the
 * rule's result to it.
 */
#include "base/kernel_queue.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <chrono>

int32_t kernel_queue_for_rate(uint64_t bytes_per_second)
{
    const uint64_t largest_rate = static_cast<uint64_t>(largest_kernel_queue) * 1000000u / kernel_queue_us;
    if (bytes_per_second >= largest_rate)
        return largest_kernel_queue;
    uint64_t bytes = bytes_per_second * static_cast<uint64_t>(kernel_queue_us) / 1000000u;
    return std::max(smallest_kernel_queue, static_cast<int32_t>(bytes));
}

void kernel_queue_follow(kernel_queue_rule &rule, const link_drain_sample &sample)
{
    const int64_t window = std::max(smallest_rate_window_us, 2 * static_cast<int64_t>(sample.rtt_us));
    const int64_t since = sample.at_us - rule.window_start_us;
    if (!rule.window_start_us || since >= 2 * window || since < 0) {
        rule.previous_window_rate = 0;
        rule.window_rate = 0;
        rule.window_start_us = sample.at_us;
    } else if (since >= window) {
        rule.previous_window_rate = rule.window_rate;
        rule.window_rate = 0;
        rule.window_start_us = sample.at_us;
    }
    rule.window_rate = std::max(rule.window_rate, sample.delivery_rate);
    rule.rate = std::max(rule.window_rate, rule.previous_window_rate);
    rule.bytes = kernel_queue_for_rate(rule.rate);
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

int64_t kernel_queue_clock_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

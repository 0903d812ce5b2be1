/*
 * The kernel's send queue of a bulk-carrying socket, sized by time: the
 * unsent bytes it may hold (TCP_NOTSENT_LOWAT) are a few milliseconds of
 * sending at the rate the link drains it, as the socket itself reports it
 * (tcp_info), so that a realtime message that the sender orders first waits
 * behind no more than that at any link rate. The agent's tunnel and the
 * devcloud's side toward the agent both use it; it needs no other library.
 */
#pragma once

#include <cstdint>

/* What the kernel may hold unsent at a drain rate, in microseconds of
 * sending at that rate: 0.11 MiB at 450 MiB/s, which still keeps a loopback
 * link busy while the sender answers the socket's call (the peer's receive
 * buffer, refilled from it by the kernel alone, covers the rest; a single
 * stream moved as much with 0.1 ms as with 1 ms). Every byte of it is time
 * that a realtime message written behind it waits. A sender that takes
 * longer to come back (many streams to read in one pass) finds the kernel
 * idle; then the time held grows, up to largest_kernel_queue_us, and comes
 * back down while the sender keeps answering in time. */
constexpr int64_t kernel_queue_us = 250;
constexpr int64_t largest_kernel_queue_us = 2000;
/* Answers in time, in a row, before the time held comes down a quarter. */
constexpr uint32_t kernel_queue_calm_answers = 16;
/* Never less: one TLS record and its framing, enough to keep any link busy
 * while the sender answers the socket's call; also the start, before the
 * link has been measured. */
constexpr int32_t smallest_kernel_queue = 16384;
/* Never more, whatever the rate (a bound, not a target). */
constexpr int32_t largest_kernel_queue = 8 << 20;
/* The drain rate is the largest measured over the current and the previous
 * window of at least this long (and two round trips), so that a link that
 * slows down is followed within two windows. */
constexpr int64_t smallest_rate_window_us = 10000;
/* The socket is asked at most this often. */
constexpr int64_t kernel_queue_sample_us = 2000;

/* One reading of the socket: when (steady clock, microseconds), the bytes
 * the peer has acknowledged so far, the kernel's delivery rate (bytes per
 * second of its latest packets), its smoothed round trip and the bytes it
 * held unsent. */
struct link_drain_sample {
    int64_t at_us = 0;
    uint64_t bytes_acked = 0;
    uint64_t delivery_rate = 0;
    uint32_t rtt_us = 0;
    uint32_t notsent_bytes = 0;
};

/* The drain rate between two readings, in bytes per second: what the peer
 * acknowledged in between (the receiving application's pace when it is the
 * slower, as on a fast LAN or loopback), never above the kernel's delivery
 * rate (a burst of acknowledgements over a short interval overstates it); 0
 * when the readings are not in order. */
uint64_t drain_rate_between(const link_drain_sample &earlier, const link_drain_sample &later);

/* The rule's state: the previous reading, the largest drain rates of the
 * current and the previous window, the rate followed (0: nothing measured
 * yet), the time of sending held and the sender's answers in time since it
 * last changed, and the queue they give. A zeroed record is the start. */
struct kernel_queue_rule {
    link_drain_sample last = {};
    int64_t window_start_us = 0;
    uint64_t window_rate = 0;
    uint64_t previous_window_rate = 0;
    uint64_t rate = 0;
    int64_t queue_us = kernel_queue_us;
    uint32_t answers_in_time = 0;
    int32_t bytes = smallest_kernel_queue;
};

/* The unsent bytes the kernel may hold at a drain rate (bytes per second):
 * queue_us of sending (kernel_queue_us when not given), within
 * smallest_kernel_queue and largest_kernel_queue; the smallest while nothing
 * is measured (0). */
int32_t kernel_queue_for_rate(uint64_t bytes_per_second, int64_t queue_us = kernel_queue_us);

/* The sender came back to a socket that it had left with more to write, and
 * found notsent_bytes still unsent: none means that the link went idle
 * before it was back, and the time held doubles (up to
 * largest_kernel_queue_us); after kernel_queue_calm_answers answers in time
 * in a row it comes down a quarter, never below kernel_queue_us. The bytes
 * follow. */
void kernel_queue_answered(kernel_queue_rule &rule, uint32_t notsent_bytes);

/* Takes one reading into the rule: from the second on, the drain rate since
 * the one before, and the rule's rate and bytes follow. Readings come in
 * time order (one out of order starts afresh); after more than two windows
 * without one, the rate is what drained over the pause. */
void kernel_queue_follow(kernel_queue_rule &rule, const link_drain_sample &sample);

/* The rule on one socket: its state, when the socket was last asked for
 * its drain and for what it held when the sender came back, and the
 * TCP_NOTSENT_LOWAT set on it (0: none yet). */
struct kernel_queue_sampler {
    kernel_queue_rule rule = {};
    int64_t last_sample_us = 0;
    int64_t last_answer_us = 0;
    int32_t applied = 0;
};

/* Reads the socket's tcp_info into a sample taken at now_us; false when the
 * socket has none (not TCP, or an error). */
bool read_link_drain(int fd, int64_t now_us, link_drain_sample &sample);

/* Starts the rule afresh on a socket: the conservative queue is set on it. */
void kernel_queue_start(kernel_queue_sampler &sampler, int fd);

/* Called whenever the sender has written (at most one reading every
 * kernel_queue_sample_us, so it costs no system call per message): reads the
 * socket and sets its TCP_NOTSENT_LOWAT when the rule's queue changed. A
 * negative fd or a failed reading changes nothing. */
void kernel_queue_sample(kernel_queue_sampler &sampler, int fd, int64_t now_us);

/* Called when the sender comes back to the socket after waiting for it
 * with more to write (at most one reading every kernel_queue_sample_us):
 * reads the bytes the kernel still holds unsent into the rule
 * (kernel_queue_answered) and sets the socket's TCP_NOTSENT_LOWAT when the
 * rule's queue changed. A negative fd or a failed reading changes nothing. */
void kernel_queue_check_answer(kernel_queue_sampler &sampler, int fd, int64_t now_us);

/* While realtime messages pass, the kernel holds kernel_queue_us of sending
 * and no more, however late the sender comes back (a realtime message
 * waits behind all of it); the bulk alone may grow it again afterwards. */
void kernel_queue_hold_least(kernel_queue_sampler &sampler, int fd);

/* The steady clock in microseconds (the clock that samples are taken on). */
int64_t kernel_queue_clock_us();

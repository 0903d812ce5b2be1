/*
 * Stand-in connection handles for driving the agent's handlers in-process,
 * without a network: the library calls that the handlers make on them are
 * answered here (frame flags, writes, HTTP status, retries, read switching);
 * on every other handle they go to the library.
 *
 * This is how a test stands in for a library call: the product calls the
 * library directly, the test links library_stand_in, and the linker's --wrap
 * (CORLAN_STAND_IN_CALLS in tests/CMakeLists.txt) sends each listed call to
 * its __wrap_ function here. To stand in for another call, add it to that
 * list and give it a wrapper that answers for stand-in handles and passes
 * every other handle to __real_. The product holds no function pointer in
 * place of a library call; time alone has a seam of its own (set_time_seam).
 * tests/layout/stand_in_calls_test.py fails when the agent's sources call a
 * library function on a connection handle that the list misses. A listed
 * call that no test drives on a stand-in yet stops the test with its name
 * (no_answer) rather than let the library read a stand-in as a connection.
 */
#pragma once

#include <libwebsockets.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace agenttest {

/* Number of distinct stand-in handles. */
constexpr size_t stand_in_handles = 1024;
/* Stand-in handle number `index` (below stand_in_handles); distinct handles
 * for distinct numbers, never dereferenced. stand_in() is number 0. */
struct lws *stand_in(size_t index = 0);

/* Scripted answers of a stand-in's socket besides a byte count. */
constexpr long would_block = -1;
constexpr long write_fails = -2;

/* What the next calls on the stand-in report about the current chunk. */
struct frame_flags {
    bool first = true;
    bool final = true;
    bool binary = true;
    size_t remaining = 0; /* lws_remaining_packet_payload */
};
void set_frame(const frame_flags &flags);

/* HTTP status that lws_http_client_http_response answers for the stand-in. */
void set_http_status(unsigned int status);

/* One lws_rx_flow_control call on a stand-in. */
struct rx_flow_switch {
    struct lws *wsi;
    int enable;
};

/* What was done to the stand-ins since the last reset. */
struct stand_in_record {
    std::vector<std::vector<uint8_t>> writes; /* every lws_write, and every part written to a socket, in order */
    size_t writable_requests = 0;
    size_t retries = 0;                           /* lws_retry_sul_schedule_retry_wsi */
    sul_cb_t retry_target = nullptr;              /* its callback, last call */
    uint16_t retry_count = 0;                     /* its backoff count as passed, last call */
    std::vector<rx_flow_switch> rx_flow_switches; /* every lws_rx_flow_control, in order */
    int close_status = 0;                         /* last lws_close_reason status */
    size_t validity_confirmations = 0;            /* lws_validity_confirmed */
    std::vector<struct lws *> timeouts;           /* every lws_set_timeout (a close asked for), in order */
    std::vector<struct lws *> users_forgotten;    /* every lws_set_wsi_user (the agent sets only null), in order */
    /* What successive writes to a stand-in's socket take: at most that many
     * bytes, would_block (-1) or write_fails (-2, EPIPE); once used up,
     * everything. */
    std::vector<long> socket_takes;
    size_t socket_writes = 0; /* writes to a stand-in's socket */
};
stand_in_record &stand_in_calls();
/* Empties the record and restores the default frame (one binary chunk) and
 * status 200. */
void reset_stand_in();

} // namespace agenttest

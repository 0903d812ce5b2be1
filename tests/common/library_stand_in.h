/*
 * A stand-in connection handle for driving the agent's handlers in-process,
 * without a network: the library calls that the tunnel's reception and the
 * provisioning handlers make on it are answered here (frame flags, writes,
 * HTTP status, retries); on every other handle they go to the library.
 * Linking library_stand_in redirects those calls (the linker's --wrap).
 */
#pragma once

#include <libwebsockets.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace agenttest {

/* The stand-in handle; never dereferenced. */
struct lws *stand_in();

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

/* What was done to the stand-in since the last reset. */
struct stand_in_record {
    std::vector<std::vector<uint8_t>> writes; /* every lws_write, in order */
    size_t writable_requests = 0;
    size_t retries = 0;                       /* lws_retry_sul_schedule_retry_wsi */
    sul_cb_t retry_target = nullptr;          /* its callback, last call */
    uint16_t retry_count = 0;                 /* its backoff count as passed, last call */
    int rx_flow = 1;                          /* last lws_rx_flow_control setting */
    int close_status = 0;                     /* last lws_close_reason status */
    size_t validity_confirmations = 0;        /* lws_validity_confirmed */
};
stand_in_record &stand_in_calls();
/* Empties the record and restores the default frame (one binary chunk) and
 * status 200. */
void reset_stand_in();

} // namespace agenttest

/*
 * The base of the agent: the one process-wide state record in its owned
 * parts, the records that the subsystems share, the retry policies and the
 * limits. Every layer above includes this; it includes none of them.
 */
#pragma once

#include <libwebsockets.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/kernel_queue.h"

/* Log emit function: (level, formatted line). */
using lws_log_emit_t = void (*)(int level, const char *line);

/* One line of the agent's own at an explicit level (the lwsl_* macros may be
 * compiled out depending on how the library headers were configured). The
 * agent formats it itself, into a line of at most 255 bytes (a longer one
 * ends in "...\n"), and hands it to its emitter when the library's applied
 * mask shows the level; the same on every library version. */
void corlan_log_line(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
#define corlan_log(level, ...) corlan_log_line(level, __VA_ARGS__)

constexpr const char *agent_version = "2.4.6";

constexpr int forward_slots = 10;
constexpr int ring_elements = 8192;
constexpr int tunnel_rx_buffer_size = 131072;
constexpr int http_rx_buffer_size = 4096;
constexpr int default_log_mask = LLL_USER | LLL_WARN | LLL_ERR;                        /* 1027 */
constexpr int debug_log_mask = LLL_USER | LLL_DEBUG | LLL_NOTICE | LLL_WARN | LLL_ERR; /* 1047 */
constexpr int info_log_mask = LLL_USER | LLL_NOTICE | LLL_WARN | LLL_ERR;              /* 1031 */
constexpr int error_log_mask = LLL_NOTICE | LLL_WARN | LLL_ERR;                        /* 7 */
constexpr int insecure_tls_flags = LCCSCF_ALLOW_SELFSIGNED | LCCSCF_SKIP_SERVER_CERT_HOSTNAME_CHECK |
                                   LCCSCF_ALLOW_EXPIRED | LCCSCF_ALLOW_INSECURE; /* 30 */
constexpr unsigned reboot_delay_seconds = 60;
constexpr unsigned max_reboots = 16;
constexpr unsigned tls_setup_failure_limit = 3;
/* A tunnel that stayed established this long starts the backoff of its
 * reconnect from the first delay again; shorter tunnels keep climbing. */
constexpr unsigned stable_tunnel_seconds = 60;

enum forward_proto : int32_t { proto_empty = 0, proto_http = 1, proto_https = 2, proto_tcp = 3 };

struct forward_entry {
    char name[51];
    char host[256]; /* IPv6 literals are stored without brackets */
    int32_t proto;  /* forward_proto; 0 marks an empty slot */
    uint16_t port;
    uint8_t realtime; /* named by --priority */
};

struct proxy_client;
struct name_lookup;
struct tx_queue;
struct ev_loop;

/* The outbound proxy that every connection to the cloud goes through: an
 * HTTP proxy (CONNECT) or, where the event library has SOCKS5, a SOCKS5
 * proxy; TLS end to end either way. Port 0: none. The credentials are a
 * secret: no log line, status text or report names them. */
struct outbound_proxy {
    char host[128]; /* IPv6 literals without brackets */
    int32_t port;
    int8_t socks5;        /* 1: a SOCKS5 proxy, 0: an HTTP proxy */
    char credentials[96]; /* "user:password" (Basic authentication or SOCKS5's), or "" */
    /* "[credentials@]host" as the library takes it, the port given apart:
     * the library (4.5) keeps a ":port" after the host in the address it
     * looks up, and the lookup of "host:port" fails. */
    char library_form[240];
};

/* Forwarding's indexes over the tunnel's client list. Chains by client id,
 * each in list order, so that the first match in a chain is the first in
 * the list; and per class (bulk 0, 1) the clients that the tunnel-drain
 * resume switches on (rx_paused 1, peer_paused 0, not draining), in list
 * order. Costs 32 bytes in each record (20 where pointers have 32 bits) and
 * one chain head per client or two, allocated with the first client and
 * freed with the last. */
struct client_index {
    proxy_client **buckets;     /* bucket_count chain heads; null while no client is indexed */
    uint32_t bucket_count;      /* a power of two, or 0 */
    uint32_t indexed;           /* clients on the list */
    uint64_t opened;            /* clients ever listed; the newest one's order */
    proxy_client *last;         /* tail of the client list */
    proxy_client *resumable[2]; /* oldest first, per class */
    proxy_client *resumable_last[2];
};

/* The stages of the provisioning chain and what an attempt of one ended
 * with; the supervisor decides what follows (see base/chain.h). */
enum class chain_stage : uint8_t { token, endpoint, tunnel };
enum class stage_outcome : uint8_t { done, retry, lost, restart, stop, restart_later };

/* How far the exchange of a connection attempt got. */
enum class exchange_progress : uint8_t {
    connecting,   /* connect() and, with TLS, the handshake */
    request_sent, /* the request (or the upgrade request) is on its way */
    answer_head,  /* the answer's head arrived; its body may follow */
};

/* One outgoing connection with its timer and backoff: the token request's,
 * the endpoint request's and the tunnel's. */
struct connection_state {
    lws_sorted_usec_list_t sul; /* first member: a timer callback gets the record's address */
    struct lws *wsi;
    uint16_t retry_count;
    lws_usec_t attempt_started; /* the current connection attempt, for its failure line */
    /* The current attempt's exchange, from its start until its outcome is
     * decided: the deadline of the whole exchange (connect, TLS handshake,
     * the answer with its body, or the upgrade's 101), its connection, its
     * stage, and the names of its failure line. An attempt whose connection
     * goes without an outcome is retried as a failed connection. */
    lws_sorted_usec_list_t deadline;
    struct lws *attempt_wsi;
    const char *attempt_function;
    const char *attempt_host;
    chain_stage attempt_stage;
    exchange_progress attempt_progress;
    uint8_t attempt_open;
    uint8_t deadline_passed; /* its failure line is logged: the events that follow add none */
    /* The connection of the last attempt that was taken as lost: its later
     * events decide nothing. */
    struct lws *abandoned_wsi;
};

struct proxy_client {
    struct lws *wsi;
    struct lws_ring *ring;
    uint8_t forward_index;
    uint16_t client_id;
    uint32_t ring_tail;
    int8_t rx_paused;
    int8_t peer_paused;
    int8_t close_notified;
    uint8_t bulk;
    proxy_client *next;
    proxy_client *prev;
    uint64_t bytes_up;     /* read from the local socket */
    uint64_t bytes_down;   /* written to the local socket */
    uint64_t queued_bytes; /* DATA payload bytes waiting in ring for the local socket */
    size_t write_offset;   /* bytes of the oldest waiting message that the local socket already took */
    /* CLOSE from the proxy arrived while data waited: the client writes what
     * waits, then closes. A draining client is no longer found by its id,
     * which the proxy may give to a new connection at once. */
    int8_t draining;
    int8_t loss_reported;         /* its line already named the bytes it dropped */
    uint64_t progress_mark;       /* bytes_down at the last stall check */
    lws_usec_t stalled_since;     /* first stall check that saw data wait without progress; 0 otherwise */
    uint64_t order;               /* position on the client list: older clients have lower numbers */
    proxy_client *id_next;        /* next in the chain of its id's bucket */
    proxy_client *resumable_next; /* on its class's resumable list */
    proxy_client *resumable_prev;
    name_lookup *lookup; /* the forward's host name being looked up; the connection starts after it */
    /* Written at the end of the event loop's pass (on the pass's write
     * list): DATA arrived for it during the pass. */
    proxy_client *write_next;
    int8_t write_listed;
    /* Its local socket is still connecting, or took less than it was
     * offered: it is written on its next writeable event, not at the end
     * of a pass. */
    int8_t awaits_writeable;
};

/* The element of every ring: LWS_PRE bytes of headroom, then the payload. */
struct ring_message {
    uint8_t *buffer;
    int32_t length; /* payload bytes, headroom not counted */
};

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
    uint32_t clients_total;
    int32_t clients_realtime;
    int32_t clients_bulk;
    uint64_t ring_bytes;
};

struct cpu_times {
    int64_t user_sec;
    int64_t user_usec;
    int64_t system_sec;
    int64_t system_usec;
};

/* Where the agent takes its real time from; tests shorten it, the product
 * keeps the defaults (a null sleep_seconds: the run loop's own sleep, which
 * a stop signal ends early; one second per second). */
struct time_seam {
    unsigned int (*sleep_seconds)(unsigned int seconds);
    lws_usec_t usec_per_second;
};

struct stage_report;
using supervisor_fn = void (*)(const stage_report &report);

/* Settings: filled by load_settings at every start, then only read. */
struct agent_settings {
    int32_t log_mask = default_log_mask;
    lws_log_emit_t log_emit = nullptr;
    /* sees every line of the library's own before it is logged, or null */
    lws_log_emit_t library_line_watch = nullptr;
    char api_host[128] = "api.corlan.io";
    char token_path[128] = "/v1/token?serial_id=%s";
    char proxy_api_path[256] = "/api/ws-endpoint";
    char api_password[128] = "";
    char device_serial[256] = "";
    char status_file[256] = "";
    char ca_file[256] = "";
    int32_t server_port = 443;
    int32_t tls_flags = LCCSCF_USE_SSL;
    outbound_proxy proxy = {};
    forward_entry forwards[forward_slots] = {};
};

/* Control: the run loop's flags, the library context of the current start
 * and the supervisor that decides what follows each stage of the chain.
 * The flags and the context are touched by the signal handlers. */
struct control_state {
    volatile sig_atomic_t restart_requested = 1;
    volatile sig_atomic_t stop_requested = 0;
    volatile sig_atomic_t interrupted = 0;      /* a stop signal or request_stop: no restart may follow */
    volatile sig_atomic_t report_requested = 0; /* SIGUSR1: the loop logs the state report */
    std::atomic<lws_context *> context{nullptr};
    struct ev_loop *event_loop = nullptr; /* the context's libev loop; null on the library's poll loop */
    int32_t context_created_once = 0;
    lws_context_creation_info context_info = {};
    uint32_t reboot_count = 0; /* restarts performed in the life of the process */
    bool signals_installed = false;
    /* A context without vhosts that holds the TLS library's initialisation
     * for the life of the process: the library (4.5) cleans the TLS library
     * up for good when its last initialising context goes, and the contexts
     * of later starts could not use it any more. Created before the first
     * start's context, destroyed once when the process ends. */
    lws_context *tls_holder = nullptr;
    void (*service_hook)(void *arg) = nullptr;
    void *service_hook_arg = nullptr;
    /* The start mode, decided when a start has loaded the settings and kept
     * for every reconnect of that run: 1 when an access token was given. */
    int8_t token_mode = 0;
    supervisor_fn supervisor = nullptr;
    time_seam clock = {nullptr, LWS_US_PER_SEC};
};

/* Outbound connections: the vhost of the local forwards and the count of
 * consecutive TLS setup failures. */
struct outbound_state {
    lws_vhost *local_vhost = nullptr; /* local forwards: never through the proxy */
    uint32_t tls_setup_failures = 0;
};

/* Provisioning results and the two requests' connections. auth_token is a
 * setting in token mode and the token service's answer in device mode. */
struct provisioning_state {
    char auth_token[8192] = "";
    int32_t token_status = 0;
    char token_response[10240] = "";
    int8_t token_response_refused = 0; /* a chunk of the body did not fit: the body is refused */
    uint32_t token_attempts = 0;
    int32_t proxy_api_status = 0;
    char proxy_api_response[10240] = "";
    int8_t proxy_api_response_refused = 0;
    char proxy_address[256] = "";
    char ws_domain[256] = "";
    char ws_path[256] = "";
    char sticky_cookie[256] = "";
    connection_state token_conn = {};
    connection_state proxy_api_conn = {};
};

/* Masking keys of the frames sent on the tunnel, drawn in batches. */
struct masking_key_pool {
    uint8_t bytes[256];
    size_t used = sizeof(bytes);
};

struct tunnel_client_handlers;

/* The tunnel: its connection, the transmit queue and send-rate bookkeeping
 * of the established tunnel, and the state of reception. */
/* Freed heap handed back to the system once a burst of queued data is
 * over (tunnel/heap_release.h): the timer is armed when the transmit queue
 * drains empty after holding a burst, and releases once a quiet period
 * passed without another drain. */
struct heap_release_state {
    lws_sorted_usec_list_t timer = {};
    uint64_t peak_bytes = 0;   /* most DATA bytes waiting at once since the last release */
    uint32_t empty_drains = 0; /* drains that left the queue empty since the timer was armed */
    bool armed = false;
};

struct tunnel_state {
    connection_state tunnel_conn = {};
    tx_queue *transmit_queue = nullptr; /* messages for the proxy, while the tunnel is established */
    uint64_t tx_ring_bytes = 0;         /* bytes of the DATA messages waiting in transmit_queue */
    lws_usec_t established_at = 0;      /* lws_now_usecs() at establishment; 0 while not established */
    /* The kernel's send queue of the tunnel's socket, sized by the drain
     * rate that the socket reports; the rate also sizes bulk slices. */
    kernel_queue_sampler kernel_queue = {};
    /* The last drain left messages waiting for the socket: the next one
     * tells the rule whether the kernel still had bytes to send. */
    bool drain_left_waiting = false;
    /* When a drain last found realtime messages waiting
     * (kernel_queue_clock_us; 0: none yet): for realtime_recent_us after it
     * the kernel holds its least. */
    int64_t realtime_waiting_at_us = 0;
    /* The upgrade answer of the current handshake: whether its status has
     * been judged, and whether that already decided what follows, so that
     * the connection error which follows it reports nothing more. */
    bool upgrade_status_judged = false;
    bool upgrade_answer_handled = false;
    masking_key_pool key_pool = {};
    /* reception */
    uint8_t *reassembly = nullptr;
    uint32_t reassembly_len = 0;
    int32_t probe_active = 0;
    uint8_t probe_header[25] = {};
    /* A DATA message in several chunks is not held here: its header is
     * gathered and its payload passes to its client chunk by chunk. */
    bool data_in_pieces = false;
    bool data_payload_begun = false;
    uint8_t data_header[3] = {};
    uint8_t data_header_len = 0;
    uint32_t data_received = 0; /* bytes of the message so far, header included */
    /* Reception was refused (an over-long message, a client without
     * memory): the tunnel closes on the library's next pass and what still
     * arrives until then is dropped. */
    bool receive_refused = false;
    int64_t last_pong_time = 0;
    /* where OPEN, CLOSE, DATA, PAUSE and RESUME go; set by the entry layer */
    const tunnel_client_handlers *client_handlers = nullptr;
    heap_release_state heap_release = {};
};

/* Reusable buffers for the payloads of DATA from the proxy (LWS_PRE bytes
 * of headroom, then room for message_buffer_room(size_class) bytes): the idle
 * ones by size class, each linked through its first bytes. What a buffer
 * can hold follows from the length it carries, so a ring element returns to
 * its class by its length alone. Idle buffers stay within idle_buffer_bytes
 * and are all freed once no client is left. */
constexpr int message_buffer_classes = 17; /* 256 bytes to 16 MiB */
struct message_buffer_pool {
    uint8_t *idle[message_buffer_classes] = {};
    uint64_t idle_bytes = 0;
    uint64_t allocations = 0; /* buffers ever taken from the heap */
    message_buffer_pool() = default;
    message_buffer_pool(const message_buffer_pool &) = delete;
    message_buffer_pool &operator=(const message_buffer_pool &) = delete;
    ~message_buffer_pool()
    {
        for (uint8_t *&head : idle)
            while (head) {
                uint8_t *next;
                static_assert(sizeof(next) <= LWS_PRE, "the link fits the headroom");
                __builtin_memcpy(&next, head, sizeof(next));
                free(head);
                head = next;
            }
    }
};

/* The DATA message from the proxy that arrives in pieces, while it does:
 * the client it goes to (null when there is none, or it went away) and the
 * payload gathered so far in a buffer of the pool. */
struct inbound_message {
    proxy_client *client = nullptr;
    uint8_t *buffer = nullptr;
    size_t length = 0;
    size_t room = 0;
    inbound_message() = default;
    inbound_message(const inbound_message &) = delete;
    inbound_message &operator=(const inbound_message &) = delete;
    ~inbound_message() { free(buffer); }
};

/* The forwarded connections: the client list with its indexes, what waits
 * in their rings, and the tunnel's reception block that it causes. */
struct forwarding_state {
    proxy_client *clients = nullptr;
    client_index index = {};
    uint32_t queued_to_clients = 0;
    uint64_t queued_bytes_to_clients = 0; /* DATA payload bytes waiting in client rings */
    int32_t realtime_clients = 0;
    int32_t bulk_clients = 0;
    int8_t rx_blocked = 0;
    lws_sorted_usec_list_t stall_timer = {}; /* the periodic check of the clients' write progress */
    /* The client whose local connection is being started. A connection
     * error that the library reports from inside the connect call tears it
     * down; its record is then freed by the opener once the call has
     * returned, since the library may still store the handle through pwsi
     * before returning. */
    proxy_client *opening_client = nullptr;
    bool opening_client_destroyed = false;
    /* The clients that DATA arrived for during the current pass of the event
     * loop, in order of arrival: each local socket is written once at the
     * pass's end with everything the pass brought it. */
    proxy_client *write_list = nullptr;
    proxy_client *write_list_tail = nullptr;
    message_buffer_pool buffers;
    inbound_message inbound;
    /* Name lookups under way, also those whose client has gone (until the
     * resolver lets go of them), and the timer that polls them. */
    name_lookup *pending_lookups = nullptr;
    lws_sorted_usec_list_t lookup_timer = {};
};

/* The traffic report's period. */
struct report_state {
    lws_sorted_usec_list_t perf_timer = {};
    lws_usec_t perf_period_start = 0; /* when the current PERF period began */
    cpu_times cpu_baseline = {};
    int8_t status_file_failing = 0; /* the last write of the status file failed (and was reported) */
};

/* The one process-wide record, in parts that each have one owner. */
struct agent_state {
    agent_settings settings;
    control_state control;
    outbound_state outbound;
    provisioning_state provisioning;
    tunnel_state tunnel;
    forwarding_state forwarding;
    traffic_stats stats = {};
    report_state report;
};

extern agent_state agent;

extern const uint32_t retry_delays_ms[5];
extern const lws_retry_bo_t tunnel_retry_policy;
extern const lws_retry_bo_t token_retry_policy;
extern const lws_retry_bo_t proxy_api_retry_policy;

/* Destroy callback of every ring: frees the element's buffer and leaves it
 * null with length 0; safe on an element whose buffer is already null. */
void ring_message_destroy(void *element);

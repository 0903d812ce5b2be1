/*
 * The base of the agent: the settings, the run loop's runtime record, the
 * records that the subsystems share, the retry policies and the limits.
 * Every layer above includes this; it includes none of them. Each part of
 * the agent's record is reached through its accessor over a binding that
 * the entry layer sets.
 */
#pragma once

#include <libwebsockets.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/log.h"

constexpr const char *agent_version = "2.4.6";

constexpr int forward_slots = 10;
constexpr int ring_elements = 8192;
/* The tunnel's receive buffer: what the library hands over at most per
 * chunk, and what the hello tells the proxy; the service buffer and the TLS
 * read buffer hold as much. */
constexpr int tunnel_rx_buffer_size = 131072;
/* The longest message the tunnel takes, 16 MiB: reassembly's limit and the
 * room of the largest DATA buffer. */
constexpr size_t longest_message_bytes = 16777216;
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
    /* The access token given (AUTH_TOKEN, or the configuration file's):
     * token mode. A secret, as the password. */
    char auth_token[8192] = "";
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

extern agent_settings *bound_settings;
extern control_state *bound_control;
/* The settings and the runtime record of the agent, bound by the entry
 * layer (bind_base). */
inline agent_settings &settings_part()
{
    return *bound_settings;
}
inline control_state &control_part()
{
    return *bound_control;
}
void bind_base(agent_settings &settings, control_state &control);

extern const uint32_t retry_delays_ms[5];
extern const lws_retry_bo_t tunnel_retry_policy;
extern const lws_retry_bo_t token_retry_policy;
extern const lws_retry_bo_t proxy_api_retry_policy;

/* A condition that the code keeps true. Checked (a failure logs the
 * condition and aborts) where CORLAN_CHECK_INVARIANTS is defined: the
 * sanitizer and Debug builds; the release build compiles the condition
 * without evaluating it. */
[[noreturn]] void corlan_invariant_failed(const char *condition, const char *file, int line);
#if defined(CORLAN_CHECK_INVARIANTS)
#define corlan_invariant(condition)                                                                                    \
    ((condition) ? static_cast<void>(0) : corlan_invariant_failed(#condition, __FILE__, __LINE__))
#else
#define corlan_invariant(condition) static_cast<void>(sizeof(!(condition)))
#endif

/*
 * The spine of the process: the run loop with its per-start reset, context
 * creation, service loop and the restart delay; the installation of the
 * signal handlers (SIGINT, SIGTERM and SIGHUP stop, SIGUSR1 asks for the
 * state report). What follows a stage or a run is the supervisor's to
 * decide. A service manager hears READY=1 once a start runs, and STOPPING=1
 * or a restart status when the run ends.
 */
#include <ev.h>
#include <malloc.h>
#include <poll.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/app.h"
#include "app/cipher_order.h"
#include "app/trust_store.h"
#include "diagnostics/diagnostics.h"
#include "forwarding/forwarding.h"
#include "libev_pass.h"
#include "outbound/outbound.h"
#include "provisioning/provisioning.h"
#include "tunnel/tunnel.h"

namespace {

const char *const stopping_message = "STOPPING=1\nSTATUS=Stopping";

/* The signals that stop the agent: the keyboard's, a service manager's or
 * a container runtime's default, and the hang-up of a closed terminal. */
const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

void install_signal_handlers()
{
    if (control_part().signals_installed)
        return;
    control_part().signals_installed = true;
    struct sigaction action {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; /* no SA_RESTART: the reboot delay must end early */
    for (int signal_number : stop_signals)
        sigaction(signal_number, &action, nullptr);
    action.sa_handler = on_report_signal;
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, nullptr);
}

/* The state report that SIGUSR1 asked for, written from the loop, outside
 * the signal handler. */
void serve_report_request()
{
    if (!control_part().report_requested)
        return;
    control_part().report_requested = 0;
    log_state_report();
}

/* The buffers of queued messages (up to 128 KiB each) come and go in swings
 * of megabytes. With glibc's moving default thresholds, the heap's top was
 * handed back to the system on one swing and faulted in again on the next:
 * a brk call and fresh pages per message once many connections were open.
 * Fixed thresholds keep up to 8 MiB of freed heap for reuse. The buffers of
 * data for local sockets no longer return to the heap at all (forwarding
 * reuses them); the heap still grows with them as queues fill, in steps of
 * 1 MiB rather than one brk call per 128 KiB. What is reserved but never
 * touched costs no resident memory. What a burst leaves free is handed back
 * once it is over (tunnel/heap_release.h). One arena: the only other thread
 * is the C library's name lookup helper, whose few allocations would
 * otherwise keep an arena of their own. */
void tune_allocator()
{
    mallopt(M_MMAP_THRESHOLD, 512 * 1024);
    mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
    mallopt(M_TOP_PAD, 1024 * 1024);
    mallopt(M_ARENA_MAX, 1);
}

void reset_for_start()
{
    control_part().restart_requested = 0;
    reset_tls_setup_failures();
    provisioning_reset_for_start();
    tunnel_reset_for_start();
    forwarding_reset_for_start();
    diagnostics_part().report.perf_timer = lws_sorted_usec_list_t{};
}

/* The library's libev plugin serves the connections through epoll, so that a
 * pass of the loop costs what the active connections cost, not all of them.
 * The loop is the agent's own (a foreign loop to the library): libev then
 * installs no SIGINT handler, and the run loop turns it one pass at a time. */
void use_event_loop(lws_context_creation_info &info, void *(&foreign_loops)[1])
{
    control_part().event_loop = ev_loop_new(EVFLAG_AUTO | EVFLAG_NOSIGMASK);
    if (!control_part().event_loop)
        return;
    foreign_loops[0] = control_part().event_loop;
    info.foreign_loops = foreign_loops;
    info.options |= LWS_SERVER_OPTION_LIBEV;
}

void release_event_loop()
{
    if (control_part().event_loop)
        ev_loop_destroy(control_part().event_loop);
    control_part().event_loop = nullptr;
}

/* The library arms its libev timer only when a pass services it: a timer
 * scheduled before the first pass waits for a wake-up. */
void start_event_loop(lws_context *context)
{
    if (control_part().event_loop)
        lws_cancel_service(context);
}

/* What a pass serves between the wait and the library's forced service
 * step (libev_pass): what the tunnel's TLS read buffer holds (serving it can
 * schedule timers too: the tunnel's reconnect when it fails), then the local
 * sockets that DATA arrived for. */
void serve_pass_input(lws_context *context, void *)
{
    tunnel_serve_buffered_input(context);
    write_local_sockets_of_pass();
}

/* One pass: wait for events and timers, serve them; negative when the loop
 * cannot go on. */
int service_pass(lws_context *context)
{
    if (!control_part().event_loop) {
        int result = lws_service(context, 0);
        serve_pass_input(context, nullptr);
        return result;
    }
    return libev_pass(context, control_part().event_loop, EVRUN_ONCE, serve_pass_input, nullptr) > 0 ? 0 : -1;
}

/* The context that keeps the TLS library initialised between starts: no
 * vhost, no listener, no protocols, the fewest descriptors. Created and
 * destroyed with logging off, so that it adds no line. */
void hold_tls_library()
{
    if (control_part().tls_holder)
        return;
    lws_context_creation_info info{};
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_EXPLICIT_VHOSTS;
    info.fd_limit_per_thread = 4;
    lws_set_log_level(0, nullptr);
    control_part().tls_holder = lws_create_context(&info);
}

lws_context *create_context()
{
    control_part().context_info = lws_context_creation_info{};
    lws_context_creation_info &info = control_part().context_info;
    info.protocols = protocols;
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.pt_serv_buf_size = tunnel_rx_buffer_size;
    /* The library's network timeouts (a connect(), a proxy's answer) at
     * 4.1's default on every version: later versions wait 15 seconds. */
    info.timeout_secs = 5;
    /* The library (4.1) also creates the client TLS context of the default
     * vhost only under this option: a context created without it after a
     * restart fails every TLS connection ("SSL_new failed"). The library
     * initialisation it guards is idempotent, so every creation asks for it. */
    info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    /* The system's store only where it is the trust: app/trust_store.h */
    trust_source trust = trust_source_for(settings_part().ca_file, settings_part().tls_flags);
    if (trust == trust_source::ca_file)
        info.client_ssl_ca_filepath = settings_part().ca_file;
    if (trust != trust_source::system_store)
        info.options |= LWS_SERVER_OPTION_DISABLE_OS_CA_CERTS;
    const cipher_order ciphers = cipher_order_for(cpu_has_aes_instructions());
    info.client_ssl_cipher_list = ciphers.tls12_list;
    info.client_tls_1_3_plus_cipher_list = ciphers.tls13_suites;
    apply_proxy(info);
    void *foreign_loops[1] = {};
    use_event_loop(info, foreign_loops);
    lws_context *context = lws_create_context(&info);
    if (!context && control_part().event_loop) {
        /* without the event library's plugin, the library's own poll loop */
        release_event_loop();
        info.options &= ~static_cast<uint64_t>(LWS_SERVER_OPTION_LIBEV);
        info.foreign_loops = nullptr;
        context = lws_create_context(&info);
        if (context)
            corlan_log(LLL_WARN, "%s: libev event loop unavailable, serving with poll()\n", __func__);
    }
    if (context && !(outbound_part().local_vhost = create_local_vhost(context, protocols))) {
        lws_context_destroy(context);
        return nullptr;
    }
    return context;
}

/* Tells the service manager what follows the end of this run; after the
 * teardown, whose tunnel close reports the tunnel as disconnected. */
void notify_run_end()
{
    if (decide_run_end() == run_end::restart) {
        char status[80];
        snprintf(status, sizeof(status), "STATUS=Restarting in %u seconds (restart %u of %u)", reboot_delay_seconds,
                 control_part().reboot_count + 1, max_reboots);
        notify_service_manager(status);
        return;
    }
    notify_service_manager(stopping_message);
}

void run_service_loop(lws_context *context)
{
    int result = 0;
    while (result >= 0 && !control_part().stop_requested) {
        result = service_pass(context);
        serve_report_request();
        if (control_part().service_hook)
            control_part().service_hook(control_part().service_hook_arg);
    }
}

/* One start: 0 when the loop ended normally, 1 for exit status 1. */
int perform_start(int argc, char **argv)
{
    reset_for_start();
    hold_tls_library();
    apply_log_mask(settings_part().log_mask);
    corlan_log(LLL_USER, "Starting Corlan Client\n");
    if (load_settings(argc, argv))
        return 1;
    lws_context *context = create_context();
    if (!context) {
        release_event_loop();
        corlan_log(LLL_ERR, "lws init failed\n");
        return 1;
    }
    control_part().context = context;
    control_part().context_created_once = 1;
    start_chain();
    start_event_loop(context);
    notify_service_manager("READY=1\nSTATUS=Starting");
    run_service_loop(context);
    corlan_log(LLL_USER, "Stopping Corlan Client\n");
    lws_context_destroy(context);
    control_part().context = nullptr;
    outbound_part().local_vhost = nullptr;
    release_event_loop();
    notify_run_end();
    return 0;
}

/* The restart delay, on the time seam's sleep or the interruptible one. */
void restart_delay(unsigned int seconds)
{
    if (control_part().clock.sleep_seconds)
        control_part().clock.sleep_seconds(seconds);
    else
        interruptible_sleep(seconds);
}

} // namespace

int run_agent(int argc, char **argv)
{
    bind_agent();
    install_signal_handlers();
    tune_allocator();
    apply_descriptor_limit();
    while (control_part().restart_requested) {
        if (perform_start(argc, argv))
            return 1;
        run_end end = decide_run_end();
        if (end == run_end::stop)
            break;
        if (end == run_end::reboots_exhausted) {
            corlan_log(LLL_ERR, "Maximum reboot attempts exceeded.\n");
            return 0;
        }
        control_part().stop_requested = 0;
        corlan_log(LLL_USER, "Rebooting Corlan Client, reboot delay: %d seconds\n",
                   static_cast<int>(reboot_delay_seconds));
        restart_delay(reboot_delay_seconds);
        control_part().reboot_count++;
        if (!control_part().restart_requested) /* a stop signal during the delay */
            notify_service_manager(stopping_message);
    }
    return 0;
}

void release_tls_library()
{
    if (!control_part().tls_holder)
        return;
    lws_set_log_level(0, nullptr);
    lws_context_destroy(control_part().tls_holder);
    control_part().tls_holder = nullptr;
}

void set_service_hook(void (*hook)(void *arg), void *arg)
{
    control_part().service_hook = hook;
    control_part().service_hook_arg = arg;
}

namespace {

/* Seconds and nanoseconds from now to the deadline; false once it passed. */
bool time_left(const timespec &deadline, timespec &left)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    left.tv_sec = deadline.tv_sec - now.tv_sec;
    left.tv_nsec = deadline.tv_nsec - now.tv_nsec;
    if (left.tv_nsec < 0) {
        left.tv_sec--;
        left.tv_nsec += 1000000000L;
    }
    return left.tv_sec >= 0;
}

} // namespace

unsigned int interruptible_sleep(unsigned int seconds)
{
    /* The handled signals stay blocked from the flag tests until ppoll
     * unblocks them atomically, so a signal can arrive neither unseen nor
     * too late. A report request is served and the sleep goes on. */
    sigset_t handled, previous;
    sigemptyset(&handled);
    for (int signal_number : stop_signals)
        sigaddset(&handled, signal_number);
    sigaddset(&handled, SIGUSR1);
    sigprocmask(SIG_BLOCK, &handled, &previous);
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(seconds);
    sigset_t waiting = previous;
    for (int signal_number : stop_signals)
        sigdelset(&waiting, signal_number);
    sigdelset(&waiting, SIGUSR1);
    timespec left{};
    while (control_part().restart_requested && !control_part().interrupted && time_left(deadline, left)) {
        ppoll(nullptr, 0, &left, &waiting);
        serve_report_request();
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return 0;
}

void set_time_seam(unsigned int (*sleep_seconds)(unsigned int), lws_usec_t usec_per_second)
{
    control_part().clock.sleep_seconds = sleep_seconds;
    control_part().clock.usec_per_second = usec_per_second > 0 ? usec_per_second : LWS_US_PER_SEC;
}

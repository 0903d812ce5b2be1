/*
 * The supervisor of the provisioning chain: every stage (token request,
 * endpoint request, tunnel) reports the outcome of each attempt here, and
 * this is the one place that decides what follows: the next stage, a retry
 * after the backoff, a restart of the agent or the end of the run; it also
 * holds the one rule of the start mode, and the stop that signals ask for.
 */
#include <csignal>

#include "app/app.h"
#include "provisioning/provisioning.h"
#include "tunnel/tunnel.h"

namespace {

/* A stage's connect step and its own record; its policy and names are its
 * profile's. */
struct stage_entry {
    sul_cb_t connect;
    connection_state *record;
    const stage_profile &profile;
};

stage_entry entry_of(chain_stage stage)
{
    switch (stage) {
    case chain_stage::token:
        return {qor_token_api_connect, &provisioning_part().token_conn, stage_profile_of(stage)};
    case chain_stage::endpoint:
        return {proxy_api_connect, &provisioning_part().proxy_api_conn, stage_profile_of(stage)};
    case chain_stage::tunnel:
        break;
    }
    return {websocket_connect, &tunnel_part().tunnel_conn, stage_profile_of(stage)};
}

void wake_service_loop()
{
    lws_context *context = control_part().context.load();
    if (context)
        lws_cancel_service(context);
}

/* A stage's step on its own record, at once. */
void schedule_stage(chain_stage stage)
{
    stage_entry next = entry_of(stage);
    lws_sul_schedule(control_part().context, 0, &next.record->sul, next.connect, 1);
}

void next_stage(chain_stage stage)
{
    if (stage == chain_stage::token)
        schedule_stage(chain_stage::endpoint);
    else if (stage == chain_stage::endpoint)
        schedule_stage(chain_stage::tunnel);
}

/* An attempt that the library refused at once: the same step again, by
 * the stage's policy. */
void retry_unstarted(const stage_entry &entry, connection_state *record)
{
    if (lws_retry_sul_schedule(control_part().context, 0, &record->sul, entry.profile.policy, entry.connect,
                               &record->retry_count)) {
        corlan_log(LLL_ERR, "%s: connection attempts exhausted\n", entry.profile.connect_name);
        stop_service_loop();
    }
}

/* A connection that failed or closed, unless the run is ending: a request
 * is made again, and a lost tunnel goes through the chain again from the
 * start mode's first stage; either after the backoff of the connection's
 * record (by the connection's policy, or by the stage's when the connection
 * is gone). */
void retry_connection(chain_stage stage, const stage_entry &entry, struct lws *wsi, connection_state *record)
{
    if (control_part().stop_requested)
        return;
    sul_cb_t target = stage == chain_stage::tunnel ? entry_of(first_stage()).connect : entry.connect;
    int exhausted = wsi ? lws_retry_sul_schedule_retry_wsi(wsi, &record->sul, target, &record->retry_count)
                        : lws_retry_sul_schedule(control_part().context, 0, &record->sul, entry.profile.policy, target,
                                                 &record->retry_count);
    if (exhausted) {
        corlan_log(LLL_ERR, "%s: connection attempts exhausted\n", entry.profile.callback_name);
        stop_service_loop();
    }
}

/* A retry after the stage's own delay, on its own record, from the first
 * delay of its backoff again. */
void retry_after(const stage_entry &entry, lws_usec_t delay)
{
    entry.record->retry_count = 0;
    lws_sul_schedule(control_part().context, 0, &entry.record->sul, entry.connect, delay);
}

void retry_stage(const stage_report &report)
{
    stage_entry entry = entry_of(report.stage);
    connection_state *record = report.record ? report.record : entry.record;
    if (report.delay)
        retry_after(entry, report.delay);
    else if (report.wsi)
        retry_connection(report.stage, entry, report.wsi, record);
    else
        retry_unstarted(entry, record);
}

} // namespace

void supervise(const stage_report &report)
{
    switch (report.outcome) {
    case stage_outcome::done:
        if (report.endpoint)
            tunnel_set_endpoint(*report.endpoint);
        next_stage(report.stage);
        return;
    case stage_outcome::retry:
        retry_stage(report);
        return;
    case stage_outcome::lost: {
        stage_entry entry = entry_of(report.stage);
        retry_connection(report.stage, entry, nullptr, report.record ? report.record : entry.record);
        return;
    }
    case stage_outcome::restart:
        control_part().restart_requested = 1;
        stop_service_loop();
        return;
    case stage_outcome::stop:
        stop_service_loop();
        return;
    case stage_outcome::restart_later:
        control_part().restart_requested = 1;
        return;
    }
}

/* The mode is the start's: the access token fetched in device mode does not
 * turn the run into token mode, nor does a password beside a given token
 * turn it into device mode. */
chain_stage first_stage()
{
    return control_part().token_mode ? chain_stage::endpoint : chain_stage::token;
}

void start_chain()
{
    provisioning_begin_chain();
    control_part().token_mode = settings_part().auth_token[0] ? 1 : 0;
    if (first_stage() == chain_stage::token)
        corlan_log(LLL_USER, "Device serial: %s\n", settings_part().device_serial);
    schedule_stage(first_stage());
}

run_end decide_run_end()
{
    /* a stop by signal is final, even when a late answer asked for a restart */
    if (!control_part().restart_requested || control_part().interrupted)
        return run_end::stop;
    if (control_part().reboot_count >= max_reboots)
        return run_end::reboots_exhausted;
    return run_end::restart;
}

void stop_service_loop()
{
    control_part().stop_requested = 1;
    wake_service_loop();
}

void on_sigint(int)
{
    control_part().interrupted = 1;
    control_part().restart_requested = 0;
    control_part().stop_requested = 1;
    wake_service_loop();
}

void on_report_signal(int)
{
    control_part().report_requested = 1;
    wake_service_loop();
}

void request_stop()
{
    on_sigint(SIGINT);
}

int is_stop_requested()
{
    return control_part().stop_requested;
}

int is_restart_requested()
{
    return control_part().restart_requested;
}

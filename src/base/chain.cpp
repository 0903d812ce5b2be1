/*
 * The hand-over of a stage's outcome to the supervisor.
 */
#include "base/chain.h"

void report_outcome(chain_stage stage, stage_outcome outcome, struct lws *wsi, connection_state *record)
{
    if (control_part().supervisor)
        control_part().supervisor(stage_report{stage, outcome, wsi, record, 0, nullptr});
}

void report_retry_in(chain_stage stage, lws_usec_t delay)
{
    if (control_part().supervisor)
        control_part().supervisor(stage_report{stage, stage_outcome::retry, nullptr, nullptr, delay, nullptr});
}

void report_endpoint(const tunnel_endpoint &endpoint)
{
    if (control_part().supervisor)
        control_part().supervisor(
            stage_report{chain_stage::endpoint, stage_outcome::done, nullptr, nullptr, 0, &endpoint});
}

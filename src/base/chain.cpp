/*
 * The hand-over of a stage's outcome to the supervisor.
 */
#include "base/chain.h"

// Tunnel and any value outside the switch's cases share the final return, so every stage value
// maps to a profile.
const stage_profile &stage_profile_of(chain_stage stage)
{
    // Function-local statics are built once, so the returned reference stays valid after the call.
    static const stage_profile token{&token_retry_policy, "qor_token_api_connect", "qor_token_api_callback"};
    static const stage_profile endpoint{&proxy_api_retry_policy, "proxy_api_connect", "proxy_api_callback"};
    static const stage_profile tunnel{&tunnel_retry_policy, "websocket_connect", "websocket_callback"};
    switch (stage) {
    case chain_stage::token:
        return token;
    case chain_stage::endpoint:
        return endpoint;
    case chain_stage::tunnel:
        break;
    }
    return tunnel;
}

void report_outcome(chain_stage stage, stage_outcome outcome, struct lws *wsi, connection_state *record)
{
    // An outcome with no supervisor installed is dropped; the report's delay is 0 and its endpoint
    // null.
    if (control_part().supervisor)
        control_part().supervisor(stage_report{stage, outcome, wsi, record, 0, nullptr});
}

void report_retry_in(chain_stage stage, lws_usec_t delay)
{
    // A nonzero delay replaces the backoff; with wsi and record null, the retry runs on the
    // stage's own record.
    if (control_part().supervisor)
        control_part().supervisor(stage_report{stage, stage_outcome::retry, nullptr, nullptr, delay, nullptr});
}

void report_endpoint(const tunnel_endpoint &endpoint)
{
    // The report carries the caller's endpoint by address, not a copy.
    if (control_part().supervisor)
        control_part().supervisor(
            stage_report{chain_stage::endpoint, stage_outcome::done, nullptr, nullptr, 0, &endpoint});
}

/*
 * The provisioning chain as its stages see it: the token request (device
 * mode), the endpoint request and the tunnel each end every attempt with
 * one outcome and report it here; one supervisor, installed by the entry
 * layer, decides what follows: the next stage, a retry after the backoff,
 * a restart of the agent or the end of the run.
 */
#pragma once

#include "base/shared.h"

/* What an attempt of a stage ended with:
 * - done: the stage has what the next one needs (the tunnel: established);
 * - retry: again after the stage's backoff, on the connection that failed
 *   (wsi) or, without one, on the record by the policy; the tunnel retries
 *   from the first stage of the start's mode;
 * - lost: the attempt's connection went without an answer (its deadline
 *   passed, or the library dropped it without an error): retried as a
 *   failed connection, on the record by the stage's policy;
 * - restart: the run ends now and the agent starts again;
 * - stop: the run ends now (followed by a restart only when one is marked);
 * - restart_later: nothing now, but the run, when it ends, is followed by a
 *   restart. */
/* Where the tunnel connects, as the endpoint request found it: the proxy's
 * domain and path, the token it is opened with, and the sticky cookie ("":
 * none). The endpoint stage reports it when done; the tunnel keeps a copy. */
struct tunnel_endpoint {
    char domain[256];
    char path[256];
    char token[8192];
    char cookie[256];
};

struct stage_report {
    chain_stage stage;
    stage_outcome outcome;
    struct lws *wsi;                 /* the connection of the attempt, or null */
    connection_state *record;        /* the record the attempt ran on, or null for the stage's own */
    lws_usec_t delay;                /* retry: a delay of the stage's own schedule instead of the backoff, or 0 */
    const tunnel_endpoint *endpoint; /* endpoint, done: where the tunnel connects; null otherwise */
};

/* What every attempt of a stage shares: its backoff policy and the names
 * that its log lines carry, its connect step's and its handler's. The names
 * are the texts of those lines, which their readers match: they stay as
 * they are even where a function is named otherwise. */
struct stage_profile {
    const lws_retry_bo_t *policy;
    const char *connect_name;
    const char *callback_name;
};
const stage_profile &stage_profile_of(chain_stage stage);

/* Hands the outcome to the supervisor; nothing when none is installed. */
void report_outcome(chain_stage stage, stage_outcome outcome, struct lws *wsi = nullptr,
                    connection_state *record = nullptr);
/* A retry after the stage's own delay (the token service's 401 schedule). */
void report_retry_in(chain_stage stage, lws_usec_t delay);
/* The endpoint stage is done: the tunnel connects to endpoint, which the
 * supervisor hands on to the tunnel. */
void report_endpoint(const tunnel_endpoint &endpoint);

/*
 * In-process helpers for tests that drive the agent's own functions.
 */
#include "agent_test_support.h"

#include <cstdlib>

#include "forwarding/forwarding.h"
#include "forwarding/proxy_client.h"

namespace agenttest {

proxy_client *list_client(uint16_t client_id, bool bulk, struct lws *wsi)
{
    auto *client = static_cast<proxy_client *>(calloc(1, sizeof(proxy_client)));
    client->client_id = client_id;
    client->bulk = bulk ? 1 : 0;
    client->wsi = wsi;
    link_proxy_client(client);
    (bulk ? forwarding_part().bulk_clients : forwarding_part().realtime_clients)++;
    return client;
}

void free_listed_clients()
{
    while (proxy_client *client = forwarding_part().clients) {
        unlink_proxy_client(client);
        free(client);
    }
}

namespace {

/* The record the subsystems are bound to, replaced by every reset. The
 * last one is left for the end of the process: what it holds for the life
 * of the process (the TLS library's holder) stays reachable. */
agent_state *test_record = nullptr;

} // namespace

void reset_agent()
{
    /* the TLS library's holder lives as long as the process, across records */
    lws_context *tls_holder = control_part().tls_holder;
    auto *fresh = new agent_state();
    fresh->control.tls_holder = tls_holder;
    bind_agent_parts(*fresh);
    delete test_record;
    test_record = fresh;
    bind_agent();
}

} // namespace agenttest

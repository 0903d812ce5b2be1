/*
 * In-process helpers for tests of forwarding and of the tunnel's hand-over
 * to it.
 */
#include "forwarding_test_support.h"

#include <cstdlib>

#include "forwarding/forwarding.h"
#include "forwarding/forwarding_state.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_state.h"

namespace agenttest {

namespace {

/* The part that reset_forwarding bound last; left for the end of the process. */
forwarding_state *test_part = nullptr;

} // namespace

void reset_forwarding()
{
    reset_tunnel();
    auto *fresh = new forwarding_state();
    bind_forwarding(*fresh);
    // The new part is bound before the old one is freed, so forwarding is never bound to freed
    // memory.
    delete test_part;
    test_part = fresh;
    // Set after reset_tunnel, on the tunnel part bound at that point.
    tunnel_part().client_handlers = &forwarding_client_handlers;
}

proxy_client *list_client(uint16_t client_id, bool bulk, struct lws *wsi)
{
    // calloc zeroes every field, so the record starts with no ring and no links before
    // link_proxy_client adds it.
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
    // Each pass takes the current head; the loop ends only once unlink_proxy_client has emptied
    // forwarding_part().clients.
    while (proxy_client *client = forwarding_part().clients) {
        unlink_proxy_client(client);
        free(client);
    }
}

void give_ring(proxy_client *client)
{
    client->ring = lws_ring_create(sizeof(ring_message), ring_elements, ring_message_destroy);
}

std::vector<std::vector<uint8_t>> ring_payloads(const proxy_client *client)
{
    std::vector<std::vector<uint8_t>> out;
    // Reading through a local copy of ring_tail consumes only that copy, so the client's own tail
    // and the ring's contents are left for the code under test.
    uint32_t tail = client->ring_tail;
    while (auto *m = static_cast<const ring_message *>(lws_ring_get_element(client->ring, &tail))) {
        // Each payload sits LWS_PRE bytes into its buffer and is length bytes long.
        out.emplace_back(m->buffer + LWS_PRE, m->buffer + LWS_PRE + m->length);
        lws_ring_consume(client->ring, &tail, nullptr, 1);
    }
    return out;
}

void free_listed_clients_and_rings()
{
    // Rings go first because free_listed_clients frees the records that hold the ring pointers.
    for (proxy_client *client = forwarding_part().clients; client; client = client->next)
        if (client->ring)
            lws_ring_destroy(client->ring);
    free_listed_clients();
}

const proxy_client *listed_clients()
{
    return forwarding_part().clients;
}

uint32_t messages_for_clients()
{
    return forwarding_part().queued_to_clients;
}

uint64_t bytes_for_clients()
{
    return forwarding_part().queued_bytes_to_clients;
}

bool tunnel_reception_blocked()
{
    return forwarding_part().rx_blocked != 0;
}

const proxy_client *gathering_client()
{
    return forwarding_part().inbound.client;
}

const uint8_t *gathered_payload()
{
    return forwarding_part().inbound.buffer;
}

} // namespace agenttest

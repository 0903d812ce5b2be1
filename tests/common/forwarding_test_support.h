/*
 * In-process helpers for tests of forwarding and of the tunnel's hand-over
 * to it: a fresh forwarding part bound over a fresh tunnel, with the
 * tunnel's client handlers installed as the entry layer installs them; the
 * clients on the list; and read-only views of forwarding's counts for the
 * tests of the tunnel. They link forwarding and what it stands on.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "forwarding/proxy_client.h"
#include "tunnel_test_support.h"

namespace agenttest {

/* reset_tunnel, then binds forwarding to a new part (the one bound before by
 * this function is freed) and installs the tunnel's client handlers: the
 * forwarding functions. */
void reset_forwarding();

/* Appends a zeroed proxy client record (no ring; the given handle, which may
 * be a stand-in that is never dereferenced) to the tunnel's list, counted in
 * its class. */
proxy_client *list_client(uint16_t client_id, bool bulk, struct lws *wsi = nullptr);
/* Frees the records still on the tunnel's list and empties it. */
void free_listed_clients();
/* Gives a listed client a ring of DATA payloads, as a connected one has. */
void give_ring(proxy_client *client);
/* The payloads waiting in a client's ring, oldest first, read through a
 * copy of its tail. */
std::vector<std::vector<uint8_t>> ring_payloads(const proxy_client *client);
/* Destroys the rings of every listed client, then frees the records. */
void free_listed_clients_and_rings();

/* Forwarding's counts and the DATA message it gathers in pieces, read-only. */
const proxy_client *listed_clients();
uint32_t messages_for_clients();
uint64_t bytes_for_clients();
bool tunnel_reception_blocked();
const proxy_client *gathering_client();
const uint8_t *gathered_payload();

} // namespace agenttest

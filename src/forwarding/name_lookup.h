/*
 * Name lookups of the forwards' host names, off the event loop: a slow or
 * silent name server holds only the connections that need that name.
 */
#pragma once

#include <sys/socket.h>

#include <cstddef>

#include "forwarding/forwarding_state.h"

/* What a finished lookup hands back: 0 and the address to connect to in
 * `address` (numeric text; the first IPv4 address found, else the first
 * address), or getaddrinfo's error. */
using name_found_fn = void (*)(proxy_client *client, int error, const char *address);

/* Starts looking up `name` for the client; the answer comes later through
 * `found`, from a timer of the event loop. False when no lookup could be
 * started (`error` then holds getaddrinfo's error). */
bool start_name_lookup(proxy_client *client, const char *name, name_found_fn found, int &error);
/* The client goes away: its lookup is cancelled, or forgotten until the
 * resolver lets go of it. */
void forget_name_lookup(proxy_client *client);
/* A new library context: lookups left over from the previous one are
 * collected on its timer. */
void name_lookups_reset_for_start();

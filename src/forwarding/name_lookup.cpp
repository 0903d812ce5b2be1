/*
 * Forward host names are looked up with glibc's getaddrinfo_a: the lookup
 * runs in the C library's own helper thread and touches nothing of the
 * agent; completion is not signalled (SIGEV_NONE) but polled from a timer of
 * the event loop, every lookup_poll_usec and only while lookups are pending,
 * so every change to the agent's state happens on the loop's one thread.
 *
 * A client that goes away while its name is looked up cancels the lookup;
 * one that the resolver is already working on stays on the pending list,
 * without its client, until the resolver lets go of it.
 */
#include "forwarding/name_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "forwarding/proxy_client.h"

struct name_lookup {
    gaicb request; /* what the resolver reads and fills in */
    addrinfo hints;
    char name[256];
    proxy_client *client; /* null once the client has gone */
    name_found_fn found;
    name_lookup *next;
};

namespace {

constexpr lws_usec_t lookup_poll_usec = 5000;

void poll_lookups(lws_sorted_usec_list_t *);

void schedule_poll()
{
    if (forwarding_part().pending_lookups && control_part().context)
        lws_sul_schedule(control_part().context, 0, &forwarding_part().lookup_timer, poll_lookups, lookup_poll_usec);
}

/* The address of a finished lookup to connect to, as numeric text: its
 * first IPv4 address, else its first address. A local service named
 * "localhost" mostly listens on 127.0.0.1 alone, where the resolver may list
 * ::1 first. */
int chosen_address(const name_lookup &lookup, char *text, size_t size)
{
    const addrinfo *chosen = lookup.request.ar_result;
    for (const addrinfo *result = chosen; result; result = result->ai_next)
        if (result->ai_family == AF_INET) {
            chosen = result;
            break;
        }
    if (!chosen)
        return EAI_NONAME;
    return getnameinfo(chosen->ai_addr, chosen->ai_addrlen, text, static_cast<socklen_t>(size), nullptr, 0,
                       NI_NUMERICHOST);
}

void finish(name_lookup *lookup, int error)
{
    char address[INET6_ADDRSTRLEN] = "";
    if (!error)
        error = chosen_address(*lookup, address, sizeof(address));
    if (lookup->request.ar_result)
        freeaddrinfo(lookup->request.ar_result);
    proxy_client *client = lookup->client;
    name_found_fn found = lookup->found;
    if (client)
        client->lookup = nullptr;
    free(lookup);
    if (client)
        found(client, error, address);
}

void poll_lookups(lws_sorted_usec_list_t *)
{
    /* The finished ones are taken off the list first: a callback may start
     * or forget lookups. */
    name_lookup *done = nullptr, **link = &forwarding_part().pending_lookups;
    while (name_lookup *lookup = *link) {
        if (gai_error(&lookup->request) == EAI_INPROGRESS) {
            link = &lookup->next;
            continue;
        }
        *link = lookup->next;
        lookup->next = done;
        done = lookup;
    }
    while (name_lookup *lookup = done) {
        done = lookup->next;
        finish(lookup, gai_error(&lookup->request));
    }
    schedule_poll();
}

} // namespace

bool start_name_lookup(proxy_client *client, const char *name, name_found_fn found, int &error)
{
    auto *lookup = static_cast<name_lookup *>(calloc(1, sizeof(name_lookup)));
    if (!lookup) {
        error = EAI_MEMORY;
        return false;
    }
    snprintf(lookup->name, sizeof(lookup->name), "%s", name);
    lookup->hints.ai_family = AF_UNSPEC;
    lookup->hints.ai_socktype = SOCK_STREAM;
    lookup->request.ar_name = lookup->name;
    lookup->request.ar_request = &lookup->hints;
    lookup->client = client;
    lookup->found = found;
    gaicb *list[1] = {&lookup->request};
    sigevent no_signal{};
    no_signal.sigev_notify = SIGEV_NONE;
    error = getaddrinfo_a(GAI_NOWAIT, list, 1, &no_signal);
    if (error) {
        free(lookup);
        return false;
    }
    client->lookup = lookup;
    lookup->next = forwarding_part().pending_lookups;
    forwarding_part().pending_lookups = lookup;
    schedule_poll();
    return true;
}

void forget_name_lookup(proxy_client *client)
{
    name_lookup *lookup = client->lookup;
    if (!lookup)
        return;
    client->lookup = nullptr;
    lookup->client = nullptr;
    gai_cancel(&lookup->request); /* collected by the next poll, cancelled or not */
}

void name_lookups_reset_for_start()
{
    forwarding_part().lookup_timer = lws_sorted_usec_list_t{};
    schedule_poll();
}

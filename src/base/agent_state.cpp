/*
 * The process-wide state record and the library tables that bind the
 * subsystems to the event library: the protocol table and the three
 * retry/backoff policies.
 */
#include "core/agent_state.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>

#include "forwarding/forwarding.h"
#include "provisioning/provisioning.h"
#include "tunnel/tunnel_messages.h"

agent_state agent;

const uint32_t retry_delays_ms[5] = {1000, 2000, 3000, 4000, 5000};

namespace {

constexpr lws_retry_bo_t make_policy(uint16_t ping_secs, uint16_t hangup_secs)
{
    lws_retry_bo_t policy{};
    policy.retry_ms_table = retry_delays_ms;
    policy.retry_ms_table_count = 5;
    policy.conceal_count = 65535;
    policy.secs_since_valid_ping = ping_secs;
    policy.secs_since_valid_hangup = hangup_secs;
    policy.jitter_percent = 20;
    return policy;
}

constexpr lws_protocols make_protocol(const char *name, lws_callback_function *callback, size_t user_size,
                                      size_t rx_buffer_size)
{
    lws_protocols protocol{};
    protocol.name = name;
    protocol.callback = callback;
    protocol.per_session_data_size = user_size;
    protocol.rx_buffer_size = rx_buffer_size;
    return protocol;
}

} // namespace

const lws_retry_bo_t tunnel_retry_policy = make_policy(20, 120);
const lws_retry_bo_t token_retry_policy = make_policy(30, 60);
const lws_retry_bo_t proxy_api_retry_policy = make_policy(30, 60);

const lws_protocols protocols[] = {
    make_protocol("qor-websocket", websocket_callback, sizeof(connection_state), tunnel_rx_buffer_size),
    make_protocol("qor-proxy", proxy_client_callback, sizeof(proxy_client), tunnel_rx_buffer_size),
    make_protocol("qor-authtoken", qor_token_api_callback, sizeof(connection_state), http_rx_buffer_size),
    make_protocol("qor-proxy-api", proxy_api_callback, sizeof(connection_state), http_rx_buffer_size),
    lws_protocols{},
};

void ring_message_destroy(void *element)
{
    auto *message = static_cast<ring_message *>(element);
    free(message->buffer);
    message->buffer = nullptr;
    message->length = 0;
}

void set_tcp_no_delay(struct lws *wsi)
{
    int fd = lws_get_socket_fd(wsi);
    if (fd < 0)
        return;
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

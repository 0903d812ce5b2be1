/*
 * Fuzzes the tunnel's reception: the input is a sequence of chunks, each a
 * flags byte (bit 0 first chunk of its message, bit 1 final, bit 2 text, bit
 * 3 more of the frame to come), a 16-bit little-endian length and its bytes.
 * Each chunk goes through tunnel_receive on an established tunnel whose
 * handle is the stand-in; OPEN creates real proxy clients whose connections
 * go to a loopback port that refuses. After the input every local
 * connection ends, the tunnel drains its transmit queue and closes, so
 * that nothing outlives one input.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "agent_test_support.h"
#include "forwarding/forwarding.h"
#include "forwarding/proxy_client.h"
#include "fuzz_context.h"
#include "fuzz_input.h"
#include "library_stand_in.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_internal.h"
#include "tunnel/tx_queue.h"
#include "wire/tunnel_messages.h"

namespace {

void discard_log(int, const char *) {}

/* A loopback port that is bound but never listened on: connections to it
 * are refused. */
uint16_t refusing_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), size) ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size))
        abort();
    return ntohs(address.sin_port); /* fd stays open for the life of the process */
}

void configure_forward(int slot, const char *name, uint16_t port, bool realtime)
{
    forward_entry &forward = settings_part().forwards[slot];
    copy_bounded(forward.name, sizeof(forward.name), name);
    copy_bounded(forward.host, sizeof(forward.host), "127.0.0.1");
    forward.proto = proto_tcp;
    forward.port = port;
    forward.realtime = realtime ? 1 : 0;
}

void establish_tunnel()
{
    tunnel_part().tunnel_conn.wsi = agenttest::stand_in();
    tunnel_part().transmit_queue = tx_queue_create();
}

/* Feeds one chunk from a heap copy of exactly its size, so that a read past
 * its end is caught; the result of the reception. */
int receive_chunk(fuzz_input &input)
{
    uint8_t flags = input.byte();
    size_t length = 0;
    const uint8_t *bytes = input.take(input.u16(), &length);
    agenttest::frame_flags frame;
    frame.first = flags & 1;
    frame.final = flags & 2;
    frame.binary = !(flags & 4);
    frame.remaining = (flags & 8) ? 1 : 0;
    agenttest::set_frame(frame);
    auto *chunk = static_cast<uint8_t *>(malloc(length ? length : 1));
    if (length)
        memcpy(chunk, bytes, length);
    int result = tunnel_receive(agenttest::stand_in(), chunk, length);
    free(chunk);
    return result;
}

/* Every local connection ends (refused, or closed at once): each close
 * event tears its client down and queues a CLOSE for the proxy. */
void end_local_connections()
{
    while (proxy_client *client = forwarding_part().clients) {
        if (!client->wsi) {
            destroy_proxy_client(client);
            continue;
        }
        lws_set_timeout(client->wsi, PENDING_TIMEOUT_KILLED_BY_PROXY_CLIENT_CLOSE, LWS_TO_KILL_SYNC);
        if (forwarding_part().clients == client)
            abort(); /* the close event did not tear the client down */
    }
}

/* What the library and the run loop do after the input: the local
 * connections end, the tunnel sends what is queued and closes, and the next
 * start resets the reception state. */
void close_tunnel()
{
    end_local_connections();
    websocket_callback(agenttest::stand_in(), LWS_CALLBACK_CLIENT_WRITEABLE, &tunnel_part().tunnel_conn, nullptr, 0);
    websocket_callback(agenttest::stand_in(), LWS_CALLBACK_CLIENT_CLOSED, &tunnel_part().tunnel_conn, nullptr, 0);
    free(tunnel_part().reassembly);
    tunnel_part().reassembly = nullptr;
    tunnel_part().reassembly_len = 0;
    tunnel_part().probe_active = 0;
    tunnel_part().data_in_pieces = false;
    tunnel_part().data_payload_begun = false;
    tunnel_part().tunnel_conn = connection_state{};
    diagnostics_part().stats = traffic_stats{};
    agenttest::reset_stand_in();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    create_fuzz_context(discard_log);
    uint16_t port = refusing_port();
    configure_forward(0, "web", port, false);
    configure_forward(1, "rtsp", port, true);
    configure_forward(2, "ssh", port, false);
    set_time_seam(nullptr, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input input(data, size);
    establish_tunnel();
    while (!input.empty())
        if (receive_chunk(input) < 0)
            break; /* the library closes the tunnel */
    close_tunnel();
    return 0;
}

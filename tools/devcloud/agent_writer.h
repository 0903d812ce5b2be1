// Towards the agent in corlan-devcloud: the messages for a tunnel wait in
// three lanes (flow control first, then the clients of realtime forwards,
// then everything else) and leave as WebSocket frames from the tunnel's
// writeable callback; the public sockets of a tunnel are no longer read
// while too much waits for the agent.
#pragma once

#include "devcloud.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace devcloud {

// Bytes queued for the agent: public sockets of the tunnel are no longer read
// above the first mark, and read again once the queue is below the second.
constexpr size_t agent_queue_high = 4 * 1024 * 1024;
constexpr size_t agent_queue_low = 1024 * 1024;
// Over TLS the records for the agent gather in a buffer of this size between
// the library and the socket, flushed at the end of every writeable pass:
// a pass's records leave in a few large writes, not one write per record.
constexpr size_t tunnel_write_buffer = 256 * 1024;
// Behind the TLS edge the frames for the agent are handed to lws as bytes,
// gathered up to this much per write.
constexpr size_t tunnel_gather_bytes = 64 * 1024;

// Where a message for the agent waits: flow control first, then the
// clients of realtime forwards, then everything else.
enum class lane { urgent, realtime, bulk };

lane lane_of(const public_conn& c);
// Queues a message for the agent on a connected tunnel, in lane l.
void enqueue(tunnel_session& s, outgoing_message m, lane l);
// Queues a message for the agent on a connected tunnel (the bulk lane).
void queue_to_agent(app& a, tunnel_session& s, outgoing_message m);
// The 3-byte header of a client's message.
std::string client_message(uint8_t type, uint16_t id);
// Queues the 3-byte message of a client (PAUSE, RESUME, CLOSE), counting
// PAUSE and RESUME.
void send_client_message(app& a, tunnel_session& s, uint8_t type, uint16_t id, lane l);
// Sets up the TLS write buffer of a tunnel connection; null without TLS or
// when it cannot be set up.
struct bio_st* buffer_tls_writes(struct lws* wsi);
// The tunnel's writeable callback: writes what waits, lane by lane.
int on_ws_writeable(app& a, tunnel_session& s);

// Frame sizes for a message of length bytes: the listed sizes in order while
// bytes remain, then one frame with the rest; empty list: one frame.
std::vector<uint64_t> frame_plan(uint64_t length, const std::vector<uint64_t>& sizes);

}  // namespace devcloud

// Towards the public sockets in corlan-devcloud: DATA from the agent is
// queued per public connection and written in large chunks (in batches
// while the agent's burst lasts), a client whose queue grows is PAUSEd and
// RESUMEd as it drains, and bytes read from a public socket go to the agent
// as DATA of one TLS record at most. Memory stays bounded in both directions
// whatever the peers do: see the marks below.
#pragma once

#include "devcloud.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace devcloud {

// Bytes queued for one public socket: PAUSE its client above the first mark,
// RESUME below the second. What was already on its way when PAUSE left (the
// agent's send queue and the socket buffers between, up to ~10 MiB on a fast
// link) is still queued for the slow reader while the tunnel is read on for
// the other clients. Only past the third mark (an agent that ignores PAUSE)
// is the tunnel WebSocket no longer read, until that queue drains below the
// first: the last resort, which holds back every client of the tunnel.
constexpr size_t public_pause_mark = 1024 * 1024;
constexpr size_t public_resume_mark = 256 * 1024;
constexpr size_t public_stall_mark = 16 * 1024 * 1024;
// Largest DATA payload made from public bytes: the message with its
// WebSocket frame header (4 bytes for these lengths) fills one TLS record
// (16 KiB of plaintext) and no more, so that no message takes a second,
// nearly empty record and the agent opens one record per message.
constexpr size_t tls_record_max = 16 * 1024;
constexpr size_t ws_frame_head_len = 4;
constexpr size_t data_chunk_max = tls_record_max - ws_frame_head_len - 3;
// Bytes from the agent are queued for a public socket in chunks of up to this
// much, each written by one call: a stream takes few large writes, not one
// per DATA message.
constexpr size_t public_chunk_max = 256 * 1024;
// While the agent's DATA keeps coming, a public socket of a bulk forward is
// written once it has this much queued, or after this many receives from the
// agent, or when a pass of the loop brings nothing more from the agent:
// a stream takes few large writes (and wakes its reader few times), not one
// per TLS record. Clients of realtime forwards are written at once.
constexpr size_t public_batch_bytes = public_chunk_max;
constexpr size_t public_batch_receives = 16;
// The connection of a public socket; null when unknown (or closed).
public_conn* conn_of(app& a, const struct lws* wsi);
// Takes an adopted public connection into the table.
public_conn& add_public_conn(app& a, struct lws* wsi, std::unique_ptr<public_conn> conn);
// The open client of a DATA or CLOSE from the agent; null when unknown.
public_conn* live_client(app& a, tunnel_session& s, uint16_t id);
// Queues n bytes of the agent's DATA message m for its client.
void deliver_data(app& a, tunnel_session& s, incoming_message& m, const unsigned char* p, size_t n);
// A CLOSE from the agent: the client closes once its queue is written.
void agent_close(app& a, tunnel_session& s, uint16_t id);
// Counts one receive from an agent: past public_batch_receives the writes
// that wait are asked for.
void note_agent_receive(app& a);
// Closes the public connections of a tunnel that went down; each then
// belongs to no tunnel.
void detach_clients(app& a, const tunnel_session& s);
// The live public connections of a tunnel, in client id order.
std::vector<const public_conn*> public_connections(app& a, const tunnel_session& s);
// True when public writes wait for the end of a burst from an agent: the
// next pass of the loop only looks for input, and when it brings none from
// any agent the loop calls flush_public_writes.
bool public_writes_deferred(const app& a);
// Asks every public connection whose write waits for a writeable callback.
void flush_public_writes(app& a);

// The lws protocol callback of the public connections.
int public_conn_callback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len);

}  // namespace devcloud

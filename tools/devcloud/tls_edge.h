// The TLS edge of corlan-devcloud's service port: a thread of its own owns
// the listening socket, accepts, completes each TLS handshake (within a
// deadline) and then carries the connection's plaintext both ways between
// the TCP socket and one end of a socketpair, whose other end the lws loop
// adopts as a plain HTTP connection of the service vhost. The records'
// cryptography, the TCP socket and its kernel queue are the edge's; HTTP,
// the upgrade and the tunnel above it are the loop's, unchanged. After a
// "101" answer the client's WebSocket frames are unmasked in the edge
// (frame_unmask.h). Nothing here calls lws: the loop takes each handed-off
// descriptor from a pipe it watches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace devcloud {

// A client that has not completed its TLS handshake after this long is closed.
constexpr int64_t edge_handshake_timeout_ms = 10000;
// The socketpair's buffers (SO_SNDBUF of the writing end, which the kernel
// doubles for its bookkeeping): short stages, so that what waits in front
// of a realtime message waits in the agent's lanes or the loop's. Toward
// the loop the client's bytes take one read of the loop (64 KiB); toward
// the client one gathered write of the loop fits.
constexpr int edge_to_loop_buffer = 16 * 1024;
constexpr int loop_to_edge_buffer = 64 * 1024;
// The tunnel socket's receive buffer (SO_RCVBUF, which the kernel doubles
// for its bookkeeping), set by whoever owns the TCP socket: the edge, or the
// loop without it. Where this process reads slower than the agent
// sends, as on loopback, the backlog then waits in the agent, whose lanes
// send a realtime message first, and not here in an autotuned receive queue
// of a megabyte or more that is read in order. The kernel refills it from
// the agent's send queue by itself, so the link stays as busy.
constexpr int agent_receive_buffer = 64 * 1024;
// Plaintext held per direction of a connection in the edge.
constexpr size_t edge_buffer = 32 * 1024;
// The records written in one pump of a connection gather in a buffer of
// this size in front of the socket: they leave in a few large writes (the
// agent then opens many records per read), not one write per record.
constexpr size_t edge_write_buffer = 256 * 1024;

struct tls_edge;

struct tls_edge_deleter {
  void operator()(tls_edge* e) const;
};
using tls_edge_ptr = std::unique_ptr<tls_edge, tls_edge_deleter>;

// Listens on listen:port with the certificate chain and key given (PEM);
// null with error set when it cannot. The handshake's deadline is
// handshake_timeout_ms.
tls_edge_ptr tls_edge_open(const std::string& listen, int port, const std::string& cert, const std::string& key,
                           int64_t handshake_timeout_ms, std::string& error);
// The port it listens on.
int tls_edge_port(const tls_edge& e);
// The descriptor the loop watches: readable when connections wait for it.
int tls_edge_handoff_fd(const tls_edge& e);
// Takes the next handed-off connection (the loop's end of its socketpair,
// now the loop's to close); false when none waits.
bool tls_edge_take(const tls_edge& e, int& fd);
// Starts the thread; false when it cannot.
bool tls_edge_start(tls_edge& e);
// Stops and joins the thread and closes every connection it holds, and the
// handed-off descriptors nobody took (the deleter does the same).
void tls_edge_stop(tls_edge& e);

}  // namespace devcloud

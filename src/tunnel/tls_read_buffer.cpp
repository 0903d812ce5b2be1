/*
 * The tunnel's TLS reception in large reads. The TLS library reads each
 * record from the socket in two calls (its header, then its body) and the
 * event library hands one record per pass: at 16 KiB per record, most of
 * the agent's time downstream went to system calls. Once the tunnel is
 * established a read buffer sits between the TLS session and the socket,
 * so one read takes up to tls_read_buffer_size bytes of records.
 *
 * Records in that buffer are invisible to the event loop, which only
 * watches the socket: after every pass the run loop has them served
 * (tunnel_serve_buffered_input) until the buffer is empty, its bytes stop
 * going down (reception paused by flow control, or the rest of a record
 * still on its way), or the tunnel is gone (its queue exists exactly while
 * it is established).
 *
 * The TLS library's own read-ahead would spare the copy from this buffer
 * into the session's record buffer, but measured against it, it reads less
 * per call (the room behind a partial record: about 63 KiB a read against
 * 97 KiB here, half again as many system calls) and cost more CPU per byte
 * public -> device, so the buffer stays.
 */
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>

#include "tunnel/tunnel.h"
#include "tunnel/tunnel_internal.h"

namespace {

constexpr int tls_read_buffer_size = tunnel_rx_buffer_size;
/* Passes through the library per run-loop pass at most: a bound, never
 * reached while each one takes at least a record's header off the buffer. */
constexpr int most_serves_per_pass = 4096;

/* The read buffer of a session that has one, or null. */
BIO *read_buffer_of(SSL *ssl)
{
    BIO *rbio = ssl ? SSL_get_rbio(ssl) : nullptr;
    return rbio && BIO_method_type(rbio) == BIO_TYPE_BUFFER ? rbio : nullptr;
}

/* Bytes received and not yet handed to the library's parser: those in the
 * read buffer and those the session has decrypted and not yet given out. */
size_t waiting_bytes(SSL *ssl, BIO *buffer)
{
    int decrypted = SSL_pending(ssl);
    return BIO_ctrl_pending(buffer) + static_cast<size_t>(decrypted > 0 ? decrypted : 0);
}

} // namespace

void buffer_tls_reads(struct lws *wsi)
{
    SSL *ssl = lws_get_ssl(wsi);
    if (!ssl || read_buffer_of(ssl))
        return;
    /* The session of the tunnel keeps its record buffers (about 34 KiB)
     * while it lives: released whenever empty, as the library asks for its
     * sessions, they cost an allocation and a release per message sent and
     * per record received (5 to 10 % of the CPU per byte). */
    SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
    BIO *socket_bio = SSL_get_rbio(ssl);
    BIO *buffer = BIO_new(BIO_f_buffer());
    if (!socket_bio || !buffer || BIO_set_read_buffer_size(buffer, tls_read_buffer_size) != 1) {
        BIO_free(buffer);
        return; /* the session goes on reading the socket directly */
    }
    /* The session holds the socket's BIO for reading and for writing; the
     * buffer takes over the reading reference, the session frees the old
     * one when it takes the buffer. */
    BIO_up_ref(socket_bio);
    BIO_push(buffer, socket_bio);
    SSL_set0_rbio(ssl, buffer);
}

void tunnel_serve_buffered_input(struct lws_context *context)
{
    /* Only an established tunnel: the handle outlives its connection in
     * the tunnel's record until the next attempt replaces it. */
    if (!tunnel_queue_exists())
        return;
    struct lws *wsi = tunnel_wsi();
    SSL *ssl = wsi ? lws_get_ssl(wsi) : nullptr;
    BIO *buffer = read_buffer_of(ssl);
    if (!buffer)
        return;
    size_t waiting = waiting_bytes(ssl, buffer);
    for (int serves = 0; waiting && serves < most_serves_per_pass; serves++) {
        struct lws_pollfd readable {};
        readable.fd = lws_get_socket_fd(wsi);
        readable.events = POLLIN;
        readable.revents = POLLIN;
        lws_service_fd(context, &readable);
        if (!tunnel_queue_exists() || tunnel_wsi() != wsi) /* closed while serving */
            return;
        size_t now_waiting = waiting_bytes(ssl, buffer);
        if (now_waiting >= waiting)
            return;
        waiting = now_waiting;
    }
}

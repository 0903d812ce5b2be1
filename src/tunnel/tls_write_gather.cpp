/*
 * The write buffer between the tunnel's TLS session and its socket: a
 * filter in front of the socket's own BIO, holding one growable byte range
 * (allocated on first use, kept for the session's life, so that no record
 * costs an allocation).
 */
#include "tunnel/tls_write_gather.h"

#include <openssl/bio.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

struct tls_gather {
    BIO *bio;
    uint8_t *bytes;
    size_t capacity;
    size_t start; /* bytes[start..end) wait, in the order written */
    size_t end;
    bool gathering;
    bool broken; /* the socket failed a flush: nothing more reaches it */
};

namespace {

/* Enough for a drain's gathered records and one message's behind them; a
 * larger need (a large probe reply written while bytes wait) grows it. */
constexpr size_t first_capacity = 512 * 1024;

int gather_create(BIO *bio)
{
    auto *gather = static_cast<tls_gather *>(calloc(1, sizeof(tls_gather)));
    if (!gather)
        return 0;
    gather->bio = bio;
    BIO_set_data(bio, gather);
    BIO_set_init(bio, 1);
    return 1;
}

int gather_destroy(BIO *bio)
{
    auto *gather = static_cast<tls_gather *>(BIO_get_data(bio));
    if (gather)
        free(gather->bytes);
    free(gather);
    BIO_set_data(bio, nullptr);
    BIO_set_init(bio, 0);
    return 1;
}

bool make_room(tls_gather &gather, size_t more)
{
    if (gather.start && gather.start == gather.end)
        gather.start = gather.end = 0;
    if (gather.capacity - gather.end >= more)
        return true;
    size_t held = gather.end - gather.start;
    if (gather.start && gather.capacity - held >= more) {
        memmove(gather.bytes, gather.bytes + gather.start, held);
        gather.start = 0;
        gather.end = held;
        return true;
    }
    size_t capacity = gather.capacity ? gather.capacity : first_capacity;
    while (capacity - held < more)
        capacity *= 2;
    auto *grown = static_cast<uint8_t *>(malloc(capacity));
    if (!grown)
        return false;
    if (held)
        memcpy(grown, gather.bytes + gather.start, held);
    free(gather.bytes);
    gather.bytes = grown;
    gather.capacity = capacity;
    gather.start = 0;
    gather.end = held;
    return true;
}

/* The socket's BIO behind the buffer. */
BIO *socket_of(const tls_gather &gather)
{
    return BIO_next(gather.bio);
}

int gather_write(BIO *bio, const char *data, int length)
{
    auto *gather = static_cast<tls_gather *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (!gather || length < 0 || !socket_of(*gather))
        return -1;
    if (!gather->gathering && gather->start == gather->end && !gather->broken) {
        /* nothing waits: straight to the socket, its retry state passed on */
        int written = BIO_write(socket_of(*gather), data, length);
        BIO_copy_next_retry(bio);
        return written;
    }
    if (gather->broken || !make_room(*gather, static_cast<size_t>(length)))
        return -1;
    memcpy(gather->bytes + gather->end, data, static_cast<size_t>(length));
    gather->end += static_cast<size_t>(length);
    if (!gather->gathering) /* behind what waits: sent as soon as the socket takes it */
        tls_gather_flush(*gather);
    return length;
}

long gather_ctrl(BIO *bio, int command, long number, void *pointer)
{
    auto *gather = static_cast<tls_gather *>(BIO_get_data(bio));
    BIO *next = gather ? socket_of(*gather) : nullptr;
    switch (command) {
    case BIO_CTRL_FLUSH:
        /* What waits goes out before anything later in any case; the
         * session need not wait for it. */
        if (gather && !gather->gathering)
            tls_gather_flush(*gather);
        return next ? BIO_ctrl(next, command, number, pointer) : 1;
    case BIO_CTRL_WPENDING:
        return static_cast<long>(gather ? gather->end - gather->start : 0) +
               (next ? BIO_ctrl(next, command, number, pointer) : 0);
    case BIO_CTRL_DUP:
        return 0;
    default:
        return next ? BIO_ctrl(next, command, number, pointer) : 0;
    }
}

int gather_read(BIO *bio, char *data, int length)
{
    auto *gather = static_cast<tls_gather *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (!gather || !socket_of(*gather))
        return -1;
    int got = BIO_read(socket_of(*gather), data, length);
    BIO_copy_next_retry(bio);
    return got;
}

int gather_puts(BIO *bio, const char *text)
{
    return gather_write(bio, text, static_cast<int>(strlen(text)));
}

/* The BIO type of the filter, drawn once. */
int gather_type()
{
    static const int type = BIO_get_new_index() | BIO_TYPE_FILTER;
    return type;
}

BIO_METHOD *gather_method()
{
    /* Made once for the process and never freed: the sessions of every
     * later tunnel use it. */
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(gather_type(), "tunnel write gather");
        if (m && (!BIO_meth_set_write(m, gather_write) || !BIO_meth_set_read(m, gather_read) ||
                  !BIO_meth_set_puts(m, gather_puts) || !BIO_meth_set_ctrl(m, gather_ctrl) ||
                  !BIO_meth_set_create(m, gather_create) || !BIO_meth_set_destroy(m, gather_destroy))) {
            BIO_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method;
}

} // namespace

bool gather_tls_writes(SSL *ssl)
{
    BIO_METHOD *method = gather_method();
    BIO *socket_bio = ssl ? SSL_get_wbio(ssl) : nullptr;
    if (!method || !socket_bio)
        return false;
    if (tls_gather_of(ssl))
        return true;
    BIO *filter = BIO_new(method);
    if (!filter)
        return false;
    /* The session holds the socket's BIO for reading and for writing; the
     * filter takes over the writing reference, the session frees the old
     * one when it takes the filter. */
    BIO_up_ref(socket_bio);
    BIO_push(filter, socket_bio);
    SSL_set0_wbio(ssl, filter);
    return true;
}

tls_gather *tls_gather_of(SSL *ssl)
{
    BIO *wbio = ssl ? SSL_get_wbio(ssl) : nullptr;
    if (!wbio || !gather_method() || BIO_method_type(wbio) != gather_type())
        return nullptr;
    return static_cast<tls_gather *>(BIO_get_data(wbio));
}

void tls_gather_begin(tls_gather &gather)
{
    gather.gathering = true;
}

void tls_gather_end(tls_gather &gather)
{
    gather.gathering = false;
}

size_t tls_gather_held(const tls_gather &gather)
{
    return gather.end - gather.start;
}

gather_flush tls_gather_flush(tls_gather &gather)
{
    BIO *socket_bio = socket_of(gather);
    while (gather.start < gather.end) {
        if (gather.broken || !socket_bio)
            return gather_flush::failed;
        size_t held = gather.end - gather.start;
        int chunk = held > INT32_MAX ? INT32_MAX : static_cast<int>(held);
        int written = BIO_write(socket_bio, gather.bytes + gather.start, chunk);
        if (written > 0) {
            gather.start += static_cast<size_t>(written);
            continue;
        }
        if (BIO_should_retry(socket_bio))
            return gather_flush::waiting;
        gather.broken = true;
        return gather_flush::failed;
    }
    gather.start = gather.end = 0;
    return gather_flush::done;
}

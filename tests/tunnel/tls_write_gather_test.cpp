/*
 * The tunnel's gathered TLS writes over a real TLS session on a socket pair
 * whose sending side holds little: records gathered during a drain go out in
 * one flush; a flush the socket cannot finish keeps the rest, which goes out
 * before any later record (a ping written meanwhile included); nothing is
 * lost, doubled or reordered, and a broken socket is reported as such.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "tunnel/tls_write_gather.h"

namespace {

/* A throw-away key and self-signed certificate for the server side. */
struct server_identity {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    server_identity()
    {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        if (!key || !cert)
            return;
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME *name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("localhost"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
    }
    ~server_identity()
    {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

class TlsWriteGather : public ::testing::Test {
  protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN); /* as the agent: a closed peer is an error result */
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        int small = 16384;
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        for (int fd : fds)
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        ASSERT_TRUE(identity.key && identity.cert);
        client_ctx = SSL_CTX_new(TLS_client_method());
        server_ctx = SSL_CTX_new(TLS_server_method());
        ASSERT_TRUE(client_ctx && server_ctx);
        ASSERT_EQ(SSL_CTX_use_certificate(server_ctx, identity.cert), 1);
        ASSERT_EQ(SSL_CTX_use_PrivateKey(server_ctx, identity.key), 1);
        client = SSL_new(client_ctx);
        server = SSL_new(server_ctx);
        SSL_set_fd(client, fds[0]);
        SSL_set_fd(server, fds[1]);
        SSL_set_connect_state(client);
        SSL_set_accept_state(server);
        /* the event library's modes for its sessions */
        SSL_set_mode(client, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
        bool client_done = false, server_done = false;
        for (int round = 0; round < 1000 && !(client_done && server_done); round++) {
            client_done = client_done || SSL_do_handshake(client) == 1;
            server_done = server_done || SSL_do_handshake(server) == 1;
        }
        ASSERT_TRUE(client_done && server_done);
        ASSERT_TRUE(gather_tls_writes(client));
        gather = tls_gather_of(client);
        ASSERT_NE(gather, nullptr);
    }
    void TearDown() override
    {
        SSL_free(client);
        SSL_free(server);
        SSL_CTX_free(client_ctx);
        SSL_CTX_free(server_ctx);
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }

    /* Plaintext byte number i of the stream. */
    static uint8_t pattern(size_t i) { return static_cast<uint8_t>((i * 7 + i / 251) & 0xff); }

    /* Writes `length` bytes of the stream from `sent` on, all taken. */
    void write_stream(size_t &sent, size_t length)
    {
        std::vector<uint8_t> piece(length);
        for (size_t i = 0; i < length; i++)
            piece[i] = pattern(sent + i);
        ASSERT_EQ(SSL_write(client, piece.data(), static_cast<int>(length)), static_cast<int>(length));
        sent += length;
    }

    /* Reads what the server side can now; false on a wrong byte. */
    bool read_available()
    {
        uint8_t buffer[65536];
        for (;;) {
            int got = SSL_read(server, buffer, sizeof(buffer));
            if (got <= 0)
                return true;
            for (int i = 0; i < got; i++)
                if (buffer[i] != pattern(received + static_cast<size_t>(i)))
                    return false;
            received += static_cast<size_t>(got);
        }
    }

    server_identity identity;
    int fds[2] = {-1, -1};
    SSL_CTX *client_ctx = nullptr, *server_ctx = nullptr;
    SSL *client = nullptr, *server = nullptr;
    tls_gather *gather = nullptr;
    size_t received = 0;
};

TEST_F(TlsWriteGather, WithoutADrainRecordsPassStraightToTheSocket)
{
    size_t sent = 0;
    write_stream(sent, 1000);
    EXPECT_EQ(tls_gather_held(*gather), 0u);
    ASSERT_TRUE(read_available());
    EXPECT_EQ(received, 1000u);
}

TEST_F(TlsWriteGather, ADrainsRecordsWaitUntilTheFlushThenArriveWhole)
{
    size_t sent = 0;
    tls_gather_begin(*gather);
    for (int message = 0; message < 5; message++)
        write_stream(sent, 1000 + static_cast<size_t>(message));
    tls_gather_end(*gather);
    EXPECT_GT(tls_gather_held(*gather), sent);
    ASSERT_TRUE(read_available());
    EXPECT_EQ(received, 0u) << "nothing reaches the socket before the flush";
    EXPECT_EQ(tls_gather_flush(*gather), gather_flush::done);
    EXPECT_EQ(tls_gather_held(*gather), 0u);
    ASSERT_TRUE(read_available());
    EXPECT_EQ(received, sent);
}

/* The socket takes a fraction of a drain; what it leaves goes first on the
 * next flush, and a record written meanwhile (the library's ping) queues
 * behind it rather than overtaking it. */
TEST_F(TlsWriteGather, AFlushTheSocketCannotFinishKeepsOrderAcrossLaterWrites)
{
    size_t sent = 0;
    tls_gather_begin(*gather);
    for (int message = 0; message < 32; message++)
        write_stream(sent, 131075 + static_cast<size_t>(message % 4)); /* odd sizes: records of every length */
    tls_gather_end(*gather);
    ASSERT_EQ(tls_gather_flush(*gather), gather_flush::waiting);
    size_t held_before = tls_gather_held(*gather);
    write_stream(sent, 7); /* appended behind what waits, not written past it */
    EXPECT_GT(tls_gather_held(*gather), held_before);

    int waits = 0;
    gather_flush result = gather_flush::waiting;
    for (int round = 0; round < 100000 && (result != gather_flush::done || received < sent); round++) {
        ASSERT_TRUE(read_available()) << "stream corrupted at byte " << received;
        result = tls_gather_flush(*gather);
        ASSERT_NE(result, gather_flush::failed);
        waits += result == gather_flush::waiting;
        if (round % 3 == 0 && result == gather_flush::waiting) /* a later drain's records, while some wait */
            write_stream(sent, 1 + static_cast<size_t>(round % 17));
    }
    EXPECT_EQ(result, gather_flush::done);
    EXPECT_EQ(received, sent);
    EXPECT_GT(waits, 10) << "the socket should have refused part of the drain many times";
}

TEST_F(TlsWriteGather, ABrokenSocketFailsTheFlushAndEveryLaterWrite)
{
    size_t sent = 0;
    tls_gather_begin(*gather);
    write_stream(sent, 5000);
    tls_gather_end(*gather);
    close(fds[1]);
    fds[1] = -1;
    EXPECT_EQ(tls_gather_flush(*gather), gather_flush::failed);
    uint8_t byte = 1;
    EXPECT_LE(SSL_write(client, &byte, 1), 0);
    ERR_clear_error();
}

} // namespace

/*
 * The cipher order for the CPU: ChaCha20-Poly1305 first without AES
 * instructions, AES-GCM first with them; the same suites either way, every
 * one authenticated encryption with forward secrecy, and every name one that
 * the TLS library knows.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/cipher_order.h"

namespace {

std::vector<std::string> names(const char *list)
{
    std::vector<std::string> out;
    std::stringstream in(list);
    std::string name;
    while (std::getline(in, name, ':'))
        out.push_back(name);
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

struct order_case {
    const char *name;
    bool cpu_has_aes;
    const char *tls13_first;
    const char *tls12_first_cipher; /* what the first TLS 1.2 suite encrypts with */
};

void PrintTo(const order_case &c, std::ostream *os)
{
    *os << c.name;
}

class CipherOrder : public ::testing::TestWithParam<order_case> {};

TEST_P(CipherOrder, TheCheapestCipherForTheCpuComesFirst)
{
    cipher_order order = cipher_order_for(GetParam().cpu_has_aes);
    EXPECT_EQ(names(order.tls13_suites).front(), GetParam().tls13_first);
    EXPECT_NE(names(order.tls12_list).front().find(GetParam().tls12_first_cipher), std::string::npos);
}

/* The names of the suites a context offers, in its order. */
std::vector<std::string> offered_by(SSL_CTX *ctx)
{
    std::vector<std::string> out;
    STACK_OF(SSL_CIPHER) *offered = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(offered); i++)
        out.push_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(offered, i)));
    return out;
}

TEST_P(CipherOrder, LeadsWithKnownAeadSuitesAndOffersTheLibrarysDefaults)
{
    cipher_order order = cipher_order_for(GetParam().cpu_has_aes);
    SSL_CTX *library_default = SSL_CTX_new(TLS_client_method());
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(library_default, nullptr);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(SSL_CTX_set_ciphersuites(ctx, order.tls13_suites), 1);
    ASSERT_EQ(SSL_CTX_set_cipher_list(ctx, order.tls12_list), 1);
    std::vector<std::string> offered = offered_by(ctx);

    /* the named suites lead, in the order given, each one known */
    std::vector<std::string> leading = names(order.tls13_suites);
    for (const std::string &name : names(order.tls12_list)) {
        if (name == "ALL") /* the library's defaults follow */
            break;
        leading.push_back(name);
    }
    ASSERT_GE(offered.size(), leading.size());
    EXPECT_EQ(std::vector<std::string>(offered.begin(), offered.begin() + static_cast<long>(leading.size())), leading)
        << "a name the library does not know, or one out of place";
    STACK_OF(SSL_CIPHER) *stack = SSL_CTX_get_ciphers(ctx);
    for (size_t i = 0; i < leading.size(); i++) {
        const SSL_CIPHER *cipher = sk_SSL_CIPHER_value(stack, static_cast<int>(i));
        SCOPED_TRACE(SSL_CIPHER_get_name(cipher));
        EXPECT_TRUE(SSL_CIPHER_is_aead(cipher));
        int kx = SSL_CIPHER_get_kx_nid(cipher);
        EXPECT_TRUE(kx == NID_kx_ecdhe || kx == NID_kx_dhe || kx == NID_kx_any);
        EXPECT_GE(SSL_CIPHER_get_bits(cipher, nullptr), 128);
    }

    /* nothing added to the library's defaults and nothing taken away */
    EXPECT_EQ(sorted(offered), sorted(offered_by(library_default)));
    SSL_CTX_free(ctx);
    SSL_CTX_free(library_default);
}

const order_case cases[] = {
    {"WithAesInstructions", true, "TLS_AES_256_GCM_SHA384", "AES"},
    {"WithoutAesInstructions", false, "TLS_CHACHA20_POLY1305_SHA256", "CHACHA20"},
};

INSTANTIATE_TEST_SUITE_P(Cpus, CipherOrder, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<order_case> &c) { return std::string(c.param.name); });

TEST(CipherOrderChoice, BothOrdersOfferTheSameSuites)
{
    cipher_order with = cipher_order_for(true), without = cipher_order_for(false);
    EXPECT_EQ(sorted(names(with.tls13_suites)), sorted(names(without.tls13_suites)));
    EXPECT_EQ(sorted(names(with.tls12_list)), sorted(names(without.tls12_list)));
}

} // namespace

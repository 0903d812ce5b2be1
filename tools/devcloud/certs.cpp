// Generates the devcloud's TLS material with the OpenSSL 3 API: a self-signed
// P-256 CA (CA:TRUE, keyCertSign) and a server certificate for localhost,
// 127.0.0.1, ::1 and the configured host, valid from one hour ago for a year.
#include "certs.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace devcloud {
namespace {

using pkey_ptr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using x509_ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// One year after issuance, used as the end of both certificates' validity.
constexpr long validity_seconds = 365L * 24 * 60 * 60;

// Null when key generation fails; generate_certs checks for it.
pkey_ptr new_key() { return pkey_ptr(EVP_EC_gen("P-256"), EVP_PKEY_free); }

bool is_ip_literal(const std::string& host) {
  // An in6_addr is large enough for an address of either family.
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool set_random_serial(X509* cert) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_new(), BN_free);
  // 63 random bits keep the serial positive and within eight bytes; the top bit is not forced, so
  // it may be shorter.
  if (!bn || !BN_rand(bn.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY)) return false;
  return BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool set_name(X509* cert, const char* common_name) {
  X509_NAME* name = X509_get_subject_name(cert);
  // The organization entry's result is not checked; only the common name decides success.
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("corlan-devcloud"), -1, -1,
                             0);
  return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                                    -1, 0) == 1;
}

bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // With the issuer set, extensions such as the authority key identifier can draw on the issuer's
  // certificate.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for key with the common subject fields and validity window set.
x509_ptr new_cert(EVP_PKEY* key, const char* common_name) {
  x509_ptr cert(X509_new(), X509_free);
  // Version value 2 selects X.509 v3, which the extensions added later require.
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !set_random_serial(cert.get()))
    return x509_ptr(nullptr, X509_free);
  // Both times are offsets in seconds from the current time.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity_seconds);
  if (X509_set_pubkey(cert.get(), key) != 1 || !set_name(cert.get(), common_name)) return x509_ptr(nullptr, X509_free);
  return cert;
}

x509_ptr make_ca(EVP_PKEY* key) {
  x509_ptr cert = new_cert(key, "corlan-devcloud CA");
  if (!cert) return cert;
  // Self-issued: issuer equals subject, and below the CA signs with its own key.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  // The subject key identifier is required: the server certificate's keyid:always authority
  // identifier is taken from it and fails without it.
  const bool ok = add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") &&
                  add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
                  add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash") &&
                  X509_sign(cert.get(), key, EVP_sha256()) > 0;
  return ok ? std::move(cert) : x509_ptr(nullptr, X509_free);
}

std::string alt_names(const std::string& host) {
  std::string names = "DNS:localhost,IP:127.0.0.1,IP:::1";
  if (host.empty() || host == "localhost" || host == "127.0.0.1" || host == "::1") return names;
  return names + (is_ip_literal(host) ? ",IP:" : ",DNS:") + host;
}

x509_ptr make_server(EVP_PKEY* key, X509* ca, EVP_PKEY* ca_key, const std::string& host) {
  // The configured host becomes the common name; the names clients match against are the subject
  // alternative names.
  x509_ptr cert = new_cert(key, host.c_str());
  if (!cert) return cert;
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca));
  // Extensions use the CA as issuer context and the certificate is signed with the CA key, so it
  // chains to the CA written beside it.
  const bool ok = add_ext(cert.get(), ca, NID_basic_constraints, "critical,CA:FALSE") &&
                  add_ext(cert.get(), ca, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
                  add_ext(cert.get(), ca, NID_ext_key_usage, "serverAuth") &&
                  add_ext(cert.get(), ca, NID_authority_key_identifier, "keyid:always") &&
                  add_ext(cert.get(), ca, NID_subject_alt_name, alt_names(host)) &&
                  X509_sign(cert.get(), ca_key, EVP_sha256()) > 0;
  return ok ? std::move(cert) : x509_ptr(nullptr, X509_free);
}

// Opens path for writing with the given mode, replacing any existing file.
FILE* create_file(const std::string& path, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return nullptr;
  // open's mode is reduced by the umask and ignored for an existing file, so fchmod sets the exact
  // mode in either case.
  fchmod(fd, mode);
  FILE* f = fdopen(fd, "w");
  // On fdopen failure the descriptor is closed here; on success the stream owns it and fclose
  // closes it.
  if (!f) close(fd);
  return f;
}

bool write_cert(const std::string& path, X509* cert) {
  FILE* f = create_file(path, 0644);
  if (!f) return false;
  const bool ok = PEM_write_X509(f, cert) == 1;
  // fclose is checked too, since buffered PEM output may only reach the file when flushed.
  return (fclose(f) == 0) && ok;
}

bool write_key(const std::string& path, EVP_PKEY* key) {
  FILE* f = create_file(path, 0600);
  if (!f) return false;
  // The private key is written unencrypted, guarded only by the 0600 mode.
  const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return (fclose(f) == 0) && ok;
}

}  // namespace

bool generate_certs(const std::string& dir, const std::string& host, cert_files& out, std::string& error) {
  pkey_ptr ca_key = new_key(), server_key = new_key();
  // Each failure returns false with error set through the comma operator.
  if (!ca_key || !server_key) return error = "cannot generate P-256 keys", false;
  x509_ptr ca = make_ca(ca_key.get());
  if (!ca) return error = "cannot build the CA certificate", false;
  x509_ptr server = make_server(server_key.get(), ca.get(), ca_key.get(), host);
  if (!server) return error = "cannot build the server certificate", false;
  // out is filled before writing, so after a write failure it still names the intended paths, some
  // of which may already have been written.
  out = cert_files{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  // Only the server's key is written; the CA key is freed on return, so the CA cannot sign
  // anything further.
  if (!write_cert(out.ca, ca.get()) || !write_cert(out.cert, server.get()) || !write_key(out.key, server_key.get()))
    return error = "cannot write certificate files in " + dir, false;
  return true;
}

}  // namespace devcloud

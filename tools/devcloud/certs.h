// TLS material for the devcloud service vhost: generates a throw-away CA and a
// server certificate signed by it (OpenSSL 3), written as PEM files.
#pragma once

#include <string>

namespace devcloud {

struct cert_files {
  std::string ca, cert, key;  // paths of ca.pem, server.pem, server.key
};

// Generates ca.pem, server.pem, server.key in dir for the given host name or
// address; returns false and sets error on failure.
bool generate_certs(const std::string& dir, const std::string& host, cert_files& out, std::string& error);

}  // namespace devcloud

// The port a bound socket of corlan-devcloud listens on, IPv4 or IPv6.
#pragma once

namespace devcloud {

// The local port of the bound socket fd; 0 when it cannot be read.
int bound_port(int fd);

}  // namespace devcloud

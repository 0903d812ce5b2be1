/*
 * Reads the port a bound socket got, such as the one the kernel picked for port 0, through
 * getsockname; any family but AF_INET is read as IPv6.
 */
#include "socket_port.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace devcloud {

int bound_port(int fd) {
  sockaddr_storage ss = {};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

}  // namespace devcloud

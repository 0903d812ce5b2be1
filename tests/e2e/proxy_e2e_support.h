// What the tests of the agent behind an outbound proxy (HTTP or SOCKS5) share:
// a port for the proxy, the agent pointed at it, a byte-exact exchange through
// the tunnel, the failure line expected of it, and the time of a log line.
#pragma once

#include "agent_runner.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "tcp_tools.h"

namespace e2e {

// A loopback port that nothing listens on (the system picked it, then it was closed).
inline int unused_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// True when something accepts a connection on the loopback port.
inline bool accepts_connections(int port) {
  int fd = testsupport::connect_local(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The agent's command with CORLAN_PROXY set to proxy_url.
inline agent_command through(agent_command c, const std::string& proxy_url) {
  c.env.push_back("CORLAN_PROXY=" + proxy_url);
  return c;
}

// size bytes of pattern seed sent from the public side of the forward "web",
// echoed by the local service: both ends receive them byte-exact, and the
// local connection is closed after the public one.
inline void expect_echoed_exactly(testsupport::devcloud& dc, testsupport::child_process& agent,
                                  testsupport::tcp_service& echo, int seed, uint64_t size) {
  testsupport::exchange_result r;
  run_pumping(dc, agent, [&] {
    r = testsupport::stream_exchange(dc.public_port("web"), seed, size, size, false, transfer_timeout);
  });
  EXPECT_TRUE(r.ok) << r.error << testsupport::describe(agent);
  EXPECT_EQ(r.received_sha, testsupport::pattern_sha256(seed, size));
  ASSERT_TRUE(pump_until(
      dc, agent, [&] { return echo.records().size() == 1 && echo.records()[0].peer_closed; }, quick));
  EXPECT_EQ(echo.records()[0].received_sha, testsupport::pattern_sha256(seed, size));
}

// The agent's failure line for the cloud of dc reached through the proxy on
// 127.0.0.1:proxy_port, ending with cause.
inline std::string proxy_line(const testsupport::devcloud& dc, int proxy_port, const std::string& cause) {
  return "connection to " + at(dc) + " through proxy 127.0.0.1:" + std::to_string(proxy_port) + " failed: " + cause;
}

// Seconds within the day of the log line holding the n-th (from 0) needle,
// from its "[YYYY/MM/DD HH:MM:SS:ffff]" stamp; -1 when not found.
inline double log_time(const std::string& text, const std::string& needle, size_t n = 0) {
  size_t at = text.find(needle);
  for (; n > 0 && at != std::string::npos; n--) at = text.find(needle, at + needle.size());
  if (at == std::string::npos) return -1;
  const size_t open = text.rfind('[', at);
  int h = 0, m = 0, sec = 0, frac = 0;
  if (open == std::string::npos || sscanf(text.c_str() + open + 12, "%d:%d:%d:%d", &h, &m, &sec, &frac) != 4) return -1;
  return h * 3600.0 + m * 60.0 + sec + frac / 10000.0;
}

}  // namespace e2e

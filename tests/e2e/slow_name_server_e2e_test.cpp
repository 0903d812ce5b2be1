// End-to-end: a forward named by a host name whose name server never
// answers. Its OPENs wait for their lookups; another forward's round trips
// go on meanwhile, and each waiting OPEN ends in its failure line.
#include "agent_runner.h"
#include "tcp_tools.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>

namespace {

using namespace e2e;
using testsupport::describe;
using testsupport::devcloud;
using testsupport::tcp_service;

// A name server on 127.83.21.7:53 that takes every query and never answers:
// a bound UDP socket that nobody reads. -1 where port 53 cannot be bound.
int silent_name_server() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  inet_pton(AF_INET, "127.83.21.7", &a.sin_addr);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// One round trip of `size` bytes through an open connection to an echo
// service; its duration, or a negative one on failure.
std::chrono::microseconds round_trip(int fd, size_t size) {
  std::string out(size, 'r'), in(size, '\0');
  auto start = std::chrono::steady_clock::now();
  if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
    return std::chrono::microseconds(-1);
  for (size_t got = 0; got < size;) {
    ssize_t n = recv(fd, &in[got], size - got, 0);
    if (n <= 0) return std::chrono::microseconds(-1);
    got += static_cast<size_t>(n);
  }
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

TEST(E2eSlowNameServer, OpensWaitingForANameDoNotPauseOtherForwards) {
  const int name_server = silent_name_server();
  if (name_server < 0) GTEST_SKIP() << "cannot bind 127.83.21.7:53 here (needs root)";
  auto probe = testsupport::child_process::start({"unshare", "-m", "--", "true"});
  if (!probe || probe->wait_exit(quick).value_or(-1) != 0) {
    close(name_server);
    GTEST_SKIP() << "cannot create a mount namespace here (unshare -m needs root)";
  }
  testsupport::temp_dir dir;
  ASSERT_TRUE(dir.ok());
  // Two seconds per lookup: 20 OPENs that each held the loop would stop
  // everything else for 40 s or more.
  std::ofstream(dir.file("resolv.conf")) << "nameserver 127.83.21.7\noptions timeout:2 attempts:1\n";

  devcloud dc(with_device());
  ASSERT_TRUE(dc.ready());
  tcp_service echo({tcp_service::kind::echo});
  agent_command command =
      with_forwards(device_mode(dc),
                    {local_forward("rt", echo.port()), "slow:http:never-answered.test:" + std::to_string(echo.port()),
                     "named:http:localhost:" + std::to_string(echo.port())},
                    {"-p", "rt"});
  // The agent alone sees the test's resolv.conf.
  const std::string script = "mount --bind " + dir.file("resolv.conf") + " /etc/resolv.conf && exec \"$@\"";
  auto agent = launch_wrapped({"unshare", "-m", "--", "sh", "-c", script, "sh"}, command);
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent);

  const int rt = testsupport::connect_local(dc.public_port("rt"));
  ASSERT_GE(rt, 0);
  int one = 1;
  setsockopt(rt, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  ASSERT_GT(round_trip(rt, 100).count(), 0) << describe(*agent);

  std::vector<int> slow;
  for (int i = 0; i < 20; i++) slow.push_back(testsupport::connect_local(dc.public_port("slow")));
  // Five more, closed by the public side while their names are looked up:
  // their lookups are dropped without a line.
  std::vector<int> gone;
  for (int i = 0; i < 5; i++) gone.push_back(testsupport::connect_local(dc.public_port("slow")));
  pump_until(
      dc, *agent, [&] { return dc.public_clients().size() >= 26; }, quick);
  for (int fd : gone) close(fd);
  const std::string failure = "failed: name not resolved (";
  std::vector<std::chrono::microseconds> trips;
  bool failed = false;
  // The agent's output is read by the pumping thread alone; the round trips
  // learn from it through a flag when the last lookup has failed.
  std::atomic<bool> all_failed{false};
  run_pumping(
      dc, *agent,
      [&] {
        // Round trips while the lookups wait, until the last of them has failed.
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline && !all_failed) {
          auto t = round_trip(rt, 100);
          if (t.count() < 0) {
            failed = true;
            break;
          }
          trips.push_back(t);
          std::this_thread::sleep_for(10ms);
        }
      },
      [&] {
        if (occurrences(agent->err(), failure) >= 20) all_failed = true;
      });
  EXPECT_FALSE(failed) << describe(*agent);
  pump_until(
      dc, *agent, [] { return false; }, 500ms);  // the closed five's lookups end too
  const std::string line = "connection to never-answered.test:" + std::to_string(echo.port()) +
                           " failed: name not resolved (Temporary failure in name resolution)\n";
  EXPECT_EQ(occurrences(agent->err(), line), 20u) << describe(*agent);
  EXPECT_EQ(occurrences(agent->err(), "open_proxy_client: forward [slow] client "), 20u);
  EXPECT_EQ(occurrences(agent->err(), "lws_client_connect_via_info() failed\n"), 20u);
  // Each lookup took two seconds; the round trips went on throughout.
  ASSERT_GE(trips.size(), 50u);
  std::sort(trips.begin(), trips.end());
  const auto p99 = trips[trips.size() * 99 / 100];
  printf("round trips during the lookups: %zu, p50 %lld us, p99 %lld us, max %lld us\n", trips.size(),
         static_cast<long long>(trips[trips.size() / 2].count()), static_cast<long long>(p99.count()),
         static_cast<long long>(trips.back().count()));
  EXPECT_LT(trips.back(), 1500ms) << "a lookup held the event loop";
  EXPECT_TRUE(agent->running());

  // A name that the system resolves (from its hosts file) connects once it
  // is found; bytes sent before that wait for the connection.
  const int named = testsupport::connect_local(dc.public_port("named"));
  ASSERT_GE(named, 0);
  run_pumping(dc, *agent, [&] { EXPECT_GT(round_trip(named, 5000).count(), 0); });
  close(named);
  for (int fd : slow) close(fd);
  close(rt);
  close(name_server);
  interrupt_and_expect_exit_0(*agent);
}

}  // namespace

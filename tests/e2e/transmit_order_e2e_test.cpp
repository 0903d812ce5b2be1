// End-to-end order of what the agent sends: while the devcloud does not read
// the tunnel, a backlog of bulk DATA waits in the agent. A realtime client's
// bytes queued behind it must still go out first once reading restarts; and
// when the proxy closes a client and gives its id to a new connection at
// once, none of the old client's waiting bytes may reach the new one.
#include "agent_runner.h"
#include "tcp_tools.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

using namespace e2e;
using testsupport::describe;
using testsupport::devcloud;
using testsupport::tcp_service;

// The agent's PERF lines come every 5 s; a few of them are enough.
constexpr std::chrono::milliseconds report_wait = 30s;
// DATA that must be waiting in the agent before the order matters.
constexpr double backlog_mb = 8.0;

// The figures of the PERF lines in text: "RING" MB and realtime Mbps up.
struct perf_line {
  double ring_mb = 0;
  double realtime_up = 0;
};

std::vector<perf_line> perf_lines(const std::string& text) {
  std::vector<perf_line> out;
  for (size_t at = text.find("PERF "); at != std::string::npos; at = text.find("PERF ", at + 1)) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const size_t rt = line.find("(RT ");
    const size_t ring = line.find(" MB RING");
    if (rt == std::string::npos || ring == std::string::npos) continue;
    const size_t ring_from = line.rfind(' ', ring - 1);
    perf_line p;
    p.realtime_up = std::atof(line.c_str() + rt + 4);
    p.ring_mb = std::atof(line.c_str() + ring_from + 1);
    out.push_back(p);
  }
  return out;
}

// Waits for a PERF line, after the first `skip` ones, that passes `test`;
// returns it (ring_mb -1 on timeout).
perf_line wait_for_perf(devcloud& dc, testsupport::child_process& agent, size_t skip,
                        const std::function<bool(const perf_line&)>& test) {
  perf_line found{-1, 0};
  pump_until(
      dc, agent,
      [&] {
        const std::vector<perf_line> lines = perf_lines(agent.err());
        for (size_t i = skip; i < lines.size(); i++)
          if (test(lines[i])) return found = lines[i], true;
        return false;
      },
      report_wait);
  return found;
}

// A public connection whose bytes are read and thrown away on a thread.
class discarding_reader {
 public:
  explicit discarding_reader(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~discarding_reader() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }

 private:
  void run() {
    char buffer[65536];
    while (!stop_ && read(fd_, buffer, sizeof buffer) > 0) {
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool read_exactly(int fd, size_t n, std::string& out) {
  out.resize(n);
  size_t done = 0;
  while (done < n) {
    const ssize_t got = read(fd, &out[done], n - done);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

TEST(E2eTransmitOrder, RealtimeBytesQueuedBehindABulkBacklogGoOutFirst) {
  devcloud dc(with_device());
  tcp_service echo({tcp_service::kind::echo});
  tcp_service bulk_source({tcp_service::kind::source, 1ull << 30, 5});
  auto agent = launch(with_forwards(device_mode(dc),
                                    {local_forward("rt", echo.port()), local_forward("bulk", bulk_source.port())},
                                    {"-p", "rt"}));
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent);
  ASSERT_TRUE(dc.set_tunnel_reading(false));

  const int realtime_fd = testsupport::connect_local(dc.public_port("rt"));
  ASSERT_GE(realtime_fd, 0);
  const int bulk_fd = testsupport::connect_local(dc.public_port("bulk"));
  ASSERT_GE(bulk_fd, 0);
  const perf_line backlog = wait_for_perf(dc, *agent, 0, [](const perf_line& p) { return p.ring_mb >= backlog_mb; });
  ASSERT_GE(backlog.ring_mb, backlog_mb) << "bulk DATA waits in the agent\n" << describe(*agent);

  // The echo's answer is queued behind the backlog: the agent reports it read.
  const std::string ping(64 * 1024, 'r');
  ASSERT_TRUE(write_all(realtime_fd, ping));
  const size_t reports_before = perf_lines(agent->err()).size();
  const perf_line read_back =
      wait_for_perf(dc, *agent, reports_before, [](const perf_line& p) { return p.realtime_up > 0; });
  ASSERT_GE(read_back.ring_mb, 0) << "the echo's bytes reached the agent\n" << describe(*agent);

  ASSERT_TRUE(dc.set_tunnel_reading(true));
  discarding_reader bulk_reader(bulk_fd);
  std::string answer;
  bool answered = false;
  run_pumping(dc, *agent, [&] { answered = read_exactly(realtime_fd, ping.size(), answer); });
  ASSERT_TRUE(answered);
  EXPECT_EQ(answer, ping);

  const std::vector<testsupport::public_client> clients = dc.public_clients();
  const testsupport::public_client* realtime = nullptr;
  for (const auto& c : clients)
    if (c.realtime) realtime = &c;
  ASSERT_NE(realtime, nullptr);
  ASSERT_TRUE(realtime->data_seen);
  // Only what was already in the sockets' buffers may come first, not the
  // backlog that waited in the agent.
  EXPECT_LT(realtime->data_before_first, static_cast<uint64_t>(backlog_mb * 1024 * 1024))
      << "the realtime answer came after " << realtime->data_before_first << " bulk bytes";
  std::printf("realtime answer after %llu bulk bytes; %.1f MB were waiting in the agent\n",
              static_cast<unsigned long long>(realtime->data_before_first), backlog.ring_mb);
  close(realtime_fd);
  interrupt_and_expect_exit_0(*agent);
}

TEST(E2eTransmitOrder, AnIdReusedRightAfterTheProxyClosedItGetsOnlyItsOwnBytes) {
  testsupport::devcloud_options options = with_device();
  options.extra_args = {"--reuse-client-ids"};
  devcloud dc(options);
  tcp_service old_source({tcp_service::kind::source, 1ull << 30, 7});
  constexpr uint64_t new_bytes = 256 * 1024;
  tcp_service new_source({tcp_service::kind::source, new_bytes, 8});
  auto agent = launch(with_forwards(device_mode(dc), {local_forward("old", old_source.port()),
                                                      local_forward("new", new_source.port())}));
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent);
  ASSERT_TRUE(dc.set_tunnel_reading(false));

  const int old_fd = testsupport::connect_local(dc.public_port("old"));
  ASSERT_GE(old_fd, 0);
  const perf_line backlog = wait_for_perf(dc, *agent, 0, [](const perf_line& p) { return p.ring_mb >= backlog_mb; });
  ASSERT_GE(backlog.ring_mb, backlog_mb) << "the old client's DATA waits in the agent\n" << describe(*agent);

  close(old_fd);
  ASSERT_TRUE(dc.proc().wait_for_output("client 1 closed by the public side", quick));
  testsupport::exchange_result fresh;
  std::thread fresh_client(
      [&] { fresh = testsupport::stream_exchange(dc.public_port("new"), 0, 0, new_bytes, true, transfer_timeout); });
  const bool reopened = pump_until(
      dc, *agent, [&] { return occurrences(dc.proc().out() + dc.proc().err(), ": client 1 opened on forward") >= 2; },
      quick);
  EXPECT_TRUE(reopened) << "the devcloud gave id 1 to the new connection";
  EXPECT_TRUE(dc.set_tunnel_reading(true));
  run_pumping(dc, *agent, [&] { fresh_client.join(); });

  ASSERT_TRUE(fresh.ok) << fresh.error;
  EXPECT_EQ(fresh.received, new_bytes);
  EXPECT_EQ(fresh.received_sha, testsupport::pattern_sha256(8, new_bytes)) << "none of the old client's bytes";
  interrupt_and_expect_exit_0(*agent);
}

}  // namespace

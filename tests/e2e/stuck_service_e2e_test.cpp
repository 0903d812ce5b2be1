// End-to-end: a local service that stops reading costs its own connection,
// not the tunnel. Others pause at most the agent's no-progress time (25 s),
// the stuck client is closed toward the proxy with its line, the tunnel
// stays, and the agent's memory stays within its byte bounds, also with
// 1 MiB messages. A public side that sends and closes at once has every
// byte delivered to a slow local service.
#include "agent_runner.h"
#include "tcp_tools.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

using namespace e2e;
using testsupport::describe;
using testsupport::devcloud;
using testsupport::exchange_result;
using testsupport::tcp_service;

// The agent's no-progress time and how much later its one-second check may see it.
constexpr auto no_progress = 25s;
constexpr auto check_slack = 3s;

#ifdef CORLAN_SANITIZED_BUILD
constexpr bool memory_is_measurable = false;  // the sanitizer's allocator keeps freed memory
// Each 1 MiB message crosses the devcloud's control interface as 2 MiB of
// hex, which the sanitizer build parses slowly: enough to pass the 16 MiB block.
constexpr int offered_messages = 24;
#else
constexpr bool memory_is_measurable = true;
constexpr int offered_messages = 100;
#endif
// 16 MiB waiting for local sockets (the tunnel's receive block), one message
// on its way in (at most 16 MiB, here 1 MiB), the ring towards the proxy
// and the library's buffers.
constexpr long memory_bound_kb = 40 * 1024;

// Round trips of small messages on a realtime forward; the longest gap
// between two answers.
class round_trips {
 public:
  explicit round_trips(int port) : fd_(testsupport::connect_local(port)) {
    thread_ = std::thread([this] { run(); });
  }
  ~round_trips() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  size_t count() const { return count_; }
  std::chrono::milliseconds longest_gap() const { return std::chrono::milliseconds(longest_ms_.load()); }
  bool failed() const { return failed_; }

 private:
  void run() {
    char buf[64] = {};
    auto last = std::chrono::steady_clock::now();
    while (!stop_ && fd_ >= 0) {
      if (send(fd_, buf, sizeof buf, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof buf)) break;
      size_t got = 0;
      while (got < sizeof buf && !stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = recv(fd_, buf + got, sizeof buf - got, 0);
        if (n <= 0) {
          failed_ = true;
          return;
        }
        got += static_cast<size_t>(n);
      }
      const auto now = std::chrono::steady_clock::now();
      longest_ms_ =
          std::max<long>(longest_ms_, std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count());
      last = now;
      count_++;
      std::this_thread::sleep_for(20ms);
    }
  }
  int fd_;
  std::atomic<bool> stop_{false}, failed_{false};
  std::atomic<size_t> count_{0};
  std::atomic<long> longest_ms_{0};
  std::thread thread_;
};

// Offers pattern bytes on a public connection until stop or until the connection ends.
void offer_until(int port, const std::atomic<bool>& stop) {
  const int fd = testsupport::connect_local(port);
  std::vector<uint8_t> chunk(1 << 20);
  testsupport::pattern(5).fill(chunk.data(), chunk.size());
  while (!stop && fd >= 0) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (p.revents & (POLLERR | POLLHUP)) break;
    if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) break;
  }
  if (fd >= 0) close(fd);
}

agent_command stuck_and_realtime(const devcloud& dc, int stuck_port, int echo_port) {
  return with_forwards(device_mode(dc), {local_forward("stuck", stuck_port), local_forward("rt", echo_port)},
                       {"-p", "rt"});
}

const char* const stall_line = "proxy_client_stall_check: client_id=";

// Drains both processes' output and samples the agent's resident memory until done holds.
bool pump_sampling(devcloud& dc, testsupport::child_process& agent, long& peak_kb, const std::function<bool()>& done,
                   std::chrono::milliseconds timeout) {
  return pump_until(
      dc, agent,
      [&] {
        peak_kb = std::max(peak_kb, testsupport::resident_kb(agent.pid()));
        return done();
      },
      timeout);
}

TEST(E2eStuckService, OthersPauseAtMostTheNoProgressTimeAndTheTunnelStays) {
  devcloud dc(with_device());
  tcp_service stuck({tcp_service::kind::silent});
  tcp_service echo({tcp_service::kind::echo});
  auto agent = launch(stuck_and_realtime(dc, stuck.port(), echo.port()));
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent);
  const long idle_kb = testsupport::resident_kb(agent->pid());
  long peak_kb = idle_kb;

  round_trips rt(dc.public_port("rt"));
  ASSERT_TRUE(pump_until(
      dc, *agent, [&] { return rt.count() >= 10; }, quick))
      << describe(*agent);
  std::atomic<bool> stop{false};
  std::thread offer([&] { offer_until(dc.public_port("stuck"), stop); });
  const auto started = std::chrono::steady_clock::now();
  const bool blocked = pump_sampling(
      dc, *agent, peak_kb, [&] { return agent->err().find("websocket rx blocked\n") != std::string::npos; }, quick);
  const bool closed = pump_sampling(
      dc, *agent, peak_kb, [&] { return agent->err().find(stall_line) != std::string::npos; },
      no_progress + check_slack + quick);
  const auto stall_closed = std::chrono::steady_clock::now();
  const size_t trips_at_close = rt.count();
  const bool moving = pump_until(
      dc, *agent, [&] { return rt.count() >= trips_at_close + 20; }, quick);
  stop = true;
  offer.join();

  ASSERT_TRUE(blocked) << describe(*agent);
  ASSERT_TRUE(closed) << describe(*agent);
  EXPECT_TRUE(moving) << "the realtime connection moves again";
  EXPECT_FALSE(rt.failed());
  EXPECT_LE(rt.longest_gap(), no_progress + check_slack) << "longest pause of the realtime round trips";
  EXPECT_GE(rt.longest_gap(), 1s) << "the round trips did stop while the tunnel's reception was blocked";
  const std::string err = agent->err();
  EXPECT_EQ(occurrences(err, stall_line), 1u) << err;
  // The realtime connection came first (client 1), the stuck one second.
  EXPECT_NE(err.find(std::string(stall_line) + "2 forward=stuck: the local socket took no data for 25 s, closing it"),
            std::string::npos)
      << err;
  EXPECT_EQ(occurrences(err, "websocket_callback: closed"), 0u) << "the tunnel is never reset";
  EXPECT_EQ(dc.tunnels().back().sessions, 1);
  ASSERT_TRUE(pump_until(
      dc, *agent,
      [&] {
        for (const auto& m : dc.agent_messages('C'))
          if (m.client_id == 2) return true;
        return false;
      },
      quick))
      << "the stuck client is closed toward the proxy";
  if (memory_is_measurable) {
    EXPECT_LT(peak_kb - idle_kb, memory_bound_kb) << "idle " << idle_kb << " kB, peak " << peak_kb << " kB";
  }
  std::printf(
      "realtime round trips: longest pause %lld ms (stall closed %lld ms after the offer began); agent "
      "resident memory: idle %ld kB, peak %ld kB\n",
      static_cast<long long>(rt.longest_gap().count()),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(stall_closed - started).count()),
      idle_kb, peak_kb);
  interrupt_and_expect_exit_0(*agent);
}

// DATA of 1 MiB each for a local service that never reads: the tunnel's
// reception blocks at 16 MiB waiting, however many messages are offered.
TEST(E2eStuckService, MemoryStaysWithinTheByteBoundsWithOneMebibyteMessages) {
  devcloud dc(with_device());
  tcp_service stuck({tcp_service::kind::silent});
  tcp_service echo({tcp_service::kind::echo});
  auto agent = launch(stuck_and_realtime(dc, stuck.port(), echo.port()));
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent);
  const long idle_kb = testsupport::resident_kb(agent->pid());
  long peak_kb = idle_kb;

  const std::string id = le16(40000);
  ASSERT_TRUE(dc.send_raw("O" + id + std::string(1, '\0')));  // forward 0: the stuck service
  ASSERT_TRUE(pump_until(
      dc, *agent, [&] { return stuck.accepted() == 1; }, quick))
      << describe(*agent);
  const std::string data = "D" + id + std::string(1 << 20, 'm');
  std::atomic<int> sent{0};
  std::atomic<bool> stop{false}, sender_done{false};
  std::thread sender([&] {
    for (int i = 0; i < offered_messages && !stop; i++)
      if (dc.send_raw(data)) sent++;
    sender_done = true;
  });
  const bool closed = pump_sampling(
      dc, *agent, peak_kb, [&] { return agent->err().find(stall_line) != std::string::npos; },
      no_progress + check_slack + quick + 30s);
  stop = true;
  pump_until(
      dc, *agent, [&] { return sender_done.load(); }, transfer_timeout);  // the devcloud logs every send
  sender.join();
  ASSERT_TRUE(closed) << describe(*agent);
  EXPECT_GE(sent.load(), 17) << "more than the 16 MiB block was offered";
  EXPECT_NE(agent->err().find("websocket rx blocked\n"), std::string::npos) << describe(*agent);
  // The rest of the offered messages, for a client that is gone, pass through and are dropped.
  exchange_result r;
  run_pumping(
      dc, *agent,
      [&] { r = testsupport::stream_exchange(dc.public_port("rt"), 3, 1 << 20, 1 << 20, false, transfer_timeout); },
      [&] { peak_kb = std::max(peak_kb, testsupport::resident_kb(agent->pid())); });
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(occurrences(agent->err(), "websocket_callback: closed"), 0u);
  if (memory_is_measurable) {
    EXPECT_LT(peak_kb - idle_kb, memory_bound_kb) << "idle " << idle_kb << " kB, peak " << peak_kb << " kB";
  }
  std::printf(
      "agent resident memory with %d DATA messages of 1 MiB for a service that never reads: idle %ld kB, "
      "peak %ld kB\n",
      offered_messages, idle_kb, peak_kb);
  interrupt_and_expect_exit_0(*agent);
}

// A local service that reads about 4 MiB/s, one connection: hashes what it
// reads until the agent closes the connection.
class slow_sink {
 public:
  slow_sink() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 4) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~slow_sink() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listen_fd_);
  }
  int port() const { return port_; }
  bool finished() const { return finished_; }
  uint64_t received() const { return received_; }
  std::string sha() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sha_text_;
  }

 private:
  void run() {
    pollfd p{listen_fd_, POLLIN, 0};
    while (!stop_ && poll(&p, 1, 100) <= 0) {
    }
    if (stop_) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    testsupport::sha256 hash;
    std::vector<char> buf(64 * 1024);
    while (!stop_) {
      const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      hash.update(buf.data(), static_cast<size_t>(n));
      received_ += static_cast<uint64_t>(n);
      std::this_thread::sleep_for(16ms);  // 64 KiB per 16 ms: about 4 MiB/s
    }
    close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    sha_text_ = hash.hex();
    finished_ = true;
  }
  int listen_fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false}, finished_{false};
  std::atomic<uint64_t> received_{0};
  std::mutex mutex_;
  std::string sha_text_;
  std::thread thread_;
};

TEST(E2eCloseDrain, SixteenMebibytesSentThenClosedArriveWholeAtASlowService) {
  devcloud dc(with_device());
  slow_sink sink;
  ASSERT_GT(sink.port(), 0);
  auto agent = launch(with_forwards(device_mode(dc), {local_forward("web", sink.port())}));
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent);
  constexpr uint64_t size = 16ull << 20;
  exchange_result r;
  run_pumping(dc, *agent,
              [&] { r = testsupport::stream_exchange(dc.public_port("web"), 21, size, 0, false, transfer_timeout); });
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(pump_until(
      dc, *agent, [&] { return sink.finished(); }, 60s))
      << describe(*agent);
  EXPECT_EQ(sink.received(), size);
  EXPECT_EQ(sink.sha(), testsupport::pattern_sha256(21, size));
  EXPECT_EQ(occurrences(agent->err(), "not delivered"), 0u) << describe(*agent);
  EXPECT_TRUE(dc.agent_messages('C').empty()) << "the proxy closed the client: no CLOSE goes back";
  std::printf("slow local service received %llu of %llu bytes after the public side closed\n",
              static_cast<unsigned long long>(sink.received()), static_cast<unsigned long long>(size));
  interrupt_and_expect_exit_0(*agent);
}

}  // namespace

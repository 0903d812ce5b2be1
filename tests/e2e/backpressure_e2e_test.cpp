// End-to-end backpressure: a local service or a public client that stops
// reading while a large stream is offered. Nothing may be lost, and the
// agent's resident memory must stay bounded however much is offered.
#include "agent_runner.h"
#include "tcp_tools.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

namespace {

using namespace e2e;
using testsupport::describe;
using testsupport::devcloud;
using testsupport::exchange_result;
using testsupport::tcp_service;

#ifdef CORLAN_SANITIZED_BUILD
// The sanitizer build is several times slower, and its allocator keeps freed
// memory in quarantine, so resident memory says nothing about the agent there.
constexpr uint64_t offered = 256ull << 20;
constexpr bool memory_is_measurable = false;
#else
constexpr uint64_t offered = 1ull << 30;
constexpr bool memory_is_measurable = true;
#endif
constexpr std::chrono::milliseconds stall = 3s;
constexpr std::chrono::milliseconds transfer_timeout = 300s;
// The agent's resident memory may grow by this much over its idle size: the
// rings' limits (7800 messages or 16 MiB towards the proxy, 7800 messages or
// 16 MiB towards the local services) plus the library's own buffers.
constexpr long growth_bound_kb = 48 * 1024;

agent_command forwarding_to(const devcloud& dc, int port) {
  agent_command c = device_mode(dc);
  for (size_t i = 0; i < c.args.size(); i++)
    if (c.args[i] == "-f") c.args[i + 1] = "web:http:127.0.0.1:" + std::to_string(port);
  return c;
}

// Runs the transfer on a thread; meanwhile drains both processes' output and
// samples the agent's resident memory.
long run_sampling(
    devcloud& dc, testsupport::child_process& agent, const std::function<void()>& transfer,
    const std::function<void()>& on_tick = [] {}) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    transfer();
    done = true;
  });
  long peak = 0;
  dc.proc().wait_until(
      [&] {
        agent.wait_until([] { return true; }, std::chrono::milliseconds(0));
        peak = std::max(peak, testsupport::resident_kb(agent.pid()));
        on_tick();
        return done.load();
      },
      transfer_timeout + 30s);
  worker.join();
  return peak;
}

// Which side stops reading: the local service (the agent stops reading the
// tunnel) or the public client (the proxy pauses the agent's reads).
enum class slow_side { local_service, public_client };

struct backpressure_case {
  const char* name;
  slow_side slow;
};

void PrintTo(const backpressure_case& c, std::ostream* os) { *os << c.name; }

class E2eBackpressure : public ::testing::TestWithParam<backpressure_case> {};

TEST_P(E2eBackpressure, LosesNothingAndAgentMemoryStaysBounded) {
  const bool local_is_slow = GetParam().slow == slow_side::local_service;
  devcloud dc(with_device());
  // The sink reads nothing until the agent has stopped reading the tunnel.
  std::atomic<bool> rx_blocked{false};
  tcp_service::options service_options{tcp_service::kind::source, offered, 12};
  if (local_is_slow) {
    service_options = {tcp_service::kind::sink, 0, 0, 60s};
    service_options.start_when = [&] { return rx_blocked.load(); };
  }
  tcp_service service(service_options);
  auto agent = launch(forwarding_to(dc, service.port()));
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent);
  const long idle_kb = testsupport::resident_kb(agent->pid());

  exchange_result r;
  const long peak_kb = run_sampling(
      dc, *agent,
      [&] {
        if (local_is_slow) {
          r = testsupport::stream_exchange(dc.public_port("web"), 11, offered, 0, false, transfer_timeout, {},
                                           [&] { return service.total_received() >= offered; });
        } else {
          r = testsupport::stream_exchange(dc.public_port("web"), 0, 0, offered, true, transfer_timeout, stall);
        }
      },
      [&] {
        if (!rx_blocked && agent->err().find("websocket rx blocked\n") != std::string::npos) rx_blocked = true;
      });
  ASSERT_TRUE(r.ok) << r.error;
  if (local_is_slow) {
    ASSERT_TRUE(
        dc.proc().wait_until([&] { return !service.records().empty() && service.records()[0].peer_closed; }, quick));
    EXPECT_EQ(service.records()[0].received, offered);
    EXPECT_EQ(service.records()[0].received_sha, testsupport::pattern_sha256(11, offered));
    EXPECT_TRUE(rx_blocked) << "the tunnel's reception paused";
    EXPECT_EQ(occurrences(agent->err(), "websocket rx unblocked\n"), 0u) << "local writes unblock without a line";
  } else {
    EXPECT_EQ(r.received_sha, testsupport::pattern_sha256(12, offered));
    EXPECT_TRUE(agent->err().find("PAUSE rx for client_id=1 (proxy backpressure)\n") != std::string::npos);
    EXPECT_TRUE(agent->err().find("RESUME rx for client_id=1 (proxy backpressure lifted)\n") != std::string::npos);
  }
  if (memory_is_measurable) {
    EXPECT_LT(peak_kb - idle_kb, growth_bound_kb) << "idle " << idle_kb << " kB, peak " << peak_kb << " kB";
  }
  std::printf("agent resident memory: idle %ld kB, peak %ld kB while %llu MiB were offered\n", idle_kb, peak_kb,
              static_cast<unsigned long long>(offered >> 20));
  interrupt_and_expect_exit_0(*agent);
}

INSTANTIATE_TEST_SUITE_P(Sides, E2eBackpressure,
                         ::testing::Values(backpressure_case{"SlowLocalService", slow_side::local_service},
                                           backpressure_case{"SlowPublicClient", slow_side::public_client}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace

// End-to-end faults while the tunnel is up: a tunnel lost under a hundred
// transfers, local services that reset, half-close, never read or never
// write, and a flood of malformed messages, text messages and large probes
// while a transfer runs alongside. The agent must stay up, close what the
// fault ended, lose no byte of what stayed open, and come back.
#include "agent_runner.h"
#include "tcp_tools.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace e2e;
using testsupport::agent_message;
using testsupport::describe;
using testsupport::devcloud;
using testsupport::exchange_result;
using testsupport::pattern_sha256;
using testsupport::stream_exchange;
using testsupport::tcp_service;

// The PERF lines the agent has written so far.
std::vector<std::string> perf_lines(testsupport::child_process& agent) {
  std::vector<std::string> lines;
  const std::string err = agent.err();
  for (size_t at = err.find("U: PERF "); at != std::string::npos; at = err.find("U: PERF ", at + 1))
    lines.push_back(err.substr(at, err.find('\n', at) - at));
  return lines;
}

// Waits for the next PERF line (after the ones already written) and returns it; "" on timeout.
std::string next_perf_line(devcloud& dc, testsupport::child_process& agent) {
  const size_t seen = perf_lines(agent).size();
  if (!pump_until(
          dc, agent, [&] { return perf_lines(agent).size() > seen; }, 12s))
    return "";
  return perf_lines(agent)[seen];
}

// The service has had `expected` connections and every one is over.
bool all_ended(tcp_service& service, size_t expected) {
  const std::vector<testsupport::connection_record> records = service.records();
  if (records.size() < expected) return false;
  for (const auto& r : records)
    if (!r.ended) return false;
  return true;
}

TEST(E2eFaultsTunnel, DropUnderHundredTransfersClosesEveryClientAndTheNextTransfersAreExact) {
  devcloud dc(with_device());
  tcp_service echo({tcp_service::kind::echo});
  auto agent = launch(with_both_classes(device_mode(dc), echo.port()));
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent);
  const int ports[] = {dc.public_port("rt"), dc.public_port("bulk")};

  // Far more than can pass before the drop, in both classes.
  constexpr int streams = 100;
  const uint64_t size = 1ull << 30;
  std::vector<exchange_result> cut(streams);
  std::atomic<int> ended{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < streams; i++)
    clients.emplace_back([&, i] {
      cut[i] = stream_exchange(ports[i % 2], 2000 + i, size, size, false, transfer_timeout);
      ended++;
    });
  // Every local connection is open and traffic flows. (While the tunnel is
  // saturated the devcloud serves its public sockets unevenly, so not every
  // stream has moved bytes yet.)
  const bool all_flowing = pump_until(
      dc, *agent,
      [&] {
        const std::vector<testsupport::connection_record> records = echo.records();
        uint64_t echoed = 0;
        for (const auto& r : records) echoed += r.sent;
        return records.size() >= streams && echoed >= (64u << 20);
      },
      transfer_timeout);
  const std::string busy_perf = all_flowing ? next_perf_line(dc, *agent) : "";
  dc.drop_tunnel();
  const bool publics_ended = pump_until(
      dc, *agent, [&] { return ended == streams; }, 30s);
  for (auto& t : clients) t.join();
  ASSERT_TRUE(all_flowing) << "every stream was open and traffic flowed before the drop\n" << describe(*agent);
  ASSERT_TRUE(publics_ended) << "the drop ended every public connection";
  EXPECT_NE(busy_perf.find("| cli 100 (RT 50 BLK 50) |"), std::string::npos) << busy_perf;

  // Cut short, but what came back before the cut is exactly the start of what was sent.
  for (int i = 0; i < streams; i++) {
    EXPECT_FALSE(cut[i].ok) << i;
    EXPECT_LT(cut[i].received, size) << i;
    EXPECT_EQ(cut[i].received_sha, pattern_sha256(2000 + i, cut[i].received)) << i << ": " << cut[i].received;
  }
  EXPECT_TRUE(pump_until(
      dc, *agent, [&] { return all_ended(echo, streams); }, quick))
      << "every local connection closed";
  EXPECT_TRUE(dc.agent_messages('C').empty()) << "no CLOSE once the tunnel is gone";

  ASSERT_TRUE(dc.wait_for_tunnel(quick + retry_window, 2)) << describe(*agent);
  const int fresh_ports[] = {dc.public_port("rt"), dc.public_port("bulk")};
  constexpr int fresh = 20;
  const uint64_t fresh_size = 1 << 20;
  std::vector<exchange_result> results(fresh);
  run_pumping(dc, *agent, [&] {
    std::vector<std::thread> again;
    for (int i = 0; i < fresh; i++)
      again.emplace_back([&, i] {
        results[i] = stream_exchange(fresh_ports[i % 2], 3000 + i, fresh_size, fresh_size, false, transfer_timeout);
      });
    for (auto& t : again) t.join();
  });
  for (int i = 0; i < fresh; i++) {
    EXPECT_TRUE(results[i].ok) << i << ": " << results[i].error;
    EXPECT_EQ(results[i].received_sha, pattern_sha256(3000 + i, fresh_size)) << i;
  }
  ASSERT_TRUE(pump_until(
      dc, *agent, [&] { return all_ended(echo, streams + fresh); }, quick));
  const std::string idle_perf = next_perf_line(dc, *agent);
  EXPECT_NE(idle_perf.find("| cli 0 (RT 0 BLK 0) |"), std::string::npos)
      << "the live-client counters are back at 0: " << idle_perf;
  interrupt_and_expect_exit_0(*agent);  // and no leak or memory error on the way out
}

// SIGINT while twenty streams run in both classes: the agent stops at once
// with status 0, tearing down live clients (and, under ASan, without a leak).
TEST(E2eFaultsTunnel, InterruptUnderLoadStopsCleanly) {
  devcloud dc(with_device());
  tcp_service echo({tcp_service::kind::echo});
  auto agent = launch(with_both_classes(device_mode(dc), echo.port()));
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent);
  const int ports[] = {dc.public_port("rt"), dc.public_port("bulk")};
  constexpr int streams = 20;
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < streams; i++)
    clients.emplace_back([&, i] {
      testsupport::echo_until(
          ports[i % 2], 500 + i, [&] { return stop.load(); }, quick);
    });
  const bool busy = pump_until(
      dc, *agent, [&] { return echo.accepted() == streams && echo.total_received() > (8u << 20); }, quick);
  interrupt_and_expect_exit_0(*agent);
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_TRUE(busy) << describe(*agent);
  EXPECT_TRUE(pump_until(
      dc, *agent, [&] { return all_ended(echo, streams); }, quick))
      << "every local connection ended";
}

// Tunnels lost while a probe streams in or its reply goes out: the next
// tunnel starts clean, its probes are answered and its traffic is exact.
TEST(E2eFaultsTunnel, DropInTheMiddleOfProbesLeavesTheNextTunnelClean) {
  devcloud dc(with_device());
  tcp_service echo({tcp_service::kind::echo});
  auto agent = launch(with_forwards(device_mode(dc), {local_forward("web", echo.port())}));
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent);
  const std::pair<const char*, uint64_t> probes[] = {{"bw", 100ull << 20}, {"upload", 10 << 20}, {"bw", 8 << 20}};
  int sessions = 1;
  for (const auto& p : probes) {
    SCOPED_TRACE(std::string(p.first) + " " + std::to_string(p.second));
    for (int i = 0; i < 3; i++) ASSERT_GE(dc.start_probe(p.first, p.second), 0);
    dc.drop_tunnel();
    ASSERT_TRUE(dc.wait_for_tunnel(quick + retry_window, ++sessions)) << describe(*agent);
    const int probe = dc.start_probe("bw", 300000, 3);
    testsupport::probe_result answer;
    run_pumping(dc, *agent, [&] { answer = dc.wait_for_probe(probe, quick); });
    EXPECT_TRUE(answer.answered && answer.id_matches && answer.reply_type == 'X') << describe(*agent);
    exchange_result r;
    run_pumping(dc, *agent, [&] { r = stream_exchange(dc.public_port("web"), 8, 1 << 20, 1 << 20, false, quick); });
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.received_sha, pattern_sha256(8, 1 << 20));
  }
  interrupt_and_expect_exit_0(*agent);  // and no leak or memory error on the way out
}

// Local services that misbehave, one connection at a time, each followed by
// an echo connection that must stay exact. The public connection of a
// service that ends its side is closed and the proxy gets one CLOSE for it;
// one that stays open gets none and loses nothing.
TEST(E2eFaultsTunnel, MisbehavingLocalServicesCloseCleanlyOrLoseNothing) {
  struct service_case {
    const char* name;
    tcp_service::options service;
    uint64_t upload;      // bytes the public client sends
    bool service_closes;  // the agent must close the public connection and send CLOSE
  };
  const service_case cases[] = {
      {"reset at once", {tcp_service::kind::reset, 0}, 0, true},
      {"reset in the middle of an upload", {tcp_service::kind::reset, 64 << 10}, 4 << 20, true},
      {"half-close before any byte", {tcp_service::kind::source, 0}, 0, true},
      {"never reads", {tcp_service::kind::silent}, 256 << 10, false},
      {"never writes", {tcp_service::kind::sink}, 4 << 20, false},
  };
  devcloud dc(with_device());
  tcp_service echo({tcp_service::kind::echo});
  std::vector<std::unique_ptr<tcp_service>> services;
  std::vector<std::string> forwards = {local_forward("echo", echo.port())};
  for (size_t i = 0; i < std::size(cases); i++) {
    services.push_back(std::make_unique<tcp_service>(cases[i].service));
    forwards.push_back(local_forward("s" + std::to_string(i), services.back()->port()));
  }
  auto agent = launch(with_forwards(device_mode(dc), forwards));
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent);
  const int idle_fds = testsupport::open_fds(agent->pid());

  int next_id = 1;  // the devcloud numbers public connections in the order it accepts them
  for (size_t i = 0; i < std::size(cases); i++) {
    const service_case& c = cases[i];
    SCOPED_TRACE(c.name);
    tcp_service& service = *services[i];
    const int id = next_id++;
    const int echo_id = next_id++;
    const size_t closes_before = dc.agent_messages('C').size();
    exchange_result faulty, exact;
    std::atomic<bool> exact_done{false};
    const uint64_t echo_size = 8 << 20;
    run_pumping(dc, *agent, [&] {
      std::thread public_client([&] {
        // A service that stays open keeps its public connection until the echo alongside is over and,
        // for the sink, until everything has arrived (the proxy's CLOSE would discard the rest).
        faulty = stream_exchange(dc.public_port("s" + std::to_string(i)), 40 + static_cast<uint32_t>(i), c.upload, 0,
                                 c.service_closes, quick + 5s, {}, [&] {
                                   return exact_done && (c.service.mode != tcp_service::kind::sink ||
                                                         service.total_received() >= c.upload);
                                 });
      });
      const auto until = std::chrono::steady_clock::now() + quick;
      while (service.accepted() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      exact = stream_exchange(dc.public_port("echo"), 60 + static_cast<uint32_t>(i), echo_size, echo_size, false,
                              transfer_timeout);
      exact_done = true;
      public_client.join();
    });
    ASSERT_EQ(service.accepted(), 1u);
    EXPECT_TRUE(exact.ok) << exact.error;
    EXPECT_EQ(exact.received_sha, pattern_sha256(60 + static_cast<uint32_t>(i), echo_size));
    EXPECT_EQ(faulty.received, 0u);
    std::vector<agent_message> closes = dc.agent_messages('C');
    if (c.service_closes) {
      // Closed by the devcloud on the agent's CLOSE: an end of stream, or a broken pipe while uploading.
      EXPECT_TRUE(faulty.ok || faulty.error.rfind("send: ", 0) == 0 || faulty.error.find("(eof)") != std::string::npos)
          << faulty.error;
      ASSERT_EQ(closes.size(), closes_before + 1) << describe(*agent);
      EXPECT_EQ(closes.back().hex, "43" + hex_of(le16(id)));
    } else {
      // Closed by the public client, so by the proxy: no CLOSE comes back.
      EXPECT_TRUE(faulty.ok) << faulty.error;
      EXPECT_EQ(closes.size(), closes_before);
      if (c.service.mode == tcp_service::kind::sink) {
        EXPECT_TRUE(pump_until(
            dc, *agent, [&] { return all_ended(service, 1); }, quick));
        EXPECT_EQ(service.records()[0].received, c.upload);
        EXPECT_EQ(service.records()[0].received_sha, pattern_sha256(40 + static_cast<uint32_t>(i), c.upload));
      }
    }
    for (const agent_message& m : closes) EXPECT_NE(m.client_id, echo_id) << "the echo alongside was never closed";
    // Every local socket of the case is released, even one whose peer never
    // reads (its FIN then waits in the kernel behind the unread bytes).
    EXPECT_TRUE(pump_until(
        dc, *agent, [&] { return testsupport::open_fds(agent->pid()) == idle_fds; }, quick))
        << testsupport::open_fds(agent->pid()) << " descriptors open, " << idle_fds << " when idle";
    ASSERT_TRUE(agent->running()) << describe(*agent);
  }
  interrupt_and_expect_exit_0(*agent);  // and no leak or memory error on the way out
}

// Every handled type with every wrong length, every other type byte, text
// messages that look like binary ones, then twenty 10 MiB upload probes and a
// 100 MiB bandwidth probe, all while one echo stream runs: the stream stays
// exact, nothing opens, every probe gets its one answer.
TEST(E2eFaultsTunnel, MalformedMessagesAndLargeProbesLeaveARunningStreamExact) {
  devcloud dc(with_device());
  tcp_service echo({tcp_service::kind::echo});
  tcp_service sink({tcp_service::kind::sink});
  auto agent =
      launch(with_forwards(device_mode(dc), {local_forward("echo", echo.port()), local_forward("sink", sink.port())}));
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent);

  exchange_result stream;
  std::atomic<bool> messages_done{false}, stream_done{false};
  std::thread streamer([&] {
    stream = testsupport::echo_until(
        dc.public_port("echo"), 77, [&] { return messages_done.load(); }, transfer_timeout);
    stream_done = true;
  });
  const bool opened = pump_until(
      dc, *agent, [&] { return echo.accepted() == 1; }, quick);
  const std::string id = le16(1);  // the running stream's client

  // Binary messages, each ignored.
  std::vector<std::string> ignored;
  const std::string pad(40, '\x01');
  auto message = [&](char type, size_t length) { return (std::string(1, type) + id + "\x01" + pad).substr(0, length); };
  for (size_t length : {1, 2, 3, 5, 6, 40}) ignored.push_back(message('O', length));  // index 1: the sink
  for (char type : {'C', 'P', 'R'})
    for (size_t length : {1, 2, 4, 5, 40}) ignored.push_back(message(type, length));
  for (size_t length : {1, 2, 3}) ignored.push_back(message('D', length));
  for (size_t length = 1; length < 29; length++) ignored.push_back(("U" + std::string(40, '\0')).substr(0, length));
  for (size_t length = 1; length < 25; length++) ignored.push_back(("W" + std::string(40, '\2')).substr(0, length));
  for (int type = 0; type < 256; type++) {
    if (std::string("OCDPRUW").find(static_cast<char>(type)) != std::string::npos) continue;
    for (size_t length : {1, 3, 4, 40}) ignored.push_back(message(static_cast<char>(type), length));
  }
  ignored.push_back("");
  // Text messages are never taken for binary ones.
  const std::vector<std::string> texts = {"",
                                          "{\"hello\":1}",
                                          "O" + le16(9) + "\x01",
                                          "C" + id,
                                          "P" + id,
                                          "D" + id + "not for the stream",
                                          std::string(300000, 'D')};
  size_t sent = 0;
  bool split_w = false;

  struct probe_case {
    const char* kind;
    uint64_t size;
    int count;
    char reply_type;
    size_t reply_length;
  };
  const probe_case probes[] = {{"upload", 10 << 20, 20, 'V', 10485785}, {"bw", 100ull << 20, 1, 'X', 25}};
  std::vector<testsupport::probe_result> answers;
  run_pumping(dc, *agent, [&] {
    for (const std::string& m : ignored) sent += dc.send_raw(m) ? 1 : 0;
    // A 'W' whose first frame is shorter than a probe head is no probe.
    split_w = dc.send_raw("W" + std::string(100, '\3'), {10});
    for (const std::string& t : texts) sent += dc.send_raw(t, {}, true) ? 1 : 0;
    for (const probe_case& p : probes)
      for (int n = 0; n < p.count; n++) {
        const int probe = dc.start_probe(p.kind, p.size);
        answers.push_back(probe >= 0 ? dc.wait_for_probe(probe, 60s) : testsupport::probe_result{});
      }
  });
  messages_done = true;
  pump_until(
      dc, *agent, [&] { return stream_done.load(); }, transfer_timeout);
  streamer.join();

  ASSERT_TRUE(opened) << describe(*agent);
  EXPECT_EQ(sent, ignored.size() + texts.size()) << "the devcloud sent every message";
  EXPECT_TRUE(split_w);
  size_t at = 0;
  for (const probe_case& p : probes)
    for (int n = 0; n < p.count; n++, at++) {
      SCOPED_TRACE(std::string(p.kind) + " #" + std::to_string(n));
      EXPECT_TRUE(answers[at].answered);
      EXPECT_EQ(answers[at].reply_type, p.reply_type);
      EXPECT_EQ(answers[at].reply_length, p.reply_length);
      EXPECT_TRUE(answers[at].id_matches);
    }
  EXPECT_EQ(dc.agent_messages('V').size(), 20u) << "no reply to a short upload probe";
  EXPECT_EQ(dc.agent_messages('X').size(), 1u) << "no acknowledgement of a short 'W'";
  EXPECT_TRUE(stream.ok) << stream.error;
  EXPECT_EQ(stream.received_sha, pattern_sha256(77, stream.received));
  EXPECT_GT(stream.received, 1u << 20);
  EXPECT_EQ(echo.accepted(), 1u);
  EXPECT_EQ(sink.accepted(), 0u) << "no malformed OPEN opened a connection";
  EXPECT_TRUE(dc.agent_messages('C').empty());
  EXPECT_EQ(occurrences(agent->err(), "Received invalid forward_index"), 0u);
  interrupt_and_expect_exit_0(*agent);  // and no leak or memory error on the way out
}

}  // namespace

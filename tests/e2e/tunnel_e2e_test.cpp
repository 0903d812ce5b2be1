// End-to-end: the real agent carries real TCP traffic through the real
// devcloud's tunnel proxy, plain and over verified TLS: byte-exact streams in
// both directions, concurrent connections, closes from either side, refused
// local ports, fragmented and malformed messages, both link probes, upgrade
// refusals, lost tunnels, the status file and the traffic report.
#include "agent_runner.h"
#include "tcp_tools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace e2e;
using testsupport::agent_message;
using testsupport::describe;
using testsupport::devcloud;
using testsupport::devcloud_options;
using testsupport::exchange_result;
using testsupport::stream_exchange;
using testsupport::tcp_service;

using testsupport::read_file;

// The status file is written right after the line that announces the change.
bool file_becomes(testsupport::child_process& agent, const std::string& path, const std::string& content) {
  return agent.wait_until([&] { return read_file(path) == content; }, quick);
}

// The sink's one connection receives payload whole; then a CLOSE from the
// proxy, which discards what the local socket has not taken yet and so goes
// out only once everything has arrived, closes it.
void expect_delivered_then_closed(devcloud& dc, testsupport::child_process& agent, tcp_service& sink,
                                  uint16_t client_id, const std::string& payload) {
  ASSERT_TRUE(pump_until(
      dc, agent, [&] { return sink.total_received() >= payload.size(); }, quick))
      << sink.total_received() << " of " << payload.size() << " bytes arrived";
  ASSERT_TRUE(dc.send_raw(std::string("C") + le16(client_id)));
  ASSERT_TRUE(pump_until(
      dc, agent, [&] { return sink.records().size() == 1 && sink.records()[0].peer_closed; }, quick));
  testsupport::sha256 h;
  h.update(payload.data(), payload.size());
  EXPECT_EQ(sink.records()[0].received, payload.size());
  EXPECT_EQ(sink.records()[0].received_sha, h.hex());
}

struct tunnel_case {
  const char* name;
  bool http;
};

void PrintTo(const tunnel_case& c, std::ostream* os) { *os << c.name; }

// One stream of the pattern seed, size bytes each way, came back whole
// through the echo service, whose one connection got every byte in order
// and then the public side's close.
void expect_echoed_whole(devcloud& dc, testsupport::child_process& agent, tcp_service& echo, const exchange_result& r,
                         int seed, uint64_t size) {
  EXPECT_TRUE(r.ok) << r.error << describe(agent);
  const std::string expected = testsupport::pattern_sha256(seed, size);
  EXPECT_EQ(r.received_sha, expected);
  ASSERT_TRUE(pump_until(
      dc, agent, [&] { return echo.records().size() == 1 && echo.records()[0].peer_closed; }, quick));
  EXPECT_EQ(echo.records()[0].received_sha, expected) << "the local service got every byte in order";
}

class E2eTunnel : public ::testing::TestWithParam<tunnel_case> {
 protected:
  devcloud_options cloud_options() const {
    devcloud_options o = with_device();
    o.http = GetParam().http;
    return o;
  }
  agent_command command(const devcloud& dc, const std::vector<std::string>& forwards,
                        const std::vector<std::string>& extra = {}) const {
    agent_command c = with_forwards(device_mode(dc), forwards, extra);
    if (GetParam().http) c.args.push_back("--http");
    return c;
  }
};

TEST_P(E2eTunnel, OneStreamOf64MiBEchoesByteExact) {
  devcloud dc(cloud_options());
  tcp_service echo({tcp_service::kind::echo});
  auto agent = launch(command(dc, {local_forward("web", echo.port())}));
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent);
  const int port = dc.public_port("web");
  ASSERT_GT(port, 0);

  const uint64_t size = 64ull << 20;
  exchange_result r;
  run_pumping(dc, *agent, [&] { r = stream_exchange(port, 64, size, size, false, transfer_timeout); });
  expect_echoed_whole(dc, *agent, echo, r, 64, size);
  interrupt_and_expect_exit_0(*agent);  // and no leak or memory error on the way out
}

// The proxy stops reading the tunnel again and again in the middle of a
// stream: the agent's writes meet a full socket (over TLS the records it
// gathered wait on its side and go first once the socket takes bytes again)
// and nothing is lost, doubled or reordered; the tunnel stays up throughout.
TEST_P(E2eTunnel, AStreamThroughATunnelHeldUnreadAgainAndAgainEchoesByteExact) {
  devcloud dc(cloud_options());
  tcp_service echo({tcp_service::kind::echo});
  auto agent = launch(command(dc, {local_forward("web", echo.port())}));
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent);
  const int port = dc.public_port("web");
  ASSERT_GT(port, 0);

  const uint64_t size = 48ull << 20;
  exchange_result r;
  std::atomic<bool> done{false};
  std::atomic<int> holds{0};
  std::thread holder([&] {
    for (int i = 0; i < 8 && !done; i++) {
      std::this_thread::sleep_for(100ms);
      if (!dc.set_tunnel_reading(false)) return;
      holds++;
      std::this_thread::sleep_for(250ms);
      if (!dc.set_tunnel_reading(true)) return;
    }
  });
  run_pumping(dc, *agent, [&] {
    r = stream_exchange(port, 65, size, size, false, transfer_timeout);
    done = true;
  });
  holder.join();
  EXPECT_GE(holds.load(), 2) << "the tunnel was held unread during the stream";
  expect_echoed_whole(dc, *agent, echo, r, 65, size);
  EXPECT_EQ(agent->err().find("websocket_callback: closed"), std::string::npos) << "the tunnel stayed up";
  interrupt_and_expect_exit_0(*agent);
}

TEST_P(E2eTunnel, HundredConcurrentStreamsOf1MiBEchoByteExact) {
  devcloud dc(cloud_options());
  tcp_service echo({tcp_service::kind::echo});
  auto agent = launch(command(dc, {local_forward("web", echo.port())}));
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent);
  const int port = dc.public_port("web");

  constexpr int streams = 100;
  const uint64_t size = 1 << 20;
  std::vector<exchange_result> results(streams);
  run_pumping(dc, *agent, [&] {
    std::vector<std::thread> clients;
    for (int i = 0; i < streams; i++)
      clients.emplace_back(
          [&, i] { results[i] = stream_exchange(port, 1000 + i, size, size, false, transfer_timeout); });
    for (auto& t : clients) t.join();
  });
  for (int i = 0; i < streams; i++) {
    EXPECT_TRUE(results[i].ok) << i << ": " << results[i].error;
    EXPECT_EQ(results[i].received_sha, testsupport::pattern_sha256(1000 + i, size)) << i;
  }
  EXPECT_EQ(echo.accepted(), static_cast<size_t>(streams));
  interrupt_and_expect_exit_0(*agent);  // and no leak or memory error on the way out
}

TEST_P(E2eTunnel, LocalServiceClosingSendsItsDataThenOneClose) {
  devcloud dc(cloud_options());
  const uint64_t size = 3 << 20;
  tcp_service source({tcp_service::kind::source, size, 7});
  auto agent = launch(command(dc, {local_forward("web", source.port())}));
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent);

  exchange_result r;
  run_pumping(dc, *agent, [&] { r = stream_exchange(dc.public_port("web"), 0, 0, size, true, transfer_timeout); });
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.received_sha, testsupport::pattern_sha256(7, size));
  std::vector<agent_message> closes = dc.agent_messages('C');
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].length, 3u);
  EXPECT_EQ(closes[0].client_id, 1);
  interrupt_and_expect_exit_0(*agent);  // and no leak or memory error on the way out
}

TEST_P(E2eTunnel, PublicClientClosingClosesTheLocalConnectionWithoutACloseBack) {
  devcloud dc(cloud_options());
  tcp_service echo({tcp_service::kind::echo});
  auto agent = launch(command(dc, {local_forward("web", echo.port())}));
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent);

  exchange_result r = stream_exchange(dc.public_port("web"), 3, 1000, 1000, false, quick);
  EXPECT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(pump_until(
      dc, *agent, [&] { return echo.records().size() == 1 && echo.records()[0].peer_closed; }, quick));
  EXPECT_TRUE(dc.agent_messages('C').empty()) << "the proxy closed it: no CLOSE comes back";
  interrupt_and_expect_exit_0(*agent);  // and no leak or memory error on the way out
}

TEST_P(E2eTunnel, RefusedLocalPortEndsInACloseToTheProxy) {
  devcloud dc(cloud_options());
  testsupport::refused_port refused;
  auto agent = launch(command(dc, {local_forward("web", refused.port())}));
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent);

  exchange_result r = stream_exchange(dc.public_port("web"), 1, 0, 0, true, quick);
  EXPECT_TRUE(r.ok) << "the public connection is closed: " << r.error;
  std::vector<agent_message> closes = dc.agent_messages('C');
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].hex, "430100");
  EXPECT_FALSE(agent->err().find("CLIENT_CONNECTION_ERROR") != std::string::npos)
      << "a local connection error is not the tunnel's";
  interrupt_and_expect_exit_0(*agent);  // and no leak or memory error on the way out
}

TEST_P(E2eTunnel, ProbesAreAnsweredWithTheirIdTimeAndSize) {
  devcloud dc(cloud_options());
  tcp_service echo({tcp_service::kind::echo});
  auto agent = launch(command(dc, {local_forward("web", echo.port())}));
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent);

  struct probe_case {
    const char* kind;
    uint64_t size;
    int fragments;
    char reply_type;
    size_t reply_length;
  };
  const probe_case cases[] = {
      {"bw", 25, 1, 'X', 25},
      {"bw", 300000, 3, 'X', 25},
      {"bw", 8 << 20, 0, 'X', 25},
      {"upload", 0, 0, 'V', 25},
      {"upload", 1000, 0, 'V', 1025},
      {"upload", 10485761, 0, 'V', 10485785},
      {"upload", 0xFFFFFFFFull, 0, 'V', 10485785},
  };
  for (const probe_case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.size));
    const int probe = dc.start_probe(c.kind, c.size, c.fragments);
    ASSERT_GE(probe, 0);
    testsupport::probe_result result;
    run_pumping(dc, *agent, [&] { result = dc.wait_for_probe(probe, 60s); });
    ASSERT_TRUE(result.answered);
    EXPECT_EQ(result.reply_type, c.reply_type);
    EXPECT_EQ(result.reply_length, c.reply_length);
    EXPECT_TRUE(result.id_matches);
    const double now = static_cast<double>(time(nullptr));
    EXPECT_NEAR(result.timestamp, now, 10.0);
    EXPECT_EQ(result.timestamp, static_cast<double>(static_cast<long>(result.timestamp))) << "whole seconds";
  }
  EXPECT_EQ(dc.agent_messages('X').size(), 3u) << "one acknowledgement per bandwidth probe";
  EXPECT_EQ(dc.agent_messages('V').size(), 4u);
  interrupt_and_expect_exit_0(*agent);  // and no leak or memory error on the way out
}

TEST_P(E2eTunnel, FragmentedDataArrivesWholeAndMalformedMessagesAreIgnored) {
  devcloud dc(cloud_options());
  tcp_service sink({tcp_service::kind::sink});
  auto agent = launch(command(dc, {local_forward("web", sink.port())}));
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent);
  const size_t lines_before = occurrences(agent->err(), "\n");

  // Messages that break their length rule, unknown types, a text message and
  // a short 'W' message change nothing and get no answer.
  const std::vector<std::string> ignored = {
      std::string("O") + le16(9) + std::string("\0\0", 2),  // OPEN of 5 bytes
      std::string("O") + le16(9),                           // OPEN of 3 bytes
      std::string("C") + le16(9) + "x",                     // CLOSE of 4 bytes
      std::string("P") + le16(9) + "x",                     // PAUSE of 4 bytes
      std::string("R") + le16(9) + "x",                     // RESUME of 4 bytes
      std::string("D") + le16(9),                           // DATA of 3 bytes
      std::string("U") + std::string(27, '\0'),             // UPLOAD_PROBE of 28 bytes
      std::string("W") + std::string(23, '\1'),             // 'W' whose first chunk has 24 bytes
      std::string("Z") + std::string(40, '\2'),             // unknown type
      std::string(),                                        // empty binary message
  };
  for (const std::string& m : ignored) ASSERT_TRUE(dc.send_raw(m)) << hex_of(m);
  ASSERT_TRUE(dc.send_raw("{\"hello\":1}", {}, true));

  // A client opened by hand, and DATA for it in several fragments; the second
  // fragment of the second message starts like a bandwidth probe.
  ASSERT_TRUE(dc.send_raw(std::string("O") + le16(0x1234) + std::string(1, '\0')));
  std::string first = std::string("D") + le16(0x1234) + std::string(300000, 'a');
  std::string second = std::string("D") + le16(0x1234) + "bb" + "W" + std::string(100, 'c');
  ASSERT_TRUE(dc.send_raw(first, {100, 150000, 50000}));
  ASSERT_TRUE(dc.send_raw(second, {5, 101}));
  const std::string payload = std::string(300000, 'a') + "bbW" + std::string(100, 'c');
  expect_delivered_then_closed(dc, *agent, sink, 0x1234, payload);
  EXPECT_EQ(sink.accepted(), 1u) << "the malformed OPENs opened nothing";
  EXPECT_TRUE(dc.agent_messages('X').empty()) << "no probe was acknowledged";
  EXPECT_TRUE(dc.agent_messages('V').empty());
  EXPECT_TRUE(dc.agent_messages('C').empty()) << "the proxy closed the client itself";
  EXPECT_EQ(occurrences(agent->err(), "\n"), lines_before) << "nothing is logged:\n" << agent->err();
  interrupt_and_expect_exit_0(*agent);  // and no leak or memory error on the way out
}

// Many messages sent back to back reach the agent in few reads, most of them
// past what one pass of the loop takes; nothing follows them to wake the
// agent, yet every byte reaches the local service.
TEST_P(E2eTunnel, ABurstOfMessagesFollowedBySilenceArrivesWhole) {
  devcloud dc(cloud_options());
  tcp_service sink({tcp_service::kind::sink});
  auto agent = launch(command(dc, {local_forward("web", sink.port())}));
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent);
  ASSERT_TRUE(dc.send_raw(std::string("O") + le16(0x77) + std::string(1, '\0')));
  std::vector<std::string> burst;
  std::string payload;
  for (int i = 0; i < 3000; i++) {
    const std::string chunk(static_cast<size_t>(1 + i % 700), static_cast<char>('a' + i % 26));
    burst.push_back(std::string("D") + le16(0x77) + chunk);
    payload += chunk;
  }
  ASSERT_TRUE(dc.send_burst(burst));
  expect_delivered_then_closed(dc, *agent, sink, 0x77, payload);
  interrupt_and_expect_exit_0(*agent);
}

TEST_P(E2eTunnel, OpenForAnEmptySlotIsLoggedAndDropped) {
  devcloud dc(cloud_options());
  tcp_service echo({tcp_service::kind::echo});
  auto agent = launch(command(dc, {local_forward("web", echo.port())}));
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent);
  for (int index : {1, 10, 255})
    ASSERT_TRUE(dc.send_raw(std::string("O") + le16(5) + std::string(1, static_cast<char>(index))));
  ASSERT_TRUE(wait_for_count(*agent, "Received invalid forward_index=", 3, quick)) << describe(*agent);
  EXPECT_TRUE(in_order(agent->err(), {"Received invalid forward_index=1\n", "Received invalid forward_index=10\n",
                                      "Received invalid forward_index=255\n"}));
  EXPECT_EQ(echo.accepted(), 0u);
  EXPECT_TRUE(dc.agent_messages('C').empty());
  interrupt_and_expect_exit_0(*agent);  // and no leak or memory error on the way out
}

INSTANTIATE_TEST_SUITE_P(Transports, E2eTunnel,
                         ::testing::Values(tunnel_case{"Tls", false}, tunnel_case{"Plain", true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// Connection life: status file, traffic report, lost tunnels, upgrade answers.

class E2eTunnelLife : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  std::string status_path() const { return dir_.file("status"); }
  agent_command command(const devcloud& dc, int port) const {
    return with_forwards(device_mode(dc), {local_forward("web", port)}, {"--status-file", status_path()});
  }
  testsupport::temp_dir dir_;
};

TEST_F(E2eTunnelLife, StatusFileFollowsTheTunnel) {
  devcloud dc(with_device());
  tcp_service echo({tcp_service::kind::echo});
  auto agent = launch(command(dc, echo.port()));
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent);
  ASSERT_TRUE(agent->wait_for_stderr("websocket_callback: established\n", quick));
  EXPECT_TRUE(file_becomes(*agent, status_path(), "connected\n")) << read_file(status_path());
  const std::vector<testsupport::tunnel_info> tunnels = dc.tunnels();
  ASSERT_FALSE(tunnels.empty());
  EXPECT_EQ(tunnels.back().hello,
            "{\"websocket_buffer_size\":131072,\"agent_version\":\"2.4.6\",\"capabilities\":{\"bw_probe\":true},"
            "\"forwards\":[{\"name\":\"web\",\"protocol\":\"http\",\"host\":\"127.0.0.1\",\"port\":" +
                std::to_string(echo.port()) + ",\"realtime\":false}]}");

  dc.drop_tunnel();
  ASSERT_TRUE(agent->wait_for_stderr("websocket_callback: closed\n", quick)) << describe(*agent);
  EXPECT_TRUE(file_becomes(*agent, status_path(), "disconnected\n")) << read_file(status_path());
  ASSERT_TRUE(dc.wait_for_tunnel(quick + retry_window, 2)) << describe(*agent);
  ASSERT_TRUE(wait_for_count(*agent, "websocket_callback: established\n", 2, quick));
  EXPECT_TRUE(file_becomes(*agent, status_path(), "connected\n")) << read_file(status_path());
  interrupt_and_expect_exit_0(*agent);
  EXPECT_EQ(read_file(status_path()), "disconnected\n");
}

// A lost tunnel comes back through the first provisioning step of the
// start's mode: the token service in device mode, the proxy API in token
// mode; the new tunnel carries traffic.
struct reconnect_case {
  const char* name;
  bool device_mode;
  const char* first_step;  // the devcloud's name for the requests of that step
};

void PrintTo(const reconnect_case& c, std::ostream* os) { *os << c.name; }

class E2eTunnelReconnect : public E2eTunnelLife, public ::testing::WithParamInterface<reconnect_case> {};

TEST_P(E2eTunnelReconnect, ALostTunnelComesBackThroughTheFirstStepOfTheMode) {
  const reconnect_case& c = GetParam();
  devcloud dc(with_device());
  tcp_service echo({tcp_service::kind::echo});
  auto agent = launch(c.device_mode
                          ? command(dc, echo.port())
                          : with_forwards(token_mode(dc, dc.mint_token("ABC-1")), {local_forward("web", echo.port())}));
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent);
  const size_t first_steps = dc.requests(c.first_step).size();
  const size_t endpoints = dc.requests("proxy_api").size();

  dc.drop_tunnel();
  ASSERT_TRUE(dc.wait_for_tunnel(quick + retry_window, 2)) << describe(*agent);
  EXPECT_EQ(dc.requests(c.first_step).size(), first_steps + 1) << "the pass starts at the first step of the mode";
  EXPECT_EQ(dc.requests("proxy_api").size(), endpoints + 1);
  if (!c.device_mode) {
    EXPECT_TRUE(dc.requests("token").empty());
  }

  exchange_result r = stream_exchange(dc.public_port("web"), 9, 4096, 4096, false, quick);
  EXPECT_TRUE(r.ok) << "the new tunnel carries traffic: " << r.error;
  interrupt_and_expect_exit_0(*agent);
}

INSTANTIATE_TEST_SUITE_P(Modes, E2eTunnelReconnect,
                         ::testing::Values(reconnect_case{"DeviceModeThroughTheTokenService", true, "token"},
                                           reconnect_case{"TokenModeThroughTheProxyApi", false, "proxy_api"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A settings file shared by a fleet holds the API password beside the token
// of one device: the start chose token mode and every reconnect keeps it.
TEST_F(E2eTunnelLife, TokenModeWithThePasswordSetSurvivesTenLostTunnels) {
  devcloud dc(with_device());
  tcp_service echo({tcp_service::kind::echo});
  agent_command command = with_forwards(token_mode(dc, dc.mint_token("ABC-1")), {local_forward("web", echo.port())});
  command.env.push_back(std::string("QOR_API_PASSWORD=") + password);
  auto agent = launch(command);
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent);
  for (int lost = 1; lost <= 10; lost++) {
    dc.drop_tunnel();
    // Backoff of 1, 2, 3, 4, then 5 s plus jitter: the drops come faster than a stable tunnel.
    ASSERT_TRUE(dc.wait_for_tunnel(quick + retry_window, lost + 1)) << "lost tunnel " << lost << "\n"
                                                                    << describe(*agent);
  }
  exchange_result r = stream_exchange(dc.public_port("web"), 3, 65536, 65536, false, quick);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(dc.requests("token").empty());
  EXPECT_EQ(occurrences(agent->err(), "Invalid device serial format"), 0u);
  EXPECT_EQ(occurrences(agent->err(), "Requesting websocket endpoint from"), 11u);
  interrupt_and_expect_exit_0(*agent);
}

TEST_F(E2eTunnelLife, DroppedTunnelClosesLiveLocalConnections) {
  devcloud dc(with_device());
  tcp_service echo({tcp_service::kind::echo});
  auto agent = launch(command(dc, echo.port()));
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent);
  std::vector<int> publics;
  for (int i = 0; i < 3; i++) publics.push_back(testsupport::connect_local(dc.public_port("web")));
  ASSERT_TRUE(pump_until(
      dc, *agent, [&] { return echo.accepted() == 3; }, quick));

  dc.drop_tunnel();
  ASSERT_TRUE(pump_until(
      dc, *agent,
      [&] {
        for (const auto& r : echo.records())
          if (!r.peer_closed) return false;
        return true;
      },
      quick))
      << describe(*agent);
  for (int fd : publics) close(fd);
}

TEST_F(E2eTunnelLife, PerfLineFiveSecondsAfterEstablishment) {
  devcloud dc(with_device());
  tcp_service echo({tcp_service::kind::echo});
  auto agent = launch(command(dc, echo.port()));
  ASSERT_TRUE(agent->wait_for_stderr("websocket_callback: established\n", quick)) << describe(*agent);
  const auto established = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent->wait_for_stderr("U: PERF \u2191", 10s)) << describe(*agent);
  const auto after = std::chrono::steady_clock::now() - established;
  EXPECT_GE(after, 4500ms);
  EXPECT_LE(after, 7s);
  EXPECT_TRUE(agent->err().find(" Mbps | \u2191") != std::string::npos);
  EXPECT_TRUE(agent->err().find("| cli 0 (RT 0 BLK 0) | Bcli 0 (RT 0 BLK 0) | Ocli 0 (RT 0 BLK 0) | ") !=
              std::string::npos)
      << agent->err();
}

TEST_F(E2eTunnelLife, SilentTunnelIsPingedAfterTwentySecondsAndThePongLogged) {
  devcloud dc(with_device());
  tcp_service echo({tcp_service::kind::echo});
  auto agent = launch(command(dc, echo.port()));
  ASSERT_TRUE(agent->wait_for_stderr("websocket_callback: established\n", quick)) << describe(*agent);
  const auto established = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent->wait_for_stderr("RECEIVE_PONG (gap=", 30s)) << describe(*agent);
  EXPECT_GE(std::chrono::steady_clock::now() - established, 19s);
  EXPECT_EQ(occurrences(agent->err(), "U: RECEIVE_PONG (gap=0s)\n"), 1u) << "the first pong of the process";
  interrupt_and_expect_exit_0(*agent);
}

// The first report counts what the period brought: every received chunk and
// byte (probes included), the live connections by class.
TEST_F(E2eTunnelLife, PerfLineCountsThePeriodsChunksBytesAndLiveClientsByClass) {
  devcloud dc(with_device());
  tcp_service sink({tcp_service::kind::sink});
  agent_command c = with_forwards(device_mode(dc),
                                  {local_forward("bulk", sink.port()), local_forward("rt", sink.port())}, {"-p", "rt"});
  auto agent = launch(c);
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent);
  ASSERT_TRUE(agent->wait_for_stderr("websocket_callback: established\n", quick));
  // One realtime connection stays open through the report.
  const int held = testsupport::connect_local(dc.public_port("rt"));
  ASSERT_GE(held, 0);
  ASSERT_TRUE(pump_until(
      dc, *agent, [&] { return sink.accepted() == 1; }, quick));
  // 300003 bytes of DATA in 3 frames for a client nobody opened, and a
  // 300000-byte bandwidth probe in 3 frames: 600003 bytes down (1.0 Mbps).
  ASSERT_TRUE(dc.send_raw(std::string("D") + le16(77) + std::string(300000, 'x'), {100000, 100000}));
  const int probe = dc.start_probe("bw", 300000, 3);
  ASSERT_GE(probe, 0);
  EXPECT_TRUE(dc.wait_for_probe(probe, quick).answered);

  ASSERT_TRUE(agent->wait_for_stderr("U: PERF ", 10s)) << describe(*agent);
  const std::string err = agent->err();
  const std::string line = err.substr(err.find("PERF "), err.find('\n', err.find("PERF ")) - err.find("PERF "));
  // A frame can reach the agent in more than one chunk, as TCP delivers it.
  const std::string head =
      "PERF \u2191"
      "0.0 \u2193"
      "1.0 (RT 0.0/0.0 BLK 0.0/0.0) Mbps | \u2191"
      "0/\u2193";
  const std::string rest = " Msgs | cli 1 (RT 1 BLK 0) | Bcli 0 (RT 0 BLK 0) | Ocli 0 (RT 0 BLK 0) | ";
  ASSERT_EQ(line.rfind(head, 0), 0u) << line;
  size_t digits = 0;
  const long chunks = std::stol(line.substr(head.size()), &digits);
  // 4.1 gathers a frame's bytes up to its receive buffer; 4.5 hands over each
  // TLS record of at most 16 KiB as it comes (600003 bytes: 37 or more).
  EXPECT_GE(chunks, 6) << line;
  EXPECT_LT(chunks, 64) << line;
  EXPECT_EQ(line.compare(head.size() + digits, rest.size(), rest), 0) << line;
  close(held);
  interrupt_and_expect_exit_0(*agent);
}

// A local service that reads nothing at first: the DATA waiting for it is
// later written several messages per writeable event, and the report still
// counts every byte written to it, in its class, with nothing lost.
TEST_F(E2eTunnelLife, PerfLineCountsEveryMessageWrittenToASlowLocalService) {
  devcloud dc(with_device());
  tcp_service sink({tcp_service::kind::sink, 0, 1, 1500ms});
  auto agent = launch(with_forwards(device_mode(dc), {local_forward("bulk", sink.port())}));
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent);
  ASSERT_TRUE(agent->wait_for_stderr("websocket_callback: established\n", quick));
  // 3125000 bytes in the first period are 5.0 Mbps; the message heads add
  // less than 0.05.
  constexpr uint64_t sent = 3125000;
  exchange_result r;
  run_pumping(dc, *agent, [&] {
    r = stream_exchange(dc.public_port("bulk"), 21, sent, 0, false, transfer_timeout, {},
                        [&] { return sink.total_received() >= sent; });
  });
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(pump_until(
      dc, *agent, [&] { return !sink.records().empty() && sink.records()[0].peer_closed; }, quick));
  EXPECT_EQ(sink.records()[0].received, sent);
  EXPECT_EQ(sink.records()[0].received_sha, testsupport::pattern_sha256(21, sent));

  ASSERT_TRUE(agent->wait_for_stderr("U: PERF ", 10s)) << describe(*agent);
  const std::string err = agent->err();
  const std::string line = err.substr(err.find("PERF "), err.find('\n', err.find("PERF ")) - err.find("PERF "));
  EXPECT_EQ(line.rfind("PERF \u2191"
                       "0.0 \u2193"
                       "5.0 (RT 0.0/0.0 BLK 0.0/5.0) Mbps | ",
                       0),
            0u)
      << line;
  interrupt_and_expect_exit_0(*agent);
}

// Milliseconds since midnight of a library log line "[YYYY/MM/DD HH:MM:SS:mmmm] ..." (the
// last field counts tenths of milliseconds).
double log_time_ms(const std::string& line) {
  int h = 0, m = 0, sec = 0, frac = 0;
  if (std::sscanf(line.c_str(), "[%*d/%*d/%*d %d:%d:%d:%d]", &h, &m, &sec, &frac) != 4) return -1;
  return ((h * 60.0 + m) * 60.0 + sec) * 1000.0 + frac / 10.0;
}

// The times of the lines that contain needle.
std::vector<double> times_of(const std::string& log, const std::string& needle) {
  std::vector<double> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) out.push_back(log_time_ms(line));
  return out;
}

TEST_F(E2eTunnelLife, FailedTunnelsRetryAfter1To5SecondsPlusJitter) {
  devcloud dc(with_device());
  tcp_service echo({tcp_service::kind::echo});
  dc.script("tunnel", 502, "", 6);
  auto agent = launch(command(dc, echo.port()));
  ASSERT_TRUE(agent->wait_for_stderr("websocket_callback: established\n", 40s)) << describe(*agent);
  const std::string err = agent->err();
  const std::vector<double> failures = times_of(err, "E: CLIENT_CONNECTION_ERROR");
  const std::vector<double> passes = times_of(err, "U: Requesting auth token from");
  ASSERT_EQ(failures.size(), 6u) << err;
  ASSERT_EQ(passes.size(), 7u) << err;
  const double base_s[] = {1, 2, 3, 4, 5, 5};
  for (size_t i = 0; i < 6; i++) {
    double delay = passes[i + 1] - failures[i];
    if (delay < 0) delay += 24 * 3600 * 1000.0;  // across midnight
    EXPECT_GE(delay, base_s[i] * 1000 - 20) << "retry " << i + 1;
    EXPECT_LE(delay, base_s[i] * 1200 + 250) << "retry " << i + 1 << ": at most 20% jitter";
  }
  interrupt_and_expect_exit_0(*agent);
}

struct upgrade_case {
  const char* name;
  int status;
  std::vector<std::string> lines;
};

void PrintTo(const upgrade_case& c, std::ostream* os) { *os << c.name; }

class E2eUpgradeRefused : public E2eTunnelLife, public ::testing::WithParamInterface<upgrade_case> {};

TEST_P(E2eUpgradeRefused, RetriesOnceThroughTheChainWithItsLine) {
  devcloud dc(with_device());
  tcp_service echo({tcp_service::kind::echo});
  dc.script("tunnel", GetParam().status);
  auto agent = launch(command(dc, echo.port()));
  ASSERT_TRUE(dc.wait_for_tunnel(quick + retry_window)) << describe(*agent);
  ASSERT_TRUE(agent->wait_for_stderr("websocket_callback: established\n", quick));
  std::vector<std::string> expected = {"Got HTTP " + std::to_string(GetParam().status) +
                                       " response from websocket endpoint\n"};
  for (const std::string& l : GetParam().lines) expected.push_back(l);
  expected.push_back("Requesting auth token from");
  expected.push_back("websocket_callback: established\n");
  EXPECT_TRUE(in_order(agent->err(), expected));
  EXPECT_EQ(occurrences(agent->err(), "Trying to connect to"), 2u) << "exactly one reconnect";
  EXPECT_EQ(occurrences(agent->err(), "Got HTTP " + std::to_string(GetParam().status) + " response"), 1u);
  EXPECT_EQ(occurrences(agent->err(), "CLIENT_CONNECTION_ERROR"), 1u);
  EXPECT_EQ(dc.requests("token").size(), 2u);
  EXPECT_TRUE(file_becomes(*agent, status_path(), "connected\n"));
  // 503 and 508 leave a restart requested; a SIGINT still ends the process.
  interrupt_and_expect_exit_0(*agent);
  EXPECT_EQ(occurrences(agent->err(), "Rebooting"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, E2eUpgradeRefused,
    ::testing::Values(
        upgrade_case{"ServiceUnavailable",
                     503,
                     {"HTTP 503 Service Unavailable - no reservation on proxy yet. Retrying with backoff...\n"}},
        upgrade_case{"LoopDetected",
                     508,
                     {"HTTP 508 Loop Detected - stale proxy session detected. Clearing connection state and "
                      "reconnecting...\n"}},
        upgrade_case{"BadGateway", 502, {"Got HTTP 502 error from proxy. Retrying with backoff...\n"}},
        upgrade_case{"NotFound", 404, {"CLIENT_CONNECTION_ERROR"}},
        upgrade_case{"Unauthorized", 401, {"CLIENT_CONNECTION_ERROR (", "): HS: ws upgrade unauthorized\n"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(E2eTunnelLife, UpgradeForbiddenStopsAndRestarts) {
  devcloud dc(with_device());
  tcp_service echo({tcp_service::kind::echo});
  dc.script("tunnel", 403);
  auto agent = launch(command(dc, echo.port()));
  ASSERT_TRUE(agent->wait_for_stderr("Access token is invalid.", quick)) << describe(*agent);
  expect_restart_then_interrupt(*agent, "Got HTTP 403 response from websocket endpoint\n");
  EXPECT_EQ(occurrences(agent->err(), "Trying to connect to"), 1u) << "no reconnect after 403";
  EXPECT_EQ(occurrences(agent->err(), "Got HTTP 403 response from websocket endpoint\n"), 1u);
  EXPECT_EQ(dc.requests("token").size(), 1u);
  EXPECT_EQ(read_file(status_path()), "") << "the tunnel was never up";
}

}  // namespace

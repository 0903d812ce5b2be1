// End-to-end: the agent under a service manager. With NOTIFY_SOCKET set it
// reports readiness, each provisioning step, the tunnel state, a pending
// restart and its stop as datagrams, and nothing else.
#include "agent_runner.h"
#include "notify_listener.h"
#include "tcp_tools.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

using namespace e2e;
using testsupport::describe;
using testsupport::notify_listener;

// Each message is compared whole, newline included, by the sequence checks below and by
// only_known_messages, so any change to these texts must match the agent's exact output.
const char* const ready = "READY=1\nSTATUS=Starting";
const char* const stopping = "STOPPING=1\nSTATUS=Stopping";

// Every message is one of the agent's fixed texts: no setting, token or
// password can travel in one.
::testing::AssertionResult only_known_messages(const std::vector<std::string>& messages) {
  // The restart text is fixed to the first restart of the delay, the only one these tests reach
  // before they stop the agent.
  static const std::set<std::string> known = {ready,
                                              stopping,
                                              "STATUS=Provisioning: requesting the access token",
                                              "STATUS=Provisioning: requesting the tunnel endpoint",
                                              "STATUS=Connecting the tunnel",
                                              "STATUS=Tunnel connected",
                                              "STATUS=Tunnel disconnected, reconnecting",
                                              "STATUS=Restarting in 60 seconds (restart 1 of 16)"};
  // A message passes only as an exact member of the set, so a known text with anything appended to
  // it fails here.
  for (const std::string& m : messages)
    if (!known.count(m)) return ::testing::AssertionFailure() << "unexpected message: " << m;
  return ::testing::AssertionSuccess();
}

// Each test gets a fresh temporary directory for its notify socket path and status file; SetUp's
// assertion ends the test when the directory could not be made.
class E2eServiceManager : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  testsupport::temp_dir dir_;
};

TEST_F(E2eServiceManager, ReadinessStepsTunnelStateAndStopInOrder) {
  testsupport::devcloud dc(with_device());
  notify_listener manager(dir_.file("notify"));
  ASSERT_TRUE(manager.ok());
  agent_command command = device_mode(dc);
  command.env.push_back(manager.env());
  auto agent = launch(command);
  ASSERT_TRUE(agent);
  // Waiting for the last expected message first means the exact comparison below sees the whole
  // start-up sequence rather than a prefix of it.
  ASSERT_TRUE(manager.wait_for("STATUS=Tunnel connected", quick)) << describe(*agent);
  const std::vector<std::string> expected = {ready, "STATUS=Provisioning: requesting the access token",
                                             "STATUS=Provisioning: requesting the tunnel endpoint",
                                             "STATUS=Connecting the tunnel", "STATUS=Tunnel connected"};
  // An exact vector comparison: an extra, missing or reordered message before the tunnel is up
  // fails, for example a "Tunnel disconnected, reconnecting" ahead of "Tunnel connected".
  EXPECT_EQ(manager.messages(), expected);

  interrupt_and_expect_exit_0(*agent);
  // The agent's exit can be seen before the listener has read its last datagram, so wait for
  // STOPPING=1 before checking that it came last.
  ASSERT_TRUE(manager.wait_for("STOPPING=1", quick));
  EXPECT_EQ(manager.messages().back(), stopping);
  EXPECT_TRUE(only_known_messages(manager.messages()));
}

TEST_F(E2eServiceManager, PendingRestartIsReportedAndAnInterruptedDelayStops) {
  // A leading '@' names a socket in the abstract namespace rather than a file; the pid keeps
  // concurrent test processes from sharing one.
  notify_listener manager("@corlan-e2e-notify-" + std::to_string(getpid()));
  ASSERT_TRUE(manager.ok());
  // A token that decodes but holds no JSON makes the agent fail its start and enter the restart
  // delay, which the next lines observe.
  agent_command command{{"--token", base64_encode("no json here"), "-f", forward}, {manager.env()}};
  auto agent = launch(command);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(manager.wait_for("STATUS=Restarting in 60 seconds (restart 1 of 16)", quick)) << describe(*agent);
  // Readiness is reported before the failing start, so it is still the first datagram.
  EXPECT_EQ(manager.messages().front(), ready);
  // Interrupting only once the agent is in the delay makes this check that a stop during the delay
  // exits 0 and reports STOPPING.
  ASSERT_TRUE(wait_for_restart_delay(*agent, quick)) << describe(*agent);
  interrupt_and_expect_exit_0(*agent);
  ASSERT_TRUE(manager.wait_for("STOPPING=1", quick));
  EXPECT_EQ(manager.messages().back(), stopping);
  EXPECT_TRUE(only_known_messages(manager.messages()));
}

TEST_F(E2eServiceManager, ConfigurationErrorSendsNoReadiness) {
  notify_listener manager(dir_.file("notify"));
  ASSERT_TRUE(manager.ok());
  auto agent = launch({{"--serial", serial}, {manager.env(), "QOR_API_PASSWORD=secret"}});
  ASSERT_TRUE(agent);
  // The missing settings end the agent with exit code 1 before it ever gets to readiness.
  EXPECT_EQ(agent->wait_exit(quick), std::optional<int>(1)) << describe(*agent);
  // By now the agent has exited, so any READY it had sent would already be queued; a short wait is
  // enough to show that none came.
  EXPECT_FALSE(manager.wait_for("READY=1", std::chrono::milliseconds(200)));
}

// --- stop and report signals ----------------------------------------------

struct stop_signal_case {
  // Used as the parameter's printed name, as the test name suffix and in the abstract socket name
  // of the restart-delay test.
  const char* name;
  int signal;
};

void PrintTo(const stop_signal_case& c, std::ostream* os) { *os << c.name; }

// Inherits the fixture so each signal case also gets its own temporary directory.
class E2eStopSignal : public E2eServiceManager, public ::testing::WithParamInterface<stop_signal_case> {};

// A plain kill, docker stop, a unit with systemd's default stop signal and a
// closed terminal all end the agent as Ctrl-C does.
TEST_P(E2eStopSignal, StopsLikeSigintWithTheTunnelUp) {
  testsupport::devcloud dc(with_device());
  notify_listener manager(dir_.file("notify"));
  ASSERT_TRUE(manager.ok());
  const std::string status_file = dir_.file("status");
  agent_command command = device_mode(dc);
  command.args.insert(command.args.end(), {"--status-file", status_file});
  command.env.push_back(manager.env());
  auto agent = launch(command);
  ASSERT_TRUE(manager.wait_for("STATUS=Tunnel connected", quick)) << describe(*agent);
  // Waiting for "connected" first makes the later "disconnected" proof that the stop rewrote the
  // status file.
  ASSERT_TRUE(agent->wait_until([&] { return testsupport::read_file(status_file) == "connected\n"; }, quick));

  agent->send_signal(GetParam().signal);
  EXPECT_EQ(agent->wait_exit(5s), std::optional<int>(0)) << describe(*agent);
  // The stop must end the run the way Ctrl-C does: a "Stopping" line after the tunnel was
  // established and no "Rebooting" line, so no restart follows.
  EXPECT_TRUE(in_order(agent->err(), {"websocket_callback: established\n", "Stopping Corlan Client\n"}));
  EXPECT_EQ(occurrences(agent->err(), "Rebooting"), 0u);
  EXPECT_EQ(testsupport::read_file(status_file), "disconnected\n");
  ASSERT_TRUE(manager.wait_for("STOPPING=1", quick));
  EXPECT_EQ(manager.messages().back(), stopping);
  EXPECT_TRUE(only_known_messages(manager.messages()));
  // A stop is not a reconnect: after the tunnel's "connected", the manager
  // hears the stop and nothing else.
  const std::vector<std::string>& heard = manager.messages();
  const auto connected = std::find(heard.begin(), heard.end(), "STATUS=Tunnel connected");
  ASSERT_NE(connected, heard.end());
  EXPECT_EQ(std::vector<std::string>(connected + 1, heard.end()), std::vector<std::string>{stopping});
}

TEST_P(E2eStopSignal, EndsTheRestartDelayAtOnce) {
  // All parameters share one pid, so the parameter name keeps each case's socket name distinct.
  notify_listener manager("@corlan-e2e-notify-" + std::to_string(getpid()) + "-" + GetParam().name);
  ASSERT_TRUE(manager.ok());
  auto agent = launch({{"--token", base64_encode("no json here"), "-f", forward}, {manager.env()}});
  ASSERT_TRUE(agent->wait_for_stderr(reboot_line, quick)) << describe(*agent);
  EXPECT_TRUE(in_order(agent->err(), {"Starting Corlan Client\n",
                                      "Invalid access token construction, unable to parse access token JSON\n",
                                      "Stopping Corlan Client\n", reboot_line}));
  ASSERT_TRUE(wait_for_restart_delay(*agent, quick)) << describe(*agent);
  // The delay lasts 60 s; an exit within 2 s of the signal shows the delay was cut short rather
  // than waited out.
  const auto sent = std::chrono::steady_clock::now();
  agent->send_signal(GetParam().signal);
  EXPECT_EQ(agent->wait_exit(5s), std::optional<int>(0)) << describe(*agent);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
  // A single "Starting" line shows the signal did not lead to a second start.
  EXPECT_EQ(occurrences(agent->err(), "Starting Corlan Client"), 1u) << describe(*agent);
  ASSERT_TRUE(manager.wait_for("STOPPING=1", quick));
  EXPECT_EQ(manager.messages().back(), stopping);
}

// The generator names each case from its parameter, giving names such as
// Signals/E2eStopSignal.EndsTheRestartDelayAtOnce/Sigterm.
INSTANTIATE_TEST_SUITE_P(Signals, E2eStopSignal,
                         ::testing::Values(stop_signal_case{"Sigint", SIGINT}, stop_signal_case{"Sigterm", SIGTERM},
                                           stop_signal_case{"Sighup", SIGHUP}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// SIGUSR1 writes the state report to the log and changes nothing: with the
// tunnel up, the live client with its forward, id, class, bytes each way and
// reads; in the restart delay, the tunnel down, and the delay goes on.
TEST_F(E2eServiceManager, ReportSignalLogsTheLiveClientsAndTheAgentGoesOn) {
  testsupport::devcloud dc(with_device());
  testsupport::tcp_service echo({testsupport::tcp_service::kind::echo});
  // Both forwards reach the same echo service; "-p cam" gives cam the realtime class that the
  // report line below expects.
  auto agent =
      launch(with_forwards(device_mode(dc), {local_forward("web", echo.port()), local_forward("cam", echo.port())},
                           {"-p", "cam"}));
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent);
  const int public_fd = testsupport::connect_local(dc.public_port("cam"));
  ASSERT_GE(public_fd, 0);
  const std::string hello = "hello";
  // Five bytes out and five echoed back set the counters that the report must show as ↑5 ↓5 for
  // this client.
  ASSERT_EQ(write(public_fd, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  char back[5];
  ASSERT_EQ(read(public_fd, back, sizeof back), 5);

  agent->send_signal(SIGUSR1);
  ASSERT_TRUE(agent->wait_for_stderr("log_state_report: client_id=", quick)) << describe(*agent);
  const std::string& err = agent->err();
  // Only the cam connection is open, hence one live client, counted as realtime and not bulk.
  EXPECT_TRUE(in_order(err, {"log_state_report: tunnel connected, reception on | cli 1 (RT 1 BLK 0)",
                             "log_state_report: last ", " Mbps | ", "log_state_report: client_id="}));
  EXPECT_NE(err.find(" forward=cam class=realtime \u21915 \u21935 bytes, 0 bytes waiting for the local socket, "
                     "reads on\n"),
            std::string::npos)
      << err;
  // The same connection still echoes after the report, showing that SIGUSR1 closed nothing.
  ASSERT_EQ(write(public_fd, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  EXPECT_EQ(read(public_fd, back, sizeof back), 5) << "the connection goes on";
  close(public_fd);
  EXPECT_TRUE(agent->running());
  interrupt_and_expect_exit_0(*agent);
}

TEST_F(E2eServiceManager, ReportSignalInTheRestartDelayKeepsTheDelay) {
  auto agent = launch({{"--token", base64_encode("no json here"), "-f", forward}, {}});
  ASSERT_TRUE(agent->wait_for_stderr(reboot_line, quick)) << describe(*agent);
  ASSERT_TRUE(wait_for_restart_delay(*agent, quick)) << describe(*agent);
  agent->send_signal(SIGUSR1);
  ASSERT_TRUE(agent->wait_for_stderr("log_state_report: tunnel not connected", quick)) << describe(*agent);
  // A second wait for the delay after the report shows the agent stayed in it rather than starting
  // again, which the single "Starting" line confirms.
  ASSERT_TRUE(wait_for_restart_delay(*agent, quick)) << "still in the delay\n" << describe(*agent);
  EXPECT_EQ(occurrences(agent->err(), "Starting Corlan Client"), 1u);
  interrupt_and_expect_exit_0(*agent);
}

}  // namespace

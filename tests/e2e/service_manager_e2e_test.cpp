// End-to-end: the agent under a service manager. With NOTIFY_SOCKET set it
// reports readiness, each provisioning step, the tunnel state, a pending
// restart and its stop as datagrams, and nothing else.
#include "agent_runner.h"
#include "notify_listener.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace e2e;
using testsupport::describe;
using testsupport::notify_listener;

const char* const ready = "READY=1\nSTATUS=Starting";
const char* const stopping = "STOPPING=1\nSTATUS=Stopping";

// Every message is one of the agent's fixed texts: no setting, token or
// password can travel in one.
::testing::AssertionResult only_known_messages(const std::vector<std::string>& messages) {
  static const std::set<std::string> known = {
      ready, stopping, "STATUS=Provisioning: requesting the access token",
      "STATUS=Provisioning: requesting the tunnel endpoint", "STATUS=Connecting the tunnel",
      "STATUS=Tunnel connected", "STATUS=Tunnel disconnected, reconnecting",
      "STATUS=Restarting in 60 seconds (restart 1 of 16)"};
  for (const std::string& m : messages)
    if (!known.count(m)) return ::testing::AssertionFailure() << "unexpected message: " << m;
  return ::testing::AssertionSuccess();
}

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
  ASSERT_TRUE(manager.wait_for("STATUS=Tunnel connected", quick)) << describe(*agent);
  const std::vector<std::string> expected = {
      ready, "STATUS=Provisioning: requesting the access token",
      "STATUS=Provisioning: requesting the tunnel endpoint", "STATUS=Connecting the tunnel",
      "STATUS=Tunnel connected"};
  EXPECT_EQ(manager.messages(), expected);

  interrupt_and_expect_exit_0(*agent);
  ASSERT_TRUE(manager.wait_for("STOPPING=1", quick));
  EXPECT_EQ(manager.messages().back(), stopping);
  EXPECT_TRUE(only_known_messages(manager.messages()));
}

TEST_F(E2eServiceManager, PendingRestartIsReportedAndAnInterruptedDelayStops) {
  notify_listener manager("@corlan-e2e-notify-" + std::to_string(getpid()));
  ASSERT_TRUE(manager.ok());
  agent_command command{{"--token", base64_encode("no json here"), "-f", forward}, {manager.env()}};
  auto agent = launch(command);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(manager.wait_for("STATUS=Restarting in 60 seconds (restart 1 of 16)", quick)) << describe(*agent);
  EXPECT_EQ(manager.messages().front(), ready);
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
  EXPECT_EQ(agent->wait_exit(quick), std::optional<int>(1)) << describe(*agent);
  EXPECT_FALSE(manager.wait_for("READY=1", std::chrono::milliseconds(200)));
}

}  // namespace

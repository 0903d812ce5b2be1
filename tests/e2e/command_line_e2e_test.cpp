// End-to-end: the corlan-client binary's command line as a user meets it:
// configuration errors with their exact message and status 1, --help,
// --version, and SIGINT at the different moments of a run.
#include "agent_runner.h"

#include <gtest/gtest.h>

namespace {

using namespace e2e;
using testsupport::describe;
using testsupport::devcloud;
using testsupport::devcloud_options;

// Each case runs the agent with one configuration fault and expects status 1, its message, exactly
// one "Starting Corlan Client" line and no "Stopping" line, so the agent announces its start
// before it checks the configuration and never reaches its stop.
TEST(E2eCommandLine, ConfigurationErrorsExitWithStatus1) {
  // A well-formed base64 token lets the --token cases get past the credential check to the port,
  // forward, log level and priority checks they aim at.
  const std::string token = base64_encode(R"({"camid":1,"cmngrid":1,"corlan":"localhost"})");
  struct error_case {
    const char* name;
    agent_command command;
    std::string message;  // all of stderr besides the "Starting" log line
  };
  // The API password is supplied for the serial cases so they fail for their own fault, not for a
  // missing password; only "serial without password" leaves the environment empty.
  const std::vector<std::string> device_env = {"QOR_API_PASSWORD=secret"};
  // The "without value" cases end with the option itself, so it has no argument; "forward without
  // port separator" expects no text besides log lines, yet still exits with status 1, while the
  // empty-port case gets the format message instead.
  const error_case cases[] = {
      {"no forward",
       {{"--serial", serial}, device_env},
       "Need at least one forward specified. Format: -f name:proto:host:port (e.g. -f fwd1:http:127.0.0.1:80)\n"},
      {"no serial and no token",
       {{"-f", forward}, device_env},
       "No auth token or device serial specified. Format: --serial DEVICE_SERIAL or --token "
       "AUTH_TOKEN_BASE64_ENCODED\n"},
      {"serial without password",
       {{"--serial", serial, "-f", forward}, {}},
       "No QOR API password set. Use env variable QOR_API_PASSWORD\n"},
      {"port 0", {{"--token", token, "-f", forward, "--port", "0"}, {}}, "server port must be 1-65535\n"},
      {"port 65536", {{"--token", token, "-f", forward, "--port", "65536"}, {}}, "server port must be 1-65535\n"},
      {"port not a number", {{"--token", token, "-f", forward, "--port", "44x"}, {}}, "server port must be 1-65535\n"},
      {"QOR_SERVER_PORT 0",
       {{"--token", token, "-f", forward}, {"QOR_SERVER_PORT=0"}},
       "server port must be 1-65535\n"},
      {"port without value",
       {{"--token", token, "-f", forward, "--port"}, {}},
       "server port format: --port PORT (e.g. --port 8443)\n"},
      {"ca file without value",
       {{"--token", token, "-f", forward, "--ca-file"}, {}},
       "CA file format: --ca-file /path/to/ca.pem\n"},
      {"token without value",
       {{"-f", forward, "--token"}, {}},
       "auth token format: --token token (e.g. --token BASE64_ENCODED_TOKEN)\n"},
      {"serial too long",
       {{"--serial", std::string(256, 's'), "-f", forward}, device_env},
       "device serial is too long\n"},
      {"forward without port separator", {{"--token", token, "-f", "a:tcp:host"}, {}}, ""},
      {"forward with empty port",
       {{"--token", token, "-f", "a:tcp:host:"}, {}},
       "forward argument format 4: -f name:proto:host:port (e.g. -f fwd1:http:127.0.0.1:80)\n"},
      {"forward proto",
       {{"--token", token, "-f", "a:udp:host:53"}, {}},
       "forward proto must be one of: http, https, tcp\n"},
      {"forward port 65536", {{"--token", token, "-f", "a:tcp:h:65536"}, {}}, "forward port is invalid\n"},
      {"unknown log level",
       {{"--token", token, "-f", forward, "-l", "verbose"}, {}},
       "log level argument format: -l option (e.g. -l debug, -l info, -l error)\n"},
      {"unknown priority",
       {{"--token", token, "-f", forward, "-p", "cam"}, {}},
       "--priority name 'cam' does not match any -f forward name\n"},
  };
  for (const error_case& c : cases) {
    // SCOPED_TRACE tags every failure in this iteration with the case name, since all cases share
    // the same assertions.
    SCOPED_TRACE(c.name);
    auto agent = launch(c.command);
    ASSERT_TRUE(agent);
    // wait_exit yields an optional, so a run with another status fails here, and so does one for
    // which no status was obtained within `quick`.
    EXPECT_EQ(agent->wait_exit(quick), std::optional<int>(1)) << describe(*agent);
    // Log lines are stripped so the whole remaining stderr can be compared exactly with the
    // configuration message.
    EXPECT_EQ(without_log_lines(agent->err()), c.message) << describe(*agent);
    EXPECT_EQ(occurrences(agent->err(), "Starting Corlan Client\n"), 1u) << describe(*agent);
    EXPECT_EQ(occurrences(agent->err(), "Stopping"), 0u);
    EXPECT_EQ(agent->out(), "");
  }
}

// --help and --version exit with status 0 and leave stderr empty, even when other options are
// present or a port that would fail validation comes first.
TEST(E2eCommandLine, HelpAndVersionAnswerWithoutStarting) {
  struct info_case {
    std::vector<std::string> args;
    std::string stdout_start;
    bool whole;  // stdout is exactly stdout_start
  };
  // The second case places --version amid a serial and a forward and still expects only the
  // version line; the fourth puts an invalid port 0 before --help and still expects usage text and
  // status 0.
  const info_case cases[] = {
      {{"--version"}, "2.4.6\n", true},
      {{"--serial", serial, "--version", "-f", forward}, "2.4.6\n", true},
      {{"--help"}, "Usage: corlan-client (--serial SERIAL | --token TOKEN) -f name:proto:host:port [options]\n", false},
      {{"--port", "0", "--help"}, "Usage: corlan-client ", false},
  };
  for (const info_case& c : cases) {
    // The trace joins the first and last argument, for example "--serial ... " followed by the
    // forward spec, which tells apart cases that start alike.
    SCOPED_TRACE(c.args.front() + " ... " + c.args.back());
    auto agent = launch({c.args, {}});
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->wait_exit(quick), std::optional<int>(0)) << describe(*agent);
    const std::string out = agent->out();
    // Help text is checked only by prefix; compare returns 0 only when out begins with
    // stdout_start, so a stdout shorter than the prefix also fails.
    if (c.whole) EXPECT_EQ(out, c.stdout_start);
    else EXPECT_EQ(out.compare(0, c.stdout_start.size(), c.stdout_start), 0) << out;
    EXPECT_EQ(agent->err(), "");
  }
  // A separate --help run checks that every option and the password variable appear anywhere in
  // the usage text, by plain substring search.
  auto help = launch({{"--help"}, {}});
  ASSERT_TRUE(help);
  ASSERT_EQ(help->wait_exit(quick), std::optional<int>(0));
  for (const char* option : {"--serial", "--token", "--forward", "--port", "--ca-file", "--insecure", "--http",
                             "--version", "QOR_API_PASSWORD"})
    EXPECT_NE(help->out().find(option), std::string::npos) << option;
}

// SIGINT ends the run with status 0 wherever it finds the agent: waiting for
// a slow token retry, between tunnel attempts, during an HTTP retry backoff,
// or with the tunnel up.
TEST(E2eCommandLine, InterruptStopsAnyPhaseWithStatus0) {
  // Each status field scripts one answer for its service in the devcloud; 0 leaves that service
  // answering normally.
  struct phase {
    const char* name;
    int token_status;      // 0: no script
    int proxy_api_status;  // 0: no script
    int tunnel_status;     // 0: no script
    std::string wait_for;
  };
  // Each wait_for is a log line that marks the phase: a 401 from the token service leads to the 60
  // s retry, a 503 to the short backoff, a 502 from the proxy API or the tunnel to their retries,
  // and no script lets the tunnel come up.
  const phase phases[] = {
      {"slow token retry pending", 401, 0, 0, "Scheduling auth token retry in 60 s"},
      {"token retry backoff", 503, 0, 0, "Got HTTP 503 response from auth token service\n"},
      {"endpoint retry backoff", 0, 502, 0, "Got HTTP 502 response from proxy api websocket endpoint\n"},
      {"tunnel reconnect backoff", 0, 0, 502, "CLIENT_CONNECTION_ERROR ("},
      {"tunnel up", 0, 0, 0, "websocket_callback: established\n"},
  };
  for (const phase& ph : phases) {
    SCOPED_TRACE(ph.name);
    // Every phase gets a fresh devcloud with the single device ABC-1, so scripted answers from one
    // phase never reach the next.
    devcloud_options o;
    o.devices = {"ABC-1:secret"};
    devcloud dc(o);
    ASSERT_TRUE(dc.ready());
    if (ph.token_status) dc.script("token", ph.token_status, "{}");
    if (ph.proxy_api_status) dc.script("proxy_api", ph.proxy_api_status, "{}");
    if (ph.tunnel_status) dc.script("tunnel", ph.tunnel_status);
    auto agent = launch(device_mode(dc));
    ASSERT_TRUE(agent);
    // SIGINT is sent only once the phase's marker line has appeared, so the interrupt lands in
    // that phase and not earlier.
    ASSERT_TRUE(agent->wait_for_stderr(ph.wait_for, quick)) << describe(*agent);
    interrupt_and_expect_exit_0(*agent);
    // in_order requires the stop line after the phase marker, showing the stop came from the
    // interrupt.
    EXPECT_TRUE(in_order(agent->err(), {ph.wait_for, "Stopping Corlan Client\n"}));
    EXPECT_EQ(occurrences(agent->err(), "Stopping Corlan Client"), 1u);
    // No "Rebooting" and a single "Starting" line show the interrupt ended the run and did not
    // restart the agent.
    EXPECT_EQ(occurrences(agent->err(), "Rebooting"), 0u);
    EXPECT_EQ(occurrences(agent->err(), "Starting Corlan Client"), 1u);
  }
}

}  // namespace

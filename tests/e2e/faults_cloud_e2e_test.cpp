// End-to-end faults on the cloud side: the cloud crashing and coming back on
// the same port, sequences of refusals and unusable answers from the token
// service, the proxy API and the tunnel upgrade, and servers that break the
// TLS handshake or speak no protocol at all.
#include "agent_runner.h"
#include "tcp_tools.h"

#include <gtest/gtest.h>

namespace {

using namespace e2e;
using testsupport::describe;
using testsupport::devcloud;
using testsupport::devcloud_options;
using testsupport::exchange_result;
using testsupport::tcp_service;

// Prefix of the log line for a token request that failed to connect; counting it measures how many
// retries have happened.
const std::string token_failure = "qor_token_api_callback: CLIENT_CONNECTION_ERROR: ";

TEST(E2eFaultsCloud, CrashedCloudIsRetriedWithBackoffAndTheTunnelComesBack) {
  // The first devcloud keeps its state in this directory, so the second can reuse the same server
  // certificate, key and CA, which the agent still trusts.
  testsupport::temp_dir state;
  ASSERT_TRUE(state.ok());
  // One free port is fixed up front because the agent keeps contacting the port it started with;
  // the restarted cloud must listen there.
  const std::string port = std::to_string(testsupport::free_local_port());
  devcloud_options first_options = with_device();
  first_options.extra_args = {"--port", port, "--state-dir", state.path()};
  auto first = std::make_unique<devcloud>(first_options);
  ASSERT_TRUE(first->ready());
  // An echo service is the forward target, so data sent through the public port returns unchanged.
  tcp_service echo({tcp_service::kind::echo});
  auto agent = launch(with_forwards(device_mode(*first), {local_forward("web", echo.port())}));
  // The crash is only meaningful once the tunnel is up; otherwise the test would cover an initial
  // connect failure.
  ASSERT_TRUE(first->wait_for_tunnel(quick)) << describe(*agent);

  first->crash();
  // Nothing listens now: the agent keeps asking the token service, 1, 2, 3 s apart.
  const auto crashed = std::chrono::steady_clock::now();
  // Three connection failures are awaited with room for the backoff of their retries.
  ASSERT_TRUE(wait_for_count(*agent, token_failure, 3, quick + retry_window)) << describe(*agent);
  // 5500 ms leaves half a second of the 6 s of backoff for jitter.
  EXPECT_GE(std::chrono::steady_clock::now() - crashed, 5500ms) << "1 + 2 + 3 s of backoff, less their jitter";
  // The tunnel close is logged first, then each token request is followed by its own connection
  // failure.
  EXPECT_TRUE(in_order(agent->err(), {"websocket_callback: closed\n", "Requesting auth token from", token_failure,
                                      "Requesting auth token from", token_failure}));
  // Connection failures alone leave the agent running; it neither exits nor restarts.
  EXPECT_TRUE(agent->running());

  // The same cloud comes back with the same certificate on the same port.
  devcloud_options second_options = with_device();
  // The second devcloud is given the first one's certificate, key and CA from the state directory,
  // so the agent's TLS check still passes after the comeback.
  second_options.extra_args = {"--port", port,
                               "--cert", state.file("server.pem"),
                               "--key",  state.file("server.key"),
                               "--ca",   state.file("ca.pem")};
  devcloud second(second_options);
  ASSERT_TRUE(second.ready());
  // retry_window is added because the agent may be in the middle of a backoff wait when the cloud
  // returns.
  ASSERT_TRUE(second.wait_for_tunnel(quick + retry_window)) << describe(*agent);
  exchange_result r;
  run_pumping(second, *agent, [&] {
    // The digest of what came back must equal the digest of the pattern made with the same
    // arguments, so the bytes crossed the new tunnel and the echo service intact.
    r = testsupport::stream_exchange(second.public_port("web"), 5, 1 << 20, 1 << 20, false, transfer_timeout);
  });
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.received_sha, testsupport::pattern_sha256(5, 1 << 20));
  // No "Rebooting" line: the recovery came from retries, not a restart.
  EXPECT_EQ(occurrences(agent->err(), "Rebooting"), 0u);
  interrupt_and_expect_exit_0(*agent);
}

// --- answer sequences ------------------------------------------------------

struct scripted {
  const char* service;
  int status;
  std::string body;
  // With close set the connection ends without a usable answer; the expected lines show the agent
  // logging a connection error for it.
  bool close = false;
};

// How a sequence ends, matching the four branches of the switch in EndsAsItsLastAnswerSays.
enum class outcome { connects, restarts, schedules_retry, stops };

struct sequence_case {
  const char* name;
  bool token_mode;
  std::vector<scripted> answers;
  std::vector<std::string> lines;  // in this order
  outcome end;
};

// gtest prints a parameter through PrintTo, so failures show the case name instead of the struct's
// bytes.
void PrintTo(const sequence_case& c, std::ostream* os) { *os << c.name; }

// Builders for the exact log lines the agent writes on an HTTP status from each of the three
// services.
std::string token_head(int status) {
  return "Got HTTP " + std::to_string(status) + " response from auth token service\n";
}
std::string endpoint_head(int status) {
  return "Got HTTP " + std::to_string(status) + " response from proxy api websocket endpoint\n";
}
std::string upgrade_head(int status) {
  return "Got HTTP " + std::to_string(status) + " response from websocket endpoint\n";
}
// Endpoint answers with a proxy_id but missing the domain or the path, each rejected by name in
// the log.
const char* const no_domain = R"({"path":"/tunnel/1","proxy_id":"p-2"})";
const char* const no_path = R"({"domain":"localhost","proxy_id":"p-2"})";

class E2eFaultsSequence : public ::testing::TestWithParam<sequence_case> {};

// The scripted answers are queued in order before launch; a token-mode run gets a token minted for
// ABC-1, and the token-mode cases script only proxy_api answers.
TEST_P(E2eFaultsSequence, EndsAsItsLastAnswerSays) {
  const sequence_case& c = GetParam();
  devcloud dc(with_device());
  ASSERT_TRUE(dc.ready());
  for (const scripted& s : c.answers) dc.script(s.service, s.status, s.body, 1, s.close);
  auto agent = launch(c.token_mode ? token_mode(dc, dc.mint_token("ABC-1")) : device_mode(dc));
  ASSERT_TRUE(agent);
  // Up to four retries: 1 + 2 + 3 + 4 s plus jitter.
  const auto patience = quick + 2 * retry_window;
  switch (c.end) {
    // connects: once the scripted answers are used up the tunnel comes up; the run must not have
    // stopped on the way.
    case outcome::connects:
      ASSERT_TRUE(agent->wait_for_stderr("websocket_callback: established\n", patience)) << describe(*agent);
      EXPECT_TRUE(in_order(agent->err(), c.lines));
      EXPECT_EQ(occurrences(agent->err(), "Stopping"), 0u);
      interrupt_and_expect_exit_0(*agent);
      break;
    case outcome::restarts:
      // restarts: a 403 makes the agent log the reboot line; the helper then checks the restart up
      // to the last expected line and interrupts it.
      ASSERT_TRUE(agent->wait_for_stderr(reboot_line, patience)) << describe(*agent);
      EXPECT_TRUE(in_order(agent->err(), c.lines));
      expect_restart_then_interrupt(*agent, c.lines.back());
      break;
    case outcome::schedules_retry:
      // schedules_retry: a 401 leads to the 60 s token retry while the agent keeps running.
      ASSERT_TRUE(agent->wait_for_stderr("Scheduling auth token retry in 60 s", patience)) << describe(*agent);
      EXPECT_TRUE(in_order(agent->err(), c.lines));
      EXPECT_TRUE(agent->running());
      interrupt_and_expect_exit_0(*agent);
      break;
    case outcome::stops:
      // stops: the agent exits on its own with status 0, here after a 404 from the proxy API, and
      // never reboots.
      EXPECT_EQ(agent->wait_exit(patience), std::optional<int>(0)) << describe(*agent);
      EXPECT_TRUE(in_order(agent->err(), c.lines));
      EXPECT_EQ(occurrences(agent->err(), "Rebooting"), 0u);
      break;
  }
}

// In the first case "<html>garbage" is 13 bytes and gives the parse error with that count, the
// closed connection gives token_failure, and the later 200 line is the answer that delivers the
// token; "{\"token\":1}" is 11 bytes in the second case and lacks access_token.
INSTANTIATE_TEST_SUITE_P(
    Answers, E2eFaultsSequence,
    ::testing::Values(
        sequence_case{"TokenErrorsGarbageAndAClosedConnectionThenSuccess",
                      false,
                      {{"token", 500, "oops"},
                       {"token", 200, "<html>garbage"},
                       {"token", 200, "", true},
                       {"token", 503, ""}},
                      {token_head(500), "Unable to parse JSON response: 13 bytes\n", token_failure, token_head(503),
                       token_head(200), "Successfully received auth token\n", "websocket_callback: established\n"},
                      outcome::connects},
        sequence_case{"TokenErrorsThenForbidden",
                      false,
                      {{"token", 500, "oops"}, {"token", 200, "{\"token\":1}"}, {"token", 403, "{}"}},
                      {token_head(500), "Unable to find access_token in JSON response: 11 bytes\n", token_head(403)},
                      outcome::restarts},
        sequence_case{"TokenClosedAndErrorThenUnknown",
                      false,
                      {{"token", 200, "", true}, {"token", 502, ""}, {"token", 401, "{}"}},
                      {token_failure, token_head(502), token_head(401),
                       "Access token not found on provisioning server\n"},
                      outcome::schedules_retry},
        sequence_case{"ProxyApiErrorsAndIncompleteEndpointsThenSuccess",
                      true,
                      {{"proxy_api", 502, "bad gateway"},
                       {"proxy_api", 200, no_domain},
                       {"proxy_api", 200, no_path},
                       {"proxy_api", 200, "", true}},
                      {endpoint_head(502), std::string("Unable to find domain in JSON response: ") + no_domain,
                       std::string("Unable to find path in JSON response: ") + no_path, "CLIENT_CONNECTION_ERROR",
                       "Successfully received ws endpoint\n", "websocket_callback: established\n"},
                      outcome::connects},
        sequence_case{"ProxyApiErrorsThenForbidden",
                      true,
                      {{"proxy_api", 502, ""}, {"proxy_api", 200, no_domain}, {"proxy_api", 403, "{}"}},
                      {endpoint_head(502), "Unable to find domain", endpoint_head(403)},
                      outcome::restarts},
        sequence_case{"ProxyApiIncompleteThenNotFound",
                      true,
                      {{"proxy_api", 200, no_path}, {"proxy_api", 404, "{}"}},
                      {"Unable to find path", endpoint_head(404), "Stopping Corlan Client\n"},
                      outcome::stops},
        sequence_case{"UpgradeRefusalsAndAClosedConnectionThenSuccess",
                      false,
                      {{"tunnel", 503, ""}, {"tunnel", 508, ""}, {"tunnel", 502, ""}, {"tunnel", 101, "", true}},
                      {upgrade_head(503), upgrade_head(508), upgrade_head(502), "CLIENT_CONNECTION_ERROR (",
                       "websocket_callback: established\n"},
                      outcome::connects},
        sequence_case{"UpgradeRefusalsThenForbidden",
                      false,
                      {{"tunnel", 508, ""}, {"tunnel", 503, ""}, {"tunnel", 403, ""}},
                      {upgrade_head(508), upgrade_head(503), upgrade_head(403)},
                      outcome::restarts}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// --- TLS and protocol faults -----------------------------------------------

// Servers the agent must not trust or cannot talk to. The agent retries with
// its backoff, stays up, and nothing it sends carries the API password in clear.
TEST(E2eFaultsTls, BrokenHandshakesAndStrangersAreRetriedWithBackoff) {
  // Each case is served by a server that writes `answer` and closes; `http` chooses whether the
  // agent speaks plain HTTP or TLS to it.
  struct stranger_case {
    const char* name;
    std::string answer;  // what the tiny server writes before it closes
    bool http;
  };
  const stranger_case cases[] = {
      {"TLS, closes at once", "", false},
      {"TLS, answers garbage", std::string(200, '\x17'), false},
      {"TLS, answers plain HTTP", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", false},
      {"plain, closes at once", "", true},
      {"plain, answers garbage", "\x01\x02\x03 not http\r\n\r\n", true},
  };
  // Only the CA file of this devcloud is used, so TLS cases have a loadable CA that does not match
  // the rude server.
  devcloud ca_source;  // only for a CA file the agent can load
  ASSERT_TRUE(ca_source.ready());
  for (const stranger_case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::rude_server server(c.answer);
    // The serial and the password make the agent request a token from the rude server's port on
    // localhost.
    agent_command command{{"--serial", serial, "-f", forward, "--port", std::to_string(server.port())},
                          {"QOR_API_HOST=localhost", "QOR_API_PASSWORD=hunter-pass"}};
    if (c.http) command.args.push_back("--http");
    else command.args.insert(command.args.end(), {"--ca-file", ca_source.ca_file()});
    auto agent = launch(command);
    ASSERT_TRUE(agent);
    // Three accepted connections mean two retries have passed.
    ASSERT_TRUE(agent->wait_until([&] { return server.accepted() >= 3; }, quick + retry_window)) << describe(*agent);
    const auto times = server.accept_times();
    // times[0] to times[2] spans the 1 s and 2 s backoff waits; 2400 ms leaves 0.6 s for jitter.
    EXPECT_GE(times[2] - times[0], 2400ms) << "1 + 2 s of backoff, less their jitter";
    EXPECT_TRUE(agent->running()) << describe(*agent);
    // None of these servers may produce a token or a restart.
    EXPECT_EQ(occurrences(agent->err(), "Successfully received auth token"), 0u);
    EXPECT_EQ(occurrences(agent->err(), "Rebooting"), 0u);
    if (!c.http) {
      EXPECT_EQ(server.received().find("HUNTER-PASS"), std::string::npos) << "the password stays encrypted";
    }
    interrupt_and_expect_exit_0(*agent);
    EXPECT_EQ(agent->err().find("HUNTER-PASS"), std::string::npos);
  }
}

// A devcloud whose certificate the agent cannot trust: refused every time,
// retried with backoff, and no request ever reaches it. A CA file replaces
// the system's store, even where that store would trust the devcloud.
enum class trust { system_store, another_ca };

struct untrusted_case {
  const char* name;
  trust given;
  bool system_store_trusts_devcloud;  // OpenSSL's store file (SSL_CERT_FILE) is the devcloud's CA
};

void PrintTo(const untrusted_case& c, std::ostream* os) { *os << c.name; }

class E2eUntrustedCertificate : public ::testing::TestWithParam<untrusted_case> {};

// `trusted` is a second devcloud whose CA serves as the other CA; the certificate of dc is signed
// by its own CA, which the agent is never given.
TEST_P(E2eUntrustedCertificate, IsRefusedOnEveryRetry) {
  devcloud trusted;
  devcloud dc(with_device());
  ASSERT_TRUE(trusted.ready() && dc.ready());
  agent_command c = device_mode(dc);
  // The arguments are replaced whole so the only CA the agent may load is the one added below,
  // while device_mode's environment is kept.
  c.args = {"--serial", serial, "-f", forward, "--port", std::to_string(dc.port())};
  if (GetParam().given == trust::another_ca) c.args.insert(c.args.end(), {"--ca-file", trusted.ca_file()});
  // SSL_CERT_FILE points OpenSSL's default store at dc's CA; combined with --ca-file of another
  // CA, the refusal shows that the CA file takes the store's place.
  if (GetParam().system_store_trusts_devcloud) c.env.push_back("SSL_CERT_FILE=" + dc.ca_file());
  auto agent = launch(c);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(wait_for_count(*agent, token_failure, 3, quick + retry_window)) << describe(*agent);
  // Each token request to dc is followed by a connection failure, twice in a row.
  EXPECT_TRUE(in_order(agent->err(), {"Requesting auth token from " + at(dc), token_failure,
                                      "Requesting auth token from " + at(dc), token_failure}));
  EXPECT_TRUE(agent->running()) << describe(*agent);
  EXPECT_EQ(occurrences(agent->err(), "Successfully received auth token"), 0u);
  // No "Got HTTP" line: the handshake fails before any response is read.
  EXPECT_EQ(occurrences(agent->err(), "Got HTTP"), 0u);
  EXPECT_EQ(occurrences(agent->err(), "TLS setup failed"), 0u) << "a refused certificate is no setup failure";
  // Every request the devcloud recorded counts as a failure, because none should get past the
  // refused handshake.
  for (const testsupport::recorded_request& r : dc.requests()) ADD_FAILURE() << "request got through: " << r.path;
  interrupt_and_expect_exit_0(*agent);
}

// Three trust setups: the default store alone, another CA's file, and another CA's file while the
// store would trust dc.
INSTANTIATE_TEST_SUITE_P(Trust, E2eUntrustedCertificate,
                         ::testing::Values(untrusted_case{"NoCaFileSystemStore", trust::system_store, false},
                                           untrusted_case{"CaFileOfAnotherCa", trust::another_ca, false},
                                           untrusted_case{"CaFileOfAnotherCaSystemStoreTrustsCloud", trust::another_ca,
                                                          true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace

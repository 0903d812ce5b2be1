// End-to-end: how the real agent reacts to refusals and unusable answers of
// the token service and the proxy API, to unusable access tokens and to an
// invalid device serial: retry, restart, stop or exit, with the exact lines.
#include "agent_runner.h"

#include <gtest/gtest.h>

namespace {

using namespace e2e;
using testsupport::describe;
using testsupport::devcloud;
using testsupport::devcloud_options;
using testsupport::recorded_request;

std::string token_head(int status) {
  return "Got HTTP " + std::to_string(status) + " response from auth token service\n";
}

std::string endpoint_head(int status) {
  return "Got HTTP " + std::to_string(status) + " response from proxy api websocket endpoint\n";
}

// --- token service ---------------------------------------------------------

// Any 4xx other than 401 from the token service: restart after the delay.
TEST(E2eTokenServiceRefusal, RestartsOnClientErrorsOtherThan401) {
  for (int status : {400, 403, 404, 429}) {
    SCOPED_TRACE(status);
    devcloud dc(with_device());
    ASSERT_TRUE(dc.ready());
    dc.script("token", status, R"({"error":"refused"})");
    auto agent = launch(device_mode(dc));
    ASSERT_TRUE(agent);
    expect_restart_then_interrupt(*agent, token_head(status));
    EXPECT_EQ(occurrences(agent->err(), "Requesting websocket endpoint"), 0u);
    EXPECT_EQ(dc.requests("token").size(), 1u);
  }
}

// The devcloud's own 403 for a wrong password, with the password as sent.
TEST(E2eTokenServiceRefusal, WrongPasswordRestarts) {
  devcloud dc(with_device("ABC-1:other"));
  ASSERT_TRUE(dc.ready());
  auto agent = launch(device_mode(dc));
  ASSERT_TRUE(agent);
  expect_restart_then_interrupt(*agent, token_head(403));
  const std::vector<recorded_request> tokens = dc.requests("token");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].authorization, "SECRET");
  EXPECT_EQ(tokens[0].status, 403);
}

// 401 (scripted, and the devcloud's own for an unknown serial): the slow
// schedule, first retry in 60 s; nothing else is requested meanwhile.
TEST(E2eTokenServiceRefusal, UnknownDeviceSchedulesRetryInSixtySeconds) {
  for (bool scripted : {true, false}) {
    SCOPED_TRACE(scripted ? "scripted 401" : "unknown serial");
    devcloud dc(scripted ? with_device() : devcloud_options{});
    ASSERT_TRUE(dc.ready());
    if (scripted) dc.script("token", 401, R"({"error":"no token yet"})");
    auto agent = launch(device_mode(dc));
    ASSERT_TRUE(agent);
    const std::string schedule =
        "Scheduling auth token retry in 60 s (attempt 1/43; first 15 @ 60s, then exp from 120s cap 3600s)\n";
    ASSERT_TRUE(agent->wait_for_stderr(schedule, quick)) << describe(*agent);
    EXPECT_TRUE(in_order(agent->err(), {token_head(401), "Access token not found on provisioning server\n", schedule}));
    EXPECT_TRUE(agent->running());
    interrupt_and_expect_exit_0(*agent);
    EXPECT_TRUE(in_order(agent->err(), {schedule, "Stopping Corlan Client\n"}));
    EXPECT_EQ(occurrences(agent->err(), "Rebooting"), 0u);
    EXPECT_EQ(occurrences(agent->err(), "Requesting auth token"), 1u);
    EXPECT_EQ(dc.requests("token").size(), 1u);
    EXPECT_TRUE(dc.requests("proxy_api").empty());
  }
}

// A 200 whose body holds no usable token: the failure line names the body's
// length, never the body (it may hold a token), and the request is retried.
TEST(E2eTokenServiceBody, UnusableBodyIsRetriedWithoutLoggingIt) {
  struct body_case {
    std::string body;
    std::string line;
  };
  const std::string hidden = "c2VjcmV0LXRva2VuLXRleHQ=";
  const body_case cases[] = {
      {"access_token=" + hidden, "Unable to parse JSON response: "},
      {R"({"access_token":")" + hidden, "Unable to parse JSON response: "},
      {R"({"token":")" + hidden + R"("})", "Unable to find access_token in JSON response: "},
      {R"({"access_token":12,"hint":")" + hidden + R"("})", "Unable to find access_token in JSON response: "},
      {R"({"access_token":{"value":")" + hidden + R"("}})", "Unable to find access_token in JSON response: "},
  };
  for (const body_case& c : cases) {
    SCOPED_TRACE(c.body);
    devcloud dc(with_device());
    ASSERT_TRUE(dc.ready());
    dc.script("token", 200, c.body);
    auto agent = launch(device_mode(dc));
    ASSERT_TRUE(agent);
    ASSERT_TRUE(agent->wait_for_stderr("Successfully received auth token\n", quick + retry_window)) << describe(*agent);
    const std::string line = c.line + std::to_string(c.body.size()) + " bytes\n";
    EXPECT_TRUE(in_order(agent->err(), {token_head(200), line, "Requesting auth token from " + at(dc),
                                        "Successfully received auth token\n"}));
    EXPECT_EQ(agent->err().find(hidden), std::string::npos) << describe(*agent);
    EXPECT_EQ(dc.requests("token").size(), 2u);
    interrupt_and_expect_exit_0(*agent);
  }
}

// The member name is matched in any letter case.
TEST(E2eTokenServiceBody, AcceptsAccessTokenInCapitals) {
  devcloud dc(with_device());
  ASSERT_TRUE(dc.ready());
  const std::string token = dc.mint_token("ABC-1");
  dc.script("token", 200, R"({"ACCESS_TOKEN":")" + token + R"(","expires_in":3600})");
  auto agent = launch(device_mode(dc));
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->wait_for_stderr("Successfully received ws endpoint\n", quick)) << describe(*agent);
  EXPECT_EQ(dc.requests("token").size(), 1u);
  const std::vector<recorded_request> endpoints = dc.requests("proxy_api");
  ASSERT_GE(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].authorization, token);
  interrupt_and_expect_exit_0(*agent);
}

// --- device serial ---------------------------------------------------------

TEST(E2eDeviceSerial, InvalidSerialStopsWithoutAnyRequest) {
  struct serial_case {
    std::string given, logged;
  };
  const serial_case cases[] = {
      {"a.b", "A.B"},
      {"cam 1", "CAM 1"},
      {"ab/c", "AB/C"},
      {std::string(65, 'x'), std::string(65, 'X')},
      {"caf\xc3\xa9", "CAF\xc3\xa9"},
  };
  for (const serial_case& c : cases) {
    SCOPED_TRACE(c.given);
    devcloud dc(with_device());
    ASSERT_TRUE(dc.ready());
    agent_command command = device_mode(dc);
    command.args[1] = c.given;
    auto agent = launch(command);
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->wait_exit(quick), std::optional<int>(0)) << describe(*agent);
    EXPECT_TRUE(
        in_order(agent->err(), {"Device serial: " + c.logged + "\n", "Invalid device serial format: " + c.logged + "\n",
                                "Stopping Corlan Client\n"}));
    EXPECT_EQ(occurrences(agent->err(), "Requesting"), 0u);
    EXPECT_EQ(occurrences(agent->err(), "Rebooting"), 0u);
    EXPECT_TRUE(dc.requests().empty());
  }
}

// 64 characters of every admitted kind: valid, sent upper-cased in the path.
TEST(E2eDeviceSerial, LongestSerialWithAllAdmittedCharactersIsRequested) {
  const std::string given = "ab:cd_ef-" + std::string(55, 'q');
  std::string upper = given;
  for (char& ch : upper) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
  devcloud dc(with_device(upper + ":secret"));
  ASSERT_TRUE(dc.ready());
  agent_command command = device_mode(dc);
  command.args[1] = given;
  auto agent = launch(command);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->wait_for_stderr("Successfully received auth token\n", quick)) << describe(*agent);
  const std::vector<recorded_request> tokens = dc.requests("token");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].path, "/v1/token?serial_id=" + upper);
  interrupt_and_expect_exit_0(*agent);
}

// --- access token ----------------------------------------------------------

// Tokens that cannot name a proxy: the matching line, never the token or its
// decoded text, no endpoint request, and a restart.
TEST(E2eAccessToken, UnusableTokenRestartsWithoutLoggingIt) {
  struct token_case {
    std::string decoded;
    std::string line;
  };
  const token_case cases[] = {
      {"camid=1;cmngrid=1;corlan=localhost", "Invalid access token construction, unable to parse access token JSON\n"},
      {R"({"camid":"1","cmngrid":1,"corlan":"localhost"})", "Unable to find camid in access token\n"},
      {R"({"cmngrid":1,"corlan":"localhost"})", "Unable to find camid in access token\n"},
      {R"({"camid":1,"corlan":"localhost"})", "Unable to find cmngrid in access token\n"},
      {R"({"camid":1,"cmngrid":true,"corlan":"localhost"})", "Unable to find cmngrid in access token\n"},
      {R"({"camid":1,"cmngrid":1,"corlan":7})", "Unable to find proxy address in access token\n"},
      {R"({"camid":1,"cmngrid":1})", "Unable to find proxy address in access token\n"},
      {R"({"camid":1,"cmngrid":1,"corlan":")" + std::string(256, 'h') + R"("})",
       "Proxy address in access token is too long\n"},
  };
  for (const token_case& c : cases) {
    SCOPED_TRACE(c.decoded);
    devcloud dc;
    ASSERT_TRUE(dc.ready());
    const std::string token = base64_encode(c.decoded);
    auto agent = launch(token_mode(dc, token));
    ASSERT_TRUE(agent);
    expect_restart_then_interrupt(*agent, c.line);
    EXPECT_EQ(occurrences(agent->err(), "Requesting websocket endpoint"), 0u);
    EXPECT_TRUE(dc.requests().empty());
    for (const std::string& secret : {token, c.decoded, std::string("localhost"), std::string(64, 'h')}) {
      EXPECT_EQ(agent->err().find(secret), std::string::npos) << secret << "\n" << describe(*agent);
      EXPECT_EQ(agent->out().find(secret), std::string::npos) << secret;
    }
  }
}

// --- proxy API -------------------------------------------------------------

// 403 from the proxy API (scripted in device mode, and the devcloud's own for
// a token it did not mint): "Access token is invalid." and a restart.
TEST(E2eProxyApiRefusal, InvalidTokenRestarts) {
  for (bool device : {true, false}) {
    SCOPED_TRACE(device ? "device mode, scripted 403" : "token mode, token not minted");
    devcloud dc(with_device());
    ASSERT_TRUE(dc.ready());
    std::unique_ptr<testsupport::child_process> agent;
    if (device) {
      dc.script("proxy_api", 403, R"({"error":"invalid token"})");
      agent = launch(device_mode(dc));
    } else {
      agent = launch(token_mode(dc, base64_encode(R"({"camid":99,"cmngrid":1,"corlan":"localhost"})")));
    }
    ASSERT_TRUE(agent);
    expect_restart_then_interrupt(*agent, endpoint_head(403));
    EXPECT_TRUE(in_order(agent->err(), {endpoint_head(403), "Access token is invalid.", "Stopping Corlan Client\n"}));
    EXPECT_EQ(occurrences(agent->err(), "Trying to connect"), 0u);
    EXPECT_EQ(dc.requests("proxy_api").size(), 1u);
    EXPECT_EQ(dc.requests("token").size(), device ? 1u : 0u);
  }
}

// Any other 4xx: the agent stops by itself, exit status 0, no restart.
TEST(E2eProxyApiRefusal, OtherClientErrorsStopTheAgent) {
  for (int status : {400, 401, 404, 410}) {
    SCOPED_TRACE(status);
    devcloud dc;
    ASSERT_TRUE(dc.ready());
    dc.script("proxy_api", status, R"({"error":"gone"})");
    auto agent = launch(token_mode(dc, dc.mint_token()));
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->wait_exit(quick), std::optional<int>(0)) << describe(*agent);
    EXPECT_TRUE(in_order(agent->err(), {endpoint_head(status), "Stopping Corlan Client\n"}));
    EXPECT_EQ(occurrences(agent->err(), "Rebooting"), 0u);
    EXPECT_EQ(occurrences(agent->err(), "Access token is invalid."), 0u);
    EXPECT_EQ(occurrences(agent->err(), "Trying to connect"), 0u);
    EXPECT_EQ(dc.requests("proxy_api").size(), 1u);
  }
}

// A 200 without a usable endpoint: the failure line shows the body, retry.
TEST(E2eProxyApiBody, UnusableEndpointIsRetried) {
  struct body_case {
    std::string body;
    std::string line_start;
  };
  const body_case cases[] = {
      {"<html>proxy</html>", "Unable to parse JSON response: "},
      {R"({"path":"/tunnel/1","proxy_id":"p-2"})", "Unable to find domain in JSON response: "},
      {R"({"domain":5,"path":"/tunnel/1"})", "Unable to find domain in JSON response: "},
      {R"({"domain":"localhost","proxy_id":"p-2"})", "Unable to find path in JSON response: "},
      {R"({"domain":"localhost","path":["/tunnel/1"]})", "Unable to find path in JSON response: "},
  };
  for (const body_case& c : cases) {
    SCOPED_TRACE(c.body);
    devcloud dc;
    ASSERT_TRUE(dc.ready());
    dc.script("proxy_api", 200, c.body);
    auto agent = launch(token_mode(dc, dc.mint_token()));
    ASSERT_TRUE(agent);
    ASSERT_TRUE(agent->wait_for_stderr("Successfully received ws endpoint\n", quick + retry_window))
        << describe(*agent);
    EXPECT_TRUE(in_order(agent->err(), {endpoint_head(200), c.line_start + c.body + "\n",
                                        "Requesting websocket endpoint from " + at(dc), endpoint_head(200),
                                        "Successfully received ws endpoint\n"}));
    EXPECT_EQ(occurrences(agent->err(), "Successfully received ws endpoint"), 1u);
    EXPECT_EQ(occurrences(agent->err(), "Stored sticky cookie QOR_PROXY_STICKY=p-2"), 0u);
    EXPECT_EQ(dc.requests("proxy_api").size(), 2u);
    interrupt_and_expect_exit_0(*agent);
  }
}

// An endpoint without a usable proxy id opens the tunnel but stores no
// cookie, so the next endpoint request carries none.
TEST(E2eProxyApiBody, EndpointWithoutProxyIdSendsNoCookie) {
  const std::string bodies[] = {
      R"({"domain":"localhost","path":"/tunnel/9"})",
      R"({"domain":"localhost","path":"/tunnel/9","proxy_id":""})",
      R"({"domain":"localhost","path":"/tunnel/9","proxy_id":42})",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    devcloud dc;
    ASSERT_TRUE(dc.ready());
    dc.script("proxy_api", 200, body);
    dc.script("tunnel", 502);  // a second endpoint request follows
    auto agent = launch(token_mode(dc, dc.mint_token()));
    ASSERT_TRUE(agent);
    ASSERT_TRUE(agent->wait_for_stderr("Stored sticky cookie", quick + retry_window)) << describe(*agent);
    EXPECT_TRUE(
        in_order(agent->err(), {"Successfully received ws endpoint\n", "Trying to connect to " + at(dc) + "/tunnel/9\n",
                                "Requesting websocket endpoint from " + at(dc),
                                "Stored sticky cookie QOR_PROXY_STICKY=devcloud-1\n"}));
    EXPECT_EQ(occurrences(agent->err(), "Stored sticky cookie"), 1u);
    const std::vector<recorded_request> endpoints = dc.requests("proxy_api");
    ASSERT_GE(endpoints.size(), 2u);
    EXPECT_EQ(endpoints[0].cookie, "");
    EXPECT_EQ(endpoints[1].cookie, "");
    interrupt_and_expect_exit_0(*agent);
  }
}

// Once stored, the proxy id goes out with every later request, even after an
// answer that brings none.
TEST(E2eProxyApiBody, StickyCookieSurvivesAnswerWithoutProxyId) {
  devcloud dc;
  ASSERT_TRUE(dc.ready());
  dc.script("proxy_api", 200, R"({"domain":"localhost","path":"/tunnel/3","proxy_id":"edge-7"})");
  dc.script("proxy_api", 200, R"({"domain":"localhost","path":"/tunnel/4"})");
  dc.script("tunnel", 502, "", 2);  // both tunnels fail, so a third endpoint request follows
  auto agent = launch(token_mode(dc, dc.mint_token()));
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->wait_for_stderr("Stored sticky cookie QOR_PROXY_STICKY=devcloud-1\n", quick + 2 * retry_window))
      << describe(*agent);
  EXPECT_TRUE(in_order(agent->err(), {"Stored sticky cookie QOR_PROXY_STICKY=edge-7\n", "/tunnel/3\n",
                                      "Successfully received ws endpoint\n", "/tunnel/4\n",
                                      "Stored sticky cookie QOR_PROXY_STICKY=devcloud-1\n"}));
  const std::vector<recorded_request> endpoints = dc.requests("proxy_api");
  ASSERT_GE(endpoints.size(), 3u);
  EXPECT_EQ(endpoints[0].cookie, "");
  EXPECT_EQ(endpoints[1].cookie, "QOR_PROXY_STICKY=edge-7");
  EXPECT_EQ(endpoints[2].cookie, "QOR_PROXY_STICKY=edge-7");
  interrupt_and_expect_exit_0(*agent);
}

// --- both provisioning services --------------------------------------------

// One of the two services the agent asks before the tunnel, and how a test
// reaches it: the token service in device mode, the proxy API in token mode.
struct service_case {
  const char* name;
  const char* recorded;  // the devcloud's name for its requests
  bool device_mode;
  std::string (*head)(int status);
  const char* requesting;  // line of each request, before at(dc)
  const char* received;    // line of a usable answer
  const char* unparsed;    // line of a body that cannot be parsed, for an empty body
  bool only_two_requests;  // no further request follows a usable answer
};

const service_case services[] = {
    {"TokenService", "token", true, token_head, "Requesting auth token from ", "Successfully received auth token\n",
     "Unable to parse JSON response: 0 bytes\n", true},
    {"ProxyApi", "proxy_api", false, endpoint_head, "Requesting websocket endpoint from ",
     "Successfully received ws endpoint\n", "Unable to parse JSON response: \n", false},
};

void PrintTo(const service_case& service, std::ostream* os) { *os << service.name; }

class E2eProvisioningService : public ::testing::TestWithParam<service_case> {
 protected:
  static std::unique_ptr<devcloud> start_devcloud() {
    return std::make_unique<devcloud>(GetParam().device_mode ? with_device() : testsupport::devcloud_options{});
  }
  static std::unique_ptr<testsupport::child_process> launch_against(devcloud& dc) {
    return launch(GetParam().device_mode ? device_mode(dc) : token_mode(dc, dc.mint_token()));
  }
};

// Server errors: connection-level retry after 1-5 s, no restart, no stop.
TEST_P(E2eProvisioningService, RetriesServerErrorsSoon) {
  const service_case& service = GetParam();
  for (int status : {500, 502, 503}) {
    SCOPED_TRACE(status);
    auto dc = start_devcloud();
    ASSERT_TRUE(dc->ready());
    dc->script(service.recorded, status, "temporarily unavailable");
    auto agent = launch_against(*dc);
    ASSERT_TRUE(agent);
    ASSERT_TRUE(agent->wait_for_stderr(service.received, quick + retry_window)) << describe(*agent);
    EXPECT_TRUE(in_order(agent->err(),
                         {service.head(status), service.requesting + at(*dc), service.head(200), service.received}));
    const std::vector<recorded_request> requests = dc->requests(service.recorded);
    if (service.only_two_requests) {
      ASSERT_EQ(requests.size(), 2u);
    } else {
      ASSERT_GE(requests.size(), 2u);
    }
    EXPECT_EQ(requests[0].status, status);
    EXPECT_EQ(requests[1].status, 200);
    EXPECT_EQ(occurrences(agent->err(), "Rebooting"), 0u);
    EXPECT_EQ(occurrences(agent->err(), "Stopping"), 0u);
    interrupt_and_expect_exit_0(*agent);
  }
}

// A body longer than the agent's 10 KiB buffer is refused as a whole, like a
// body that cannot be parsed, and the request is retried. The bodies are
// valid JSON whose head and tail alone would also be valid JSON: a splice of
// the chunks that fit would pass for an answer that was never sent.
TEST_P(E2eProvisioningService, BodyLongerThanTheBufferIsRefusedWholeAndRetried) {
  const service_case& service = GetParam();
  const std::string pad(12000, 'x');
  auto dc = start_devcloud();
  ASSERT_TRUE(dc->ready());
  dc->script(service.recorded, 200,
             service.device_mode ? R"({"pad":")" + pad + R"(","access_token":")" + dc->mint_token("ABC-1") + R"("})"
                                 : R"({"pad":")" + pad + R"(","domain":"localhost","path":"/spliced"})");
  auto agent = launch_against(*dc);
  ASSERT_TRUE(agent->wait_for_stderr(service.received, quick + retry_window)) << describe(*agent);
  EXPECT_TRUE(
      in_order(agent->err(), {service.head(200), service.unparsed, service.requesting + at(*dc), service.received}));
  EXPECT_EQ(occurrences(agent->err(), service.received), 1u);
  EXPECT_EQ(occurrences(agent->err(), "/spliced"), 0u);
  EXPECT_EQ(dc->requests(service.recorded).size(), 2u);
  interrupt_and_expect_exit_0(*agent);
}

INSTANTIATE_TEST_SUITE_P(Services, E2eProvisioningService, ::testing::ValuesIn(services),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace

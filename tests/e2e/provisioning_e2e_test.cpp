// End-to-end: the real agent provisions itself against the real devcloud in
// device mode and in token mode, over verified TLS, over plain HTTP and with
// certificate checks off, and never logs its secrets.
#include "agent_runner.h"

#include <gtest/gtest.h>

namespace {

using namespace e2e;
using testsupport::describe;
using testsupport::devcloud;
using testsupport::devcloud_options;
using testsupport::recorded_request;

// The milestones of one successful pass of the chain, from the token request on.
std::vector<std::string> device_pass(const devcloud& dc) {
  return {"Requesting auth token from " + at(dc),
          "Got HTTP 200 response from auth token service\n",
          "Successfully received auth token\n",
          "Requesting websocket endpoint from " + at(dc) + "\n",
          "Got HTTP 200 response from proxy api websocket endpoint\n",
          "Stored sticky cookie QOR_PROXY_STICKY=devcloud-1\n",
          "Successfully received ws endpoint\n",
          "Trying to connect to " + at(dc) + "/tunnel/1\n"};
}

const std::string first_token_json = R"({"camid":1,"cmngrid":1,"corlan":"localhost"})";

TEST(E2eDeviceMode, ProvisionsOverVerifiedTlsAndReconnectsThroughTheTokenService) {
  devcloud dc(with_device());
  ASSERT_TRUE(dc.ready());
  dc.script("tunnel", 502);  // the first tunnel fails: the agent runs the chain again from the token request
  auto agent = launch(device_mode(dc));
  ASSERT_TRUE(agent);
  const std::string trying = "Trying to connect to " + at(dc) + "/tunnel/1\n";
  ASSERT_TRUE(wait_for_count(*agent, trying, 2, quick + retry_window)) << describe(*agent);

  std::vector<std::string> expected = {"Starting Corlan Client\n", "Device serial: ABC-1\n"};
  for (const std::string& line : device_pass(dc)) expected.push_back(line);
  for (const std::string& line : device_pass(dc)) expected.push_back(line);
  EXPECT_TRUE(in_order(agent->err(), expected));
  EXPECT_EQ(agent->out(), "Forward [web] proto=http priority=bulk\n");

  const std::vector<recorded_request> tokens = dc.requests("token");
  ASSERT_GE(tokens.size(), 2u);
  for (const recorded_request& r : tokens) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/v1/token?serial_id=ABC-1");
    EXPECT_EQ(r.authorization, "SECRET");
    EXPECT_EQ(r.status, 200);
  }
  const std::vector<recorded_request> endpoints = dc.requests("proxy_api");
  ASSERT_GE(endpoints.size(), 2u);
  for (const recorded_request& r : endpoints) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/api/ws-endpoint");
    EXPECT_EQ(base64_decode(r.authorization), first_token_json) << r.authorization;
    EXPECT_EQ(r.status, 200);
  }
  EXPECT_EQ(endpoints[0].cookie, "") << "no proxy id is known before the first answer";
  EXPECT_EQ(endpoints[1].cookie, "QOR_PROXY_STICKY=devcloud-1");

  interrupt_and_expect_exit_0(*agent);
  EXPECT_TRUE(in_order(agent->err(), {trying, "Stopping Corlan Client\n"}));
  EXPECT_EQ(occurrences(agent->err(), "Rebooting"), 0u);
  EXPECT_EQ(occurrences(agent->err(), "Starting Corlan Client"), 1u);
}

TEST(E2eDeviceMode, SerialFromEnvironmentAndCustomPaths) {
  devcloud dc(with_custom_paths());
  ASSERT_TRUE(dc.ready());
  agent_command c{{"-f", forward},
                  {"QOR_API_HOST=localhost", "QOR_API_PASSWORD=pw-7", "DEVICE_SERIAL=dev_7",
                   "QOR_API_PATH=/prov/token?serial_id=%s&v=2", "PROXY_API_PATH=/prov/ws-endpoint"}};
  for (const std::string& a : connection_args(dc)) c.args.push_back(a);
  auto agent = launch(c);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->wait_for_stderr("Successfully received ws endpoint\n", quick)) << describe(*agent);
  EXPECT_TRUE(in_order(agent->err(), {"Device serial: DEV_7\n", "Successfully received auth token\n"}));
  expect_custom_path_requests(dc);
  interrupt_and_expect_exit_0(*agent);
}

// The token given on the command line or in AUTH_TOKEN: no token request at all.
TEST(E2eTokenMode, GoesStraightToTheProxyApiAndReconnectsThere) {
  for (bool from_environment : {false, true}) {
    SCOPED_TRACE(from_environment ? "AUTH_TOKEN" : "--token");
    devcloud dc;
    ASSERT_TRUE(dc.ready());
    const std::string token = dc.mint_token();
    dc.script("tunnel", 502);  // the first tunnel fails: the agent asks the proxy API again
    agent_command c = token_mode(dc, token);
    if (from_environment) {
      c.args.erase(c.args.begin(), c.args.begin() + 2);
      c.env.push_back("AUTH_TOKEN=" + token);
    }
    auto agent = launch(c);
    ASSERT_TRUE(agent);
    const std::string trying = "Trying to connect to " + at(dc) + "/tunnel/1\n";
    ASSERT_TRUE(wait_for_count(*agent, trying, 2, quick + retry_window)) << describe(*agent);
    const std::string err = agent->err();
    EXPECT_TRUE(
        in_order(err, {"Starting Corlan Client\n", "Requesting websocket endpoint from " + at(dc) + "\n",
                       "Got HTTP 200 response from proxy api websocket endpoint\n",
                       "Stored sticky cookie QOR_PROXY_STICKY=devcloud-1\n", "Successfully received ws endpoint\n",
                       trying, "Requesting websocket endpoint from " + at(dc) + "\n", trying}));
    EXPECT_EQ(occurrences(err, "Device serial"), 0u);
    EXPECT_EQ(occurrences(err, "auth token"), 0u);
    EXPECT_TRUE(dc.requests("token").empty());
    const std::vector<recorded_request> endpoints = dc.requests("proxy_api");
    ASSERT_GE(endpoints.size(), 2u);
    EXPECT_EQ(endpoints[0].authorization, token) << "the token goes out exactly as given";
    EXPECT_EQ(endpoints[0].cookie, "");
    EXPECT_EQ(endpoints[1].authorization, token);
    EXPECT_EQ(endpoints[1].cookie, "QOR_PROXY_STICKY=devcloud-1");
    interrupt_and_expect_exit_0(*agent);
  }
}

// Member names of the decoded token are matched in any letter case, and the
// token itself is sent unchanged.
TEST(E2eTokenMode, AcceptsTokenMembersInCapitals) {
  devcloud dc;
  ASSERT_TRUE(dc.ready());
  const std::string token = base64_encode(R"({"CAMID":4,"CMNGRID":2,"CORLAN":"localhost","extra":[1]})");
  auto agent = launch(token_mode(dc, token));
  ASSERT_TRUE(agent);
  // The devcloud did not mint this token: it answers 403 and the agent restarts.
  expect_restart_then_interrupt(*agent, "Requesting websocket endpoint from " + at(dc) + "\n");
  const std::vector<recorded_request> endpoints = dc.requests("proxy_api");
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].authorization, token);
  EXPECT_EQ(endpoints[0].status, 403);
}

// The API password (as given and upper-cased), the access token and its
// decoded text never reach stdout or stderr, whatever the log level.
TEST(E2eSecrets, NeverLoggedAtAnyLevel) {
  const std::vector<std::vector<std::string>> log_options = {{}, {"--debug"}, {"-l", "debug"}, {"-l", "info"}};
  for (const std::vector<std::string>& options : log_options) {
    const std::string label = options.empty() ? "default" : options.back();
    SCOPED_TRACE(label);
    devcloud dc(with_device("ABC-1:Hunter-Pass-77"));
    ASSERT_TRUE(dc.ready());
    dc.script("tunnel", 502);
    agent_command c = device_mode(dc, "hunter-Pass-77");
    c.args.insert(c.args.end(), options.begin(), options.end());
    auto agent = launch(c);
    ASSERT_TRUE(agent);
    const std::string trying = "Trying to connect to " + at(dc) + "/tunnel/1\n";
    ASSERT_TRUE(wait_for_count(*agent, trying, 2, quick + retry_window)) << describe(*agent);
    interrupt_and_expect_exit_0(*agent);

    const std::vector<recorded_request> endpoints = dc.requests("proxy_api");
    ASSERT_FALSE(endpoints.empty());
    const std::string token = endpoints[0].authorization;
    ASSERT_EQ(base64_decode(token), first_token_json);
    for (const std::string& secret : {std::string("hunter-Pass-77"), std::string("HUNTER-PASS-77"), token,
                                      first_token_json, std::string(R"("corlan":"localhost")")}) {
      EXPECT_EQ(agent->out().find(secret), std::string::npos) << secret << "\n" << describe(*agent);
      EXPECT_EQ(agent->err().find(secret), std::string::npos) << secret << "\n" << describe(*agent);
    }
  }
}

// Ways to reach the devcloud that all end with a tunnel endpoint.
TEST(E2eTls, TrustedCaFromEnvironmentInsecureAndPlainHttpAllProvision) {
  struct way {
    const char* name;
    bool http_devcloud;
    std::vector<std::string> options;  // besides --serial, -f and --port
    const char* ca_variable;           // set to the devcloud's CA file, or null
    std::string stdout_line;
  };
  const way ways[] = {
      {"QOR_CA_FILE", false, {}, "QOR_CA_FILE", ""},
      // without a CA file the system's store decides; OpenSSL finds its file here
      {"system store", false, {}, "SSL_CERT_FILE", ""},
      {"--insecure", false, {"--insecure"}, nullptr, "--insecure argument: skip all certificate checks\n"},
      {"--http", true, {"--http"}, nullptr, "--http argument: switching to unencrypted HTTP\n"},
  };
  for (const way& w : ways) {
    SCOPED_TRACE(w.name);
    devcloud_options o = with_device();
    o.http = w.http_devcloud;
    devcloud dc(o);
    ASSERT_TRUE(dc.ready());
    agent_command c = device_mode(dc);
    c.args = {"--serial", serial, "-f", forward};
    c.args.insert(c.args.end(), w.options.begin(), w.options.end());
    c.args.insert(c.args.end(), {"--port", std::to_string(dc.port())});
    if (w.ca_variable) c.env.push_back(std::string(w.ca_variable) + "=" + dc.ca_file());
    auto agent = launch(c);
    ASSERT_TRUE(agent);
    ASSERT_TRUE(agent->wait_for_stderr("Trying to connect to " + at(dc) + "/tunnel/1\n", quick)) << describe(*agent);
    EXPECT_TRUE(in_order(agent->err(), device_pass(dc)));
    EXPECT_EQ(agent->out(), w.stdout_line + "Forward [web] proto=http priority=bulk\n");
    EXPECT_EQ(dc.requests("token").size(), 1u);
    interrupt_and_expect_exit_0(*agent);
  }
}

}  // namespace

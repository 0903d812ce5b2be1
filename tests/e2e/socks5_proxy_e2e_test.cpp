// End-to-end: the agent behind an outbound SOCKS5 proxy, on the build whose
// event library has SOCKS5 (libwebsockets 4.5 from source). Real SOCKS5
// servers from Debian, started here on loopback with settings written here:
// danted (no authentication; its log records every CONNECT) and microsocks
// (user/password). Provisioning and the tunnel go through the proxy over
// verified TLS, byte-exact both ways; the tunnel reconnects through it; local
// forwards never use it; each way the proxy fails is named in one line and
// retried with the usual backoff; the credentials appear in no output.
#include "agent_runner.h"
#include "proxy_e2e_support.h"
#include "tcp_tools.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

namespace {

using namespace e2e;
using testsupport::child_process;
using testsupport::describe;
using testsupport::devcloud;
using testsupport::exchange_result;
using testsupport::read_file;
using testsupport::stream_exchange;
using testsupport::tcp_service;

constexpr const char* socks_user = "carol";
constexpr const char* socks_password = "Sx-93kLq";

#if defined(CORLAN_AGENT_HAS_SOCKS5)
constexpr bool agent_has_socks5 = true;
#else
constexpr bool agent_has_socks5 = false;
#endif

const char* const no_socks5 =
    "the agent's event library is built without SOCKS5 (Debian's libwebsockets); the build on libwebsockets 4.5 "
    "from source has it (scripts/test.sh --lws-source TARBALL)";

// A SOCKS5 server on 127.0.0.1: danted without authentication, or microsocks
// with user/password.
class socks_server {
 public:
  enum class kind { danted, microsocks };
  static const char* program(kind k) { return k == kind::danted ? "/usr/sbin/danted" : "/usr/bin/microsocks"; }
  static bool installed(kind k) { return access(program(k), X_OK) == 0; }

  // forbid: danted refuses every CONNECT by its rules.
  explicit socks_server(kind k, int port = 0, bool forbid = false) : kind_(k), port_(port ? port : unused_port()) {
    // danted gets its settings from a file written into its own temporary directory: it listens on
    // the chosen loopback port, asks for no authentication, and logs connects and disconnects to a
    // file there. Its socks rule passes or blocks every CONNECT from loopback according to forbid.
    // A port of 0 picks an unused one; passing a port lets a restarted server take the same
    // address again.
    if (k == kind::danted) {
      std::ofstream conf(dir_.file("danted.conf"));
      conf << "logoutput: " << dir_.file("danted.log") << "\ninternal: 127.0.0.1 port = " << port_
           << "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
           << "user.privileged: root\nuser.unprivileged: nobody\n"
           << "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: error connect disconnect\n}\n"
           << (forbid ? "socks block" : "socks pass") << " {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n"
           << "  log: error connect disconnect\n}\n";
      conf.close();
      proc_ =
          child_process::start({program(k), "-f", dir_.file("danted.conf"), "-p", dir_.file("danted.pid"), "-N", "1"});
    } else {
      // microsocks listens on loopback at port_ and asks for the fixed user name and password.
      proc_ = child_process::start(
          {program(k), "-i", "127.0.0.1", "-p", std::to_string(port_), "-u", socks_user, "-P", socks_password});
    }
    // The constructor waits up to quick until the port accepts TCP connections, so no agent is
    // pointed at a proxy that is still starting. A failure is only recorded: the object is still
    // built and the test fails later on its own checks.
    if (!proc_ || !proc_->wait_until([&] { return accepts_connections(port_); }, quick))
      ADD_FAILURE() << program(k) << " did not start on port " << port_ << (proc_ ? describe(*proc_) : "") << log();
  }
  int port() const { return port_; }
  // danted's log is its own file; microsocks's log is its stdout followed by its stderr, and empty
  // if the process never started.
  std::string log() const {
    if (kind_ == kind::danted) return read_file(dir_.file("danted.log"));
    return proc_ ? proc_->out() + proc_->err() : "";
  }
  // The CONNECTs the server made to the given port of loopback.
  size_t connects_to_port(int port) const {
    // A line counts when it holds either connect marker and ends with the separator plus the port.
    // The separator is "." for danted and ":" for microsocks. It is part of the suffix, so for
    // port 443 a line ending ".8443" does not count.
    std::istringstream lines(log());
    size_t n = 0;
    const std::string danted_end = "." + std::to_string(port);
    const std::string microsocks_end = ":" + std::to_string(port);
    for (std::string line; std::getline(lines, line);) {
      const bool connect =
          line.find("tcp/connect [:") != std::string::npos || line.find(": connected to ") != std::string::npos;
      const std::string& end = kind_ == kind::danted ? danted_end : microsocks_end;
      if (connect && line.size() >= end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0) n++;
    }
    return n;
  }
  // Counts connects to any destination, so a test can prove the proxy made no connection beyond
  // the ones it expects.
  size_t connects() const { return occurrences(log(), "tcp/connect [:") + occurrences(log(), ": connected to "); }
  // Credentials go into the URL only for microsocks. The password parameter lets the failure test
  // build a URL with a wrong one.
  std::string url(const std::string& password = socks_password) const {
    return "socks5://" + (kind_ == kind::microsocks ? std::string(socks_user) + ":" + password + "@" : "") +
           "127.0.0.1:" + std::to_string(port_);
  }

 private:
  kind kind_;
  testsupport::temp_dir dir_;
  int port_;
  std::unique_ptr<child_process> proc_;
};

// Checks the real password, the wrong one used by the failure test, and the "user:" prefix of a
// credentialed URL, so neither credential shows up in any form.
void expect_no_secret(const std::string& output) {
  EXPECT_EQ(output.find(socks_password), std::string::npos) << "the proxy password appears in the output";
  EXPECT_EQ(output.find("wrong-Pq55"), std::string::npos);
  EXPECT_EQ(output.find(std::string(socks_user) + ":"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The whole path through the proxy.

struct server_case {
  const char* name;
  socks_server::kind kind;
};

// Lets gtest print a parameter by its case name instead of its raw bytes.
void PrintTo(const server_case& c, std::ostream* os) { *os << c.name; }

class E2eThroughSocks5 : public ::testing::TestWithParam<server_case> {
 protected:
  void SetUp() override {
    // Skips instead of failing when the agent cannot use SOCKS5 or the server program is missing.
    if (!agent_has_socks5) GTEST_SKIP() << no_socks5;
    if (!socks_server::installed(GetParam().kind))
      GTEST_SKIP() << socks_server::program(GetParam().kind)
                   << " is not installed (scripts/bootstrap.sh installs dante-server and microsocks)";
  }
};

TEST_P(E2eThroughSocks5, ProvisioningTunnelAndDataGoThroughItByteExactAndTheTunnelReconnectsThroughIt) {
  // Only microsocks asks for credentials, so only then does the expected Proxy line end with the
  // authentication note.
  const bool auth = GetParam().kind == socks_server::kind::microsocks;
  devcloud dc(with_device());
  socks_server proxy(GetParam().kind);
  tcp_service echo({tcp_service::kind::echo});
  // The agent runs in device mode against the dev cloud, with one local forward "web" to the echo
  // service, and its cloud traffic sent through the proxy URL.
  auto agent = launch(through(with_forwards(device_mode(dc), {local_forward("web", echo.port())}), proxy.url()));
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent) << proxy.log();
  EXPECT_TRUE(agent->wait_for_stdout("Proxy: connecting to the cloud through socks5://127.0.0.1:" +
                                         std::to_string(proxy.port()) +
                                         (auth ? " with user/password authentication\n" : "\n"),
                                     quick));
  // The token request, the endpoint request and the tunnel each open one CONNECT to the dev
  // cloud's port. connects() being 3 as well shows the proxy made no other connection.
  EXPECT_EQ(proxy.connects_to_port(dc.port()), 3u) << "token, endpoint and tunnel each through one CONNECT:\n"
                                                   << proxy.log();
  EXPECT_EQ(proxy.connects(), 3u) << proxy.log();

  // 16 MiB both ways, byte-exact: the local service echoes what the public side sends.
  ASSERT_NO_FATAL_FAILURE(expect_echoed_exactly(dc, *agent, echo, 21, 16ull << 20));
  // The count is unchanged after 16 MiB each way through the forward, so the agent reached the
  // echo service directly.
  EXPECT_EQ(proxy.connects(), 3u) << "the local forward is reached directly, never through the proxy";

  // Dropping the tunnel on the cloud side makes the agent reconnect, which it must do through the
  // proxy again within quick plus the retry window.
  dc.drop_tunnel();
  ASSERT_TRUE(dc.wait_for_tunnel(quick + retry_window, 2)) << describe(*agent) << proxy.log();
  // The reconnect repeats token, endpoint and tunnel through the proxy, so the count grows from 3
  // to 6.
  EXPECT_EQ(proxy.connects_to_port(dc.port()), 6u) << "the reconnect's token, endpoint and tunnel:\n" << proxy.log();
  exchange_result r = stream_exchange(dc.public_port("web"), 22, 65536, 65536, false, quick);
  EXPECT_TRUE(r.ok) << "the new tunnel carries traffic: " << r.error;

  interrupt_and_expect_exit_0(*agent);
  // Both the agent's and the dev cloud's output are searched for credentials.
  expect_no_secret(agent->out() + agent->err() + dc.proc().out() + dc.proc().err());
  // A reconnect must not restart the agent.
  EXPECT_EQ(agent->err().find("Rebooting"), std::string::npos);
}

// The name generator gives instance names such as
// Servers/E2eThroughSocks5.<test>/DantedNoAuthentication.
INSTANTIATE_TEST_SUITE_P(Servers, E2eThroughSocks5,
                         ::testing::Values(server_case{"DantedNoAuthentication", socks_server::kind::danted},
                                           server_case{"MicrosocksUserPassword", socks_server::kind::microsocks}),
                         [](const ::testing::TestParamInfo<server_case>& i) { return std::string(i.param.name); });

TEST(E2eSocks5ProxyVariable, SocksProxyIsNotUsedByTheAgentNorByItsLibrary) {
  if (!agent_has_socks5) GTEST_SKIP() << no_socks5;
  if (!socks_server::installed(socks_server::kind::danted))
    GTEST_SKIP() << "danted is not installed (scripts/bootstrap.sh installs dante-server)";
  devcloud dc(with_device());
  socks_server proxy(socks_server::kind::danted);
  tcp_service echo({tcp_service::kind::echo});
  agent_command c = with_forwards(device_mode(dc), {local_forward("web", echo.port())});
  // The library reads socks_proxy for every vhost not told otherwise and
  // would send every connection, local forwards included, through it.
  c.env.push_back("socks_proxy=127.0.0.1:" + std::to_string(proxy.port()));
  auto agent = launch(c);
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent);
  exchange_result r = stream_exchange(dc.public_port("web"), 3, 65536, 65536, false, quick);
  EXPECT_TRUE(r.ok) << r.error;
  // Zero connects shows that neither the cloud path nor the forward honoured socks_proxy.
  EXPECT_EQ(proxy.connects(), 0u) << proxy.log();
  interrupt_and_expect_exit_0(*agent);
}

// ---------------------------------------------------------------------------
// The proxy's failures: one line naming the proxy and the cause, the token
// service's usual retries, nothing restarted, nothing reaches the cloud.

enum class socks_fault { refuses, wrong_password, no_credentials, forbids };

struct socks_fault_case {
  const char* name;
  socks_fault fault;
  // cause is the expected end of the agent's error line. It ends with a newline so it must match
  // up to the line's end.
  const char* cause;
};

void PrintTo(const socks_fault_case& c, std::ostream* os) { *os << c.name; }

class E2eSocks5ProxyFailure : public ::testing::TestWithParam<socks_fault_case> {};

TEST_P(E2eSocks5ProxyFailure, IsNamedWithTheProxyAndRetriedWithTheUsualBackoff) {
  if (!agent_has_socks5) GTEST_SKIP() << no_socks5;
  const socks_fault fault = GetParam().fault;
  // forbids uses danted with its block rule, and the two credential faults use microsocks. refuses
  // starts no server at all, so it runs even when neither program is installed.
  const socks_server::kind server =
      fault == socks_fault::forbids ? socks_server::kind::danted : socks_server::kind::microsocks;
  if (fault != socks_fault::refuses && !socks_server::installed(server))
    GTEST_SKIP() << socks_server::program(server) << " is not installed (scripts/bootstrap.sh installs it)";
  devcloud dc(with_device());
  std::unique_ptr<socks_server> proxy;
  std::string url;
  int port = 0;
  if (fault == socks_fault::refuses) {
    // refuses points at a port where nothing listens, with full credentials in the URL. This also
    // shows that an unreachable proxy's credentials stay out of the output.
    port = unused_port();
    url = "socks5://" + std::string(socks_user) + ":" + socks_password + "@127.0.0.1:" + std::to_string(port);
  } else {
    proxy = std::make_unique<socks_server>(server, 0, fault == socks_fault::forbids);
    port = proxy->port();
    // Only wrong_password carries credentials. The bare URL means missing credentials for
    // microsocks, while for danted none are needed and its block rule refuses the CONNECT.
    url =
        fault == socks_fault::wrong_password ? proxy->url("wrong-Pq55") : "socks5://127.0.0.1:" + std::to_string(port);
  }
  auto agent = launch(through(device_mode(dc), url));
  const std::string line = proxy_line(dc, port, GetParam().cause);
  // Seeing the failure line twice, within quick plus the retry window, shows the failure is
  // retried rather than fatal.
  ASSERT_TRUE(wait_for_count(*agent, line, 2, quick + retry_window)) << describe(*agent);
  const std::string attempt = "Requesting auth token from " + at(dc);
  const std::string err = agent->err();
  // Each token attempt yields at most one failure line, and only the latest attempt may still lack
  // its line. With 3 attempts, 2 or 3 lines pass.
  EXPECT_LE(occurrences(err, line), occurrences(err, attempt)) << err;
  EXPECT_GE(occurrences(err, line) + 1, occurrences(err, attempt)) << err;
  // The next attempt must come at least 0.95 s after the failure line; the margin below the 1 s
  // first delay allows for log timestamp timing.
  EXPECT_GE(log_time(err, attempt, 1) - log_time(err, line), 0.95) << "the token policy's first delay is 1 s:\n" << err;
  EXPECT_TRUE(agent->running());
  EXPECT_EQ(err.find("Stopping"), std::string::npos) << "nothing is restarted for a failing proxy";
  // Every attempt fails at the proxy, so the dev cloud never sees a token request.
  EXPECT_TRUE(dc.requests("token").empty()) << "nothing reached the cloud";
  interrupt_and_expect_exit_0(*agent);
  expect_no_secret(agent->out() + agent->err());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, E2eSocks5ProxyFailure,
    ::testing::Values(socks_fault_case{"Refuses", socks_fault::refuses,
                                       "the proxy refused the connection or is unreachable\n"},
                      socks_fault_case{"WrongPassword", socks_fault::wrong_password,
                                       "the SOCKS5 proxy rejected the user name or password\n"},
                      socks_fault_case{"NoCredentialsWhereNeeded", socks_fault::no_credentials,
                                       "the SOCKS5 proxy rejected the user name or password\n"},
                      socks_fault_case{"ForbidsTheCloud", socks_fault::forbids,
                                       "the SOCKS5 proxy refused the CONNECT (reply 2: not allowed by its rules)\n"}),
    [](const ::testing::TestParamInfo<socks_fault_case>& i) { return std::string(i.param.name); });

TEST(E2eSocks5ProxyDown, AProxyThatGoesAwayIsNamedAndRetriedUntilItIsBack) {
  if (!agent_has_socks5) GTEST_SKIP() << no_socks5;
  // microsocks: one process, whose end ends every connection through it
  // (danted's relaying processes outlive the one that listens).
  if (!socks_server::installed(socks_server::kind::microsocks))
    GTEST_SKIP() << "microsocks is not installed (scripts/bootstrap.sh installs it)";
  devcloud dc(with_device());
  // Held by pointer so the server can be destroyed and a new one started on the same port.
  auto proxy = std::make_unique<socks_server>(socks_server::kind::microsocks);
  const int port = proxy->port();
  auto agent = launch(through(device_mode(dc), proxy->url()));
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent);

  proxy.reset();  // the tunnel's connection through it ends with it
  // The agent must first see the tunnel's websocket close before it starts failing at the proxy.
  ASSERT_TRUE(agent->wait_for_stderr("websocket_callback: closed\n", quick)) << describe(*agent);
  const std::string down = proxy_line(dc, port, "the proxy refused the connection or is unreachable\n");
  // Two failure lines while the proxy is down show the retries go on.
  ASSERT_TRUE(wait_for_count(*agent, down, 2, quick + retry_window)) << describe(*agent);

  // Same port, so the URL the agent already holds reaches the new server.
  proxy = std::make_unique<socks_server>(socks_server::kind::microsocks, port);
  ASSERT_TRUE(dc.wait_for_tunnel(quick + retry_window, 2)) << describe(*agent);
  // The new process starts with an empty log, so 3 counts only the reconnect's token, endpoint and
  // tunnel.
  EXPECT_EQ(proxy->connects_to_port(dc.port()), 3u) << proxy->log();
  EXPECT_EQ(agent->err().find("Rebooting"), std::string::npos) << "a proxy that is down restarts nothing";
  interrupt_and_expect_exit_0(*agent);
}

}  // namespace

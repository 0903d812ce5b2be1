// End-to-end: the agent behind an outbound HTTP proxy. A real tinyproxy,
// started here on loopback with its own configuration, carries provisioning
// and the tunnel to the devcloud over verified TLS (the proxy sees only
// CONNECT), with and without Basic authentication; local forwards never go
// through it; every way the proxy can fail gives one line naming it and the
// usual retries. Also the line of every failed connection attempt without a
// proxy: name resolution, refused, timed out, TLS.
#include "agent_runner.h"
#include "notify_listener.h"
#include "proxy_e2e_support.h"
#include "tcp_tools.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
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

// An agent of the sanitizer build takes seconds to create its library
// context beside a full parallel suite; only the waits for a start use this.
constexpr std::chrono::milliseconds start_timeout = 30s;

constexpr const char* proxy_user = "alice";
constexpr const char* proxy_password = "pw-7Hq2xZ";

bool tinyproxy_installed() { return access("/usr/bin/tinyproxy", X_OK) == 0; }

// tinyproxy on 127.0.0.1 with a configuration file of its own; its log
// records every CONNECT.
class tinyproxy {
 public:
  struct options {
    bool basic_auth = false;
    bool forbid_connect = false;  // CONNECT only to port 1: every other CONNECT gets 403
    int port = 0;                 // 0: a free port
  };
  explicit tinyproxy(const options& o) : port_(o.port ? o.port : unused_port()) {
    std::ofstream conf(dir_.file("tinyproxy.conf"));
    conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 600\nMaxClients 50\nAllow 127.0.0.1\n"
         << "LogFile \"" << dir_.file("tinyproxy.log") << "\"\nLogLevel Connect\n";
    if (o.basic_auth) conf << "BasicAuth " << proxy_user << " " << proxy_password << "\n";
    if (o.forbid_connect) conf << "ConnectPort 1\n";
    conf.close();
    proc_ = child_process::start({"/usr/bin/tinyproxy", "-d", "-c", dir_.file("tinyproxy.conf")});
    if (!proc_ || !proc_->wait_until([&] { return accepts_connections(port_); }, quick))
      ADD_FAILURE() << "tinyproxy did not start on port " << port_ << (proc_ ? describe(*proc_) : "") << log();
  }
  int port() const { return port_; }
  std::string log() const { return read_file(dir_.file("tinyproxy.log")); }
  // CONNECT requests that the proxy received for host:port.
  size_t connects_to(const std::string& host_port) const {
    return occurrences(log(), "CONNECT " + host_port + " HTTP/1.1");
  }
  size_t connects() const { return occurrences(log(), ": CONNECT "); }
  std::string url(bool with_credentials, const std::string& password = proxy_password) const {
    return "http://" + (with_credentials ? std::string(proxy_user) + ":" + password + "@" : "") +
           "127.0.0.1:" + std::to_string(port_);
  }

 private:
  testsupport::temp_dir dir_;
  int port_;
  std::unique_ptr<child_process> proc_;
};

// Every attempt but the one under way has its failure line, and no more.
void expect_one_line_per_attempt(child_process& agent, const std::string& attempt, const std::string& failure) {
  const std::string err = agent.err();
  const size_t attempts = occurrences(err, attempt), failures = occurrences(err, failure);
  EXPECT_LE(failures, attempts) << err;
  EXPECT_GE(failures + 1, attempts) << err;
}

// ---------------------------------------------------------------------------
// The whole path through the proxy.

struct auth_case {
  const char* name;
  bool basic_auth;
};

void PrintTo(const auth_case& c, std::ostream* os) { *os << c.name; }

class E2eThroughProxy : public ::testing::TestWithParam<auth_case> {
 protected:
  void SetUp() override {
    if (!tinyproxy_installed())
      GTEST_SKIP() << "tinyproxy is not installed (scripts/bootstrap.sh installs tinyproxy-bin)";
    ASSERT_TRUE(dir_.ok());
  }
  testsupport::temp_dir dir_;
};

TEST_P(E2eThroughProxy, ProvisioningTunnelAndDataGoThroughItByteExactAndTheTunnelReconnectsThroughIt) {
  const bool auth = GetParam().basic_auth;
  devcloud dc(with_device());
  tinyproxy proxy({auth});
  tcp_service echo({tcp_service::kind::echo});
  const std::string status = dir_.file("status");
  testsupport::notify_listener manager(dir_.file("notify"));
  ASSERT_TRUE(manager.ok());
  agent_command command =
      through(with_forwards(device_mode(dc), {local_forward("web", echo.port())}, {"--status-file", status}),
              proxy.url(auth));
  command.env.push_back(manager.env());
  auto agent = launch(command);
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent) << proxy.log();
  EXPECT_TRUE(agent->wait_for_stdout("Proxy: connecting to the cloud through http://127.0.0.1:" +
                                         std::to_string(proxy.port()) + (auth ? " with Basic authentication\n" : "\n"),
                                     quick));
  EXPECT_EQ(proxy.connects_to(at(dc)), 3u) << "token, endpoint and tunnel each through one CONNECT:\n" << proxy.log();
  EXPECT_EQ(proxy.connects(), 3u) << proxy.log();

  // Both ways, byte-exact: the local service echoes what the public side sends.
  ASSERT_NO_FATAL_FAILURE(expect_echoed_exactly(dc, *agent, echo, 14, 4ull << 20));
  EXPECT_EQ(proxy.connects(), 3u) << "the local forward is reached directly, never through the proxy";

  // Drained as the test goes: the socket holds only a few datagrams, and the
  // agent drops a status that does not fit rather than wait.
  ASSERT_TRUE(manager.wait_for("STATUS=Tunnel connected", quick));
  dc.drop_tunnel();
  ASSERT_TRUE(dc.wait_for_tunnel(quick + retry_window, 2)) << describe(*agent) << proxy.log();
  ASSERT_TRUE(manager.wait_for("STATUS=Tunnel connected", quick));
  EXPECT_EQ(proxy.connects_to(at(dc)), 6u) << "the reconnect's token, endpoint and tunnel:\n" << proxy.log();
  exchange_result r = stream_exchange(dc.public_port("web"), 15, 65536, 65536, false, quick);
  EXPECT_TRUE(r.ok) << "the new tunnel carries traffic: " << r.error;
  EXPECT_TRUE(agent->wait_until([&] { return read_file(status) == "connected\n"; }, quick));

  interrupt_and_expect_exit_0(*agent);
  ASSERT_TRUE(manager.wait_for("STOPPING=1", quick)) << ::testing::PrintToString(manager.messages());
  std::string everything = agent->out() + agent->err() + read_file(status) + dc.proc().out() + dc.proc().err();
  for (const std::string& m : manager.messages()) everything += m;  // the service manager's status texts
  EXPECT_EQ(everything.find(proxy_password), std::string::npos) << "the proxy password appears in the output";
  EXPECT_EQ(everything.find(std::string(proxy_user) + ":"), std::string::npos);
  EXPECT_EQ(agent->err().find("Rebooting"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Tinyproxy, E2eThroughProxy,
                         ::testing::Values(auth_case{"BasicAuthentication", true},
                                           auth_case{"NoAuthentication", false}),
                         [](const ::testing::TestParamInfo<auth_case>& i) { return std::string(i.param.name); });

TEST(E2eThroughProxyDown, AProxyThatGoesDownIsNamedAndRetriedUntilItIsBack) {
  if (!tinyproxy_installed())
    GTEST_SKIP() << "tinyproxy is not installed (scripts/bootstrap.sh installs tinyproxy-bin)";
  devcloud dc(with_device());
  auto proxy = std::make_unique<tinyproxy>(tinyproxy::options{true});
  const int port = proxy->port();
  auto agent = launch(through(device_mode(dc), proxy->url(true)));
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent);

  proxy.reset();  // the tunnel's connection through it ends with it
  ASSERT_TRUE(agent->wait_for_stderr("websocket_callback: closed\n", quick)) << describe(*agent);
  const std::string down = proxy_line(dc, port, "the proxy refused the connection or is unreachable\n");
  ASSERT_TRUE(wait_for_count(*agent, down, 2, quick + retry_window)) << describe(*agent);

  proxy = std::make_unique<tinyproxy>(tinyproxy::options{true, false, port});
  ASSERT_TRUE(dc.wait_for_tunnel(quick + retry_window, 2)) << describe(*agent);
  EXPECT_EQ(proxy->connects_to(at(dc)), 3u) << proxy->log();
  EXPECT_EQ(agent->err().find("Rebooting"), std::string::npos) << "a proxy that is down restarts nothing";
  interrupt_and_expect_exit_0(*agent);
  EXPECT_EQ((agent->out() + agent->err()).find(proxy_password), std::string::npos);
}

TEST(E2eConventionalProxyVariables, AreNotUsedByTheAgentNorByItsLibrary) {
  if (!tinyproxy_installed())
    GTEST_SKIP() << "tinyproxy is not installed (scripts/bootstrap.sh installs tinyproxy-bin)";
  devcloud dc(with_device());
  tinyproxy proxy({});
  tcp_service echo({tcp_service::kind::echo});
  agent_command c = with_forwards(device_mode(dc), {local_forward("web", echo.port())});
  // The library would take http_proxy on its own and send every connection,
  // local forwards included, through it.
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"})
    c.env.push_back(std::string(name) + "=" + proxy.url(false));
  c.env.push_back("no_proxy=");
  auto agent = launch(c);
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent);
  exchange_result r = stream_exchange(dc.public_port("web"), 3, 65536, 65536, false, quick);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(proxy.connects(), 0u) << proxy.log();
  EXPECT_EQ(agent->out().find("Proxy:"), std::string::npos);
  interrupt_and_expect_exit_0(*agent);
}

// ---------------------------------------------------------------------------
// Every way the proxy fails: one line naming it (never the credentials), the
// token service's usual retries, nothing restarted, nothing reaches the cloud.

enum class proxy_fault { refuses, forbids, wants_authentication, closes, never_answers };

struct proxy_fault_case {
  const char* name;
  proxy_fault fault;
  const char* cause;
};

void PrintTo(const proxy_fault_case& c, std::ostream* os) { *os << c.name; }

class E2eProxyFailure : public ::testing::TestWithParam<proxy_fault_case> {};

TEST_P(E2eProxyFailure, IsNamedWithTheProxyAndRetriedWithTheUsualBackoff) {
  const proxy_fault fault = GetParam().fault;
  const bool needs_tinyproxy = fault == proxy_fault::forbids || fault == proxy_fault::wants_authentication;
  if (needs_tinyproxy && !tinyproxy_installed())
    GTEST_SKIP() << "tinyproxy is not installed (scripts/bootstrap.sh installs tinyproxy-bin)";
  devcloud dc(with_device());
  std::unique_ptr<tinyproxy> proxy;
  std::unique_ptr<tcp_service> fake;
  std::string url;
  int port = 0;
  if (needs_tinyproxy) {
    proxy = std::make_unique<tinyproxy>(
        tinyproxy::options{fault == proxy_fault::wants_authentication, fault == proxy_fault::forbids});
    port = proxy->port();
    url = proxy->url(fault == proxy_fault::wants_authentication, "wrong-Zq81");
  } else if (fault == proxy_fault::refuses) {
    port = unused_port();
    url = "http://" + std::string(proxy_user) + ":" + proxy_password + "@127.0.0.1:" + std::to_string(port);
  } else {
    tcp_service::options o;
    o.mode = fault == proxy_fault::closes ? tcp_service::kind::reset : tcp_service::kind::silent;
    o.source_bytes = 1;  // the first byte of the CONNECT, then the connection is gone
    fake = std::make_unique<tcp_service>(o);
    port = fake->port();
    url = "http://" + std::string(proxy_user) + ":" + proxy_password + "@127.0.0.1:" + std::to_string(port);
  }
  auto agent = launch(through(device_mode(dc), url));
  // The library waits five seconds for a proxy's answer before it gives up.
  const auto window = quick + (fault == proxy_fault::never_answers ? retry_window + 12s : retry_window);
  const std::string line = proxy_line(dc, port, GetParam().cause);
  ASSERT_TRUE(wait_for_count(*agent, line, 2, window)) << describe(*agent) << (proxy ? proxy->log() : "");
  const std::string attempt = "Requesting auth token from " + at(dc);
  expect_one_line_per_attempt(*agent, attempt, line);
  const std::string err = agent->err();
  EXPECT_GE(log_time(err, attempt, 1) - log_time(err, line), 0.95) << "the token policy's first delay is 1 s:\n" << err;
  EXPECT_TRUE(agent->running());
  EXPECT_EQ(agent->err().find("Stopping"), std::string::npos) << "nothing is restarted for a failing proxy";
  EXPECT_TRUE(dc.requests("token").empty()) << "nothing reached the cloud";
  // The agent's line says it in words; the library's own error lines about
  // the proxy's answer stay out of the default level.
  for (const char* library_line : {"ERROR proxy did not reply with h1", "ERROR reading from proxy socket"})
    EXPECT_EQ(err.find(library_line), std::string::npos) << err;
  const std::string output = agent->out() + agent->err();
  EXPECT_EQ(output.find(proxy_password), std::string::npos);
  EXPECT_EQ(output.find("wrong-Zq81"), std::string::npos);
  if (proxy) {
    EXPECT_GE(proxy->connects_to(at(dc)), 2u) << proxy->log();
  }
  interrupt_and_expect_exit_0(*agent);
}

INSTANTIATE_TEST_SUITE_P(Faults, E2eProxyFailure,
                         ::testing::Values(proxy_fault_case{"Refuses", proxy_fault::refuses,
                                                            "the proxy refused the connection or is unreachable\n"},
                                           proxy_fault_case{"Answers403", proxy_fault::forbids,
                                                            "the proxy refused the CONNECT"},
                                           proxy_fault_case{"Answers407", proxy_fault::wants_authentication,
                                                            "the proxy refused the CONNECT"},
                                           proxy_fault_case{"ClosesDuringConnect", proxy_fault::closes,
                                                            "the proxy closed the connection during CONNECT\n"},
                                           proxy_fault_case{"NeverAnswers", proxy_fault::never_answers,
                                                            "the proxy did not answer the CONNECT (timed out)\n"}),
                         [](const ::testing::TestParamInfo<proxy_fault_case>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Without a proxy: the line of every failed attempt names the host and the cause.

// A listener whose accept queue is full: further connection attempts get no
// answer at all, as from a host that drops them.
class full_listener {
 public:
  full_listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) || listen(fd_, 0) ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len))
      return;
    port_ = ntohs(a.sin_port);
    queued_ = testsupport::connect_local(port_);  // with a backlog of 0, one waiting connection fills it
  }
  ~full_listener() {
    if (queued_ >= 0) close(queued_);
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  int queued_ = -1;
};

TEST(E2eConnectFailureLine, NameThatDoesNotResolve) {
  // In a network namespace of its own the agent has no route to any name
  // server, so the lookup fails at once and no query leaves the machine.
  auto probe = child_process::start({"unshare", "-n", "--", "true"});
  if (!probe || probe->wait_exit(quick).value_or(-1) != 0)
    GTEST_SKIP() << "cannot create a network namespace here (unshare -n needs root)";
  agent_command c{{"--serial", serial, "-f", forward}, {"QOR_API_HOST=no-such-host.invalid", "QOR_API_PASSWORD=x"}};
  auto agent = launch_wrapped({"unshare", "-n", "--"}, c);
  ASSERT_TRUE(agent->wait_for_stderr("Requesting auth token from no-such-host.invalid:443", start_timeout))
      << describe(*agent);
  const std::string line = "qor_token_api_connect: connection to no-such-host.invalid:443 failed: name not resolved (";
  ASSERT_TRUE(wait_for_count(*agent, line, 2, quick + retry_window)) << describe(*agent);
  expect_one_line_per_attempt(*agent, "Requesting auth token from no-such-host.invalid:443", line);
  interrupt_and_expect_exit_0(*agent);
}

TEST(E2eConnectFailureLine, NameServerThatNeverAnswers) {
  // A network and mount namespace of its own: resolv.conf names a server on
  // 127.0.0.1 that takes every query and never answers (1 s timeout, one
  // attempt), so the agent's lookups run into the resolver's timeout.
  auto probe = child_process::start({"unshare", "-n", "-m", "--", "sh", "-c", "ip link set lo up"});
  if (!probe || probe->wait_exit(quick).value_or(-1) != 0)
    GTEST_SKIP() << "cannot create network and mount namespaces here (unshare -n -m and ip need root)";
  testsupport::temp_dir dir;
  ASSERT_TRUE(dir.ok());
  std::ofstream(dir.file("resolv.conf")) << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  const std::string script = "set -e; ip link set lo up; mount --bind " + dir.file("resolv.conf") +
                             " /etc/resolv.conf; "
                             "python3 -c \"import socket,time; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); "
                             "s.bind(('127.0.0.1',53)); open('" +
                             dir.file("listening") +
                             "','w').close(); time.sleep(60)\" & "
                             "while [ ! -e " +
                             dir.file("listening") + " ]; do sleep 0.05; done; exec \"$@\"";
  agent_command c{{"--serial", serial, "-f", forward}, {"QOR_API_HOST=no-such-host.invalid", "QOR_API_PASSWORD=x"}};
  auto agent = launch_wrapped({"unshare", "-n", "-m", "--", "sh", "-c", script, "sh"}, c);
  ASSERT_TRUE(agent->wait_for_stderr("Requesting auth token from no-such-host.invalid:443", start_timeout))
      << describe(*agent);
  const std::string line =
      "qor_token_api_connect: connection to no-such-host.invalid:443 failed: name not resolved "
      "(no answer from the name server in ";
  ASSERT_TRUE(agent->wait_for_stderr(line, quick)) << describe(*agent);
  const std::string err = agent->err();
  const double waited = log_time(err, line) - log_time(err, "Requesting auth token from no-such-host.invalid:443");
  EXPECT_GE(waited, 0.9) << "the lookup waited for the name server:\n" << err;
  ASSERT_TRUE(wait_for_count(*agent, line, 2, quick + retry_window)) << describe(*agent);
  interrupt_and_expect_exit_0(*agent);
}

struct direct_case {
  const char* name;
  const char* cause;
};

void PrintTo(const direct_case& c, std::ostream* os) { *os << c.name; }

class E2eConnectFailureLineDirect : public ::testing::TestWithParam<direct_case> {};

TEST_P(E2eConnectFailureLineDirect, NamesTheHostAndTheCause) {
  const std::string which = GetParam().name;
  devcloud dc(with_device());
  std::unique_ptr<full_listener> unanswered;
  agent_command c = device_mode(dc);
  std::string host_port = at(dc);
  if (which == "Refused" || which == "TimedOut") {
    if (which == "TimedOut") unanswered = std::make_unique<full_listener>();
    const int port = which == "Refused" ? unused_port() : unanswered->port();
    c = with_forwards(device_mode(dc), {forward}, {"--port", std::to_string(port)});
    host_port = dc.host() + ":" + std::to_string(port);
  } else if (which == "Tls") {
    c.args = {"--serial", serial, "-f", forward, "--port", std::to_string(dc.port())};  // no --ca-file
  } else if (which == "TunnelRefused") {
    // The endpoint names a loopback address that nothing listens on.
    dc.script("proxy_api", 200, "{\"domain\":\"127.0.0.2\",\"path\":\"/tunnel/1\"}", 100);
    host_port = "127.0.0.2:" + std::to_string(dc.port());
  }
  auto agent = launch(c);
  const std::string line = "connection to " + host_port + " failed: " + GetParam().cause;
  const auto window = quick + (which == "TimedOut" ? retry_window + 12s : retry_window);
  ASSERT_TRUE(wait_for_count(*agent, line, 2, window)) << describe(*agent);
  EXPECT_TRUE(agent->running());
  interrupt_and_expect_exit_0(*agent);
}

INSTANTIATE_TEST_SUITE_P(Causes, E2eConnectFailureLineDirect,
                         ::testing::Values(direct_case{"Refused", "connection refused or unreachable\n"},
                                           direct_case{"TimedOut", "timed out\n"}, direct_case{"Tls", "TLS failed ("},
                                           direct_case{"TunnelRefused", "connection refused or unreachable\n"}),
                         [](const ::testing::TestParamInfo<direct_case>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

TEST(E2eConnectFailureLine, RefusedLocalForwardNamesTheForwardTheClientAndTheCause) {
  devcloud dc(with_device());
  const int port = unused_port();
  auto agent = launch(with_forwards(device_mode(dc), {local_forward("web", port)}));
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent);
  exchange_result r = stream_exchange(dc.public_port("web"), 1, 0, 0, true, quick);
  EXPECT_TRUE(r.ok) << r.error;
  // The client id is the devcloud's; the line carries it after the forward's name.
  const std::string line = "connection to 127.0.0.1:" + std::to_string(port) +
                           " failed: could not connect (refused, unreachable or timed out)\n";
  ASSERT_TRUE(agent->wait_for_stderr(line, quick)) << describe(*agent);
  EXPECT_TRUE(agent->err().find("proxy_client_callback: forward [web] client ") != std::string::npos)
      << describe(*agent);
  interrupt_and_expect_exit_0(*agent);
}

}  // namespace

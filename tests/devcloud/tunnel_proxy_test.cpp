// Tests of the devcloud's tunnel proxy against the fake agent: the upgrade's
// checks and scripted answers, the hello and its public ports, clients carried
// both ways byte-exact, raw messages in chosen frames, both probes, dropped
// and replaced tunnels, and the proxy's own flow control with its memory.
#include "devcloud_fixture.h"
#include "fake_agent.h"
#include "tcp_tools.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <ctime>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testsupport::agent_message;
using testsupport::describe;
using testsupport::devcloud;
using testsupport::devcloud_options;
using testsupport::fake_agent;
using testsupport::fake_agent_options;
using testsupport::fake_forward;
using testsupport::proxy_message;

// A generous deadline for waits that normally succeed at once; reaching it means a stall, not a
// slow run.
constexpr auto quick = 10s;

// How much the devcloud's resident memory may grow while peers stall it. Under
// AddressSanitizer freed blocks sit in quarantine and count as resident too.
#if defined(__SANITIZE_ADDRESS__)
constexpr long memory_growth_limit_kb = 48 * 1024;
#else
constexpr long memory_growth_limit_kb = 24 * 1024;
#endif

// Two bytes, low byte first, of the low 16 bits of v: le16(258) is "\x02\x01".
std::string le16(int v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)}; }
// The 3-byte head of a per-client message: the type, then the id little-endian.
// client_message('O', 1) is "O\x01\x00".
std::string client_message(char type, int id) { return std::string(1, type) + le16(id); }

// Bytes of fake_agent::pattern_byte at absolute offsets, so pattern(a, n) + pattern(a + n, m)
// equals pattern(a, n + m). This lets a stream sent in two parts be checked as one.
std::string pattern(size_t from, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(fake_agent::pattern_byte(from + i));
  return s;
}

// tls false sets http, the plain listener. Both devices are known, so tokens for camid 1 and 2 can
// be minted.
devcloud_options cloud(bool tls, std::vector<std::string> extra = {}) {
  devcloud_options o;
  o.http = !tls;
  o.devices = {"DEV1:pw", "DEV2:pw"};  // camids 1 and 2
  o.extra_args = std::move(extra);
  return o;
}

// The upgrade gets 101 only when the path's camid is the token's device. Tests that want a
// rejection override path or token afterwards.
fake_agent_options agent_for(devcloud& dc, const std::string& token, long camid = 1) {
  fake_agent_options o;
  o.port = dc.port();
  o.ca_file = dc.ca_file();
  o.path = "/tunnel/" + std::to_string(camid);
  o.token = token;
  return o;
}

// A public-side TCP client with deadlines on every read.
class public_client {
 public:
  explicit public_client(int port) : fd_(testsupport::connect_local(port)) {}
  ~public_client() {
    if (fd_ >= 0) close(fd_);
  }
  public_client(const public_client&) = delete;
  public_client& operator=(const public_client&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Loops over partial sends and retries EINTR. MSG_NOSIGNAL makes a closed peer give an error
  // instead of SIGPIPE. Returns false on any error or on a zero-byte send.
  bool send(const std::string& data) {
    size_t at = 0;
    while (at < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads until n bytes arrived, the peer closed, or timeout.
  std::string read(size_t n, std::chrono::milliseconds timeout) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n && !eof_) {
      if (!wait_readable(deadline)) break;
      char buf[65536];
      const ssize_t got = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) eof_ = true;
      else out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  // True when the peer closed (after reading and dropping what came first).
  bool wait_eof(std::chrono::milliseconds timeout) {
    // SIZE_MAX makes read stop only at end of stream or at the deadline, and whatever arrives is
    // dropped.
    read(SIZE_MAX, timeout);
    return eof_;
  }

 private:
  // Millisecond truncation makes a deadline under 1 ms away count as passed. A poll timeout or
  // error also gives false.
  bool wait_readable(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(left.count())) > 0;
  }

  int fd_ = -1;
  bool eof_ = false;
};

// Owns the cJSON tree. Text that fails to parse leaves doc null, and every lookup then finds
// nothing.
struct json_doc {
  explicit json_doc(const std::string& text) : doc(cJSON_Parse(text.c_str())) {}
  ~json_doc() { cJSON_Delete(doc); }
  json_doc(const json_doc&) = delete;
  json_doc& operator=(const json_doc&) = delete;
  double num(const char* name) const {
    const cJSON* i = cJSON_GetObjectItemCaseSensitive(doc, name);
    // -1 marks a missing or non-number field, so a stat absent from the answer compares as -1, not
    // 0.
    return cJSON_IsNumber(i) ? i->valuedouble : -1;
  }
  bool flag(const char* name) const { return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(doc, name)); }
  cJSON* doc;
};

std::string control_get(devcloud& dc, const std::string& path) {
  return testsupport::http_request(dc.control_port(), "GET", path).body;
}

// Fetches /tunnel/stats anew on each call, one value per request.
double stat_of(devcloud& dc, const char* name) { return json_doc(control_get(dc, "/tunnel/stats")).num(name); }

// Waits until value() stops changing for a while: the peers are stalled.
bool wait_stalled(const std::function<size_t()>& value, std::chrono::milliseconds timeout) {
  // Samples every 20 ms and restarts the quiet period whenever the value changes. It succeeds only
  // once a nonzero value has held for more than 400 ms, so a peer that never moved a byte does not
  // count as stalled: a value stuck at 0 returns false at the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t last = value();
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    const size_t now = value();
    if (now != last) last = now, since = std::chrono::steady_clock::now();
    if (last > 0 && std::chrono::steady_clock::now() - since > 400ms) return true;
  }
  return false;
}

// The parameter picks the devcloud's listener: false for plain HTTP, true for the TLS edge.
class TunnelProxy : public ::testing::TestWithParam<bool> {
 protected:
  bool tls() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(PlainAndTls, TunnelProxy, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Tls" : "Plain"; });

TEST_P(TunnelProxy, UpgradeIsCheckedAndRecorded) {
  devcloud dc(cloud(tls()));
  ASSERT_TRUE(dc.ready());
  const std::string token1 = dc.mint_token("DEV1"), token2 = dc.mint_token("DEV2");
  struct upgrade_case {
    const char* name;
    std::string path, token, cookie, subprotocol;
    int status;
  };
  // 508 answers a sticky cookie that names another proxy. 403 covers a missing, unknown or
  // other-camid token. 404 covers a path whose id is not a number, and 400 a subprotocol other
  // than ra-proxy.
  const upgrade_case cases[] = {
      {"valid token, no cookie", "/tunnel/1", token1, "", "ra-proxy", 101},
      {"valid token, sticky cookie", "/tunnel/2", token2, "QOR_PROXY_STICKY=devcloud-1", "ra-proxy", 101},
      {"cookie among others", "/tunnel/1", token1, "a=b; QOR_PROXY_STICKY=devcloud-1", "ra-proxy", 101},
      {"token never minted", "/tunnel/1", "bogus", "", "ra-proxy", 403},
      {"token of another camid", "/tunnel/2", token1, "", "ra-proxy", 403},
      {"no token", "/tunnel/1", "", "", "ra-proxy", 403},
      {"stale sticky cookie", "/tunnel/1", token1, "QOR_PROXY_STICKY=other-proxy", "ra-proxy", 508},
      {"not a tunnel path", "/tunnel/x1", token1, "", "ra-proxy", 404},
      {"other subprotocol", "/tunnel/1", token1, "", "chat", 400},
  };
  for (const upgrade_case& c : cases) {
    fake_agent_options o = agent_for(dc, c.token);
    o.path = c.path;
    o.cookie = c.cookie;
    o.subprotocol = c.subprotocol;
    // Each agent is destroyed at the end of its iteration, so upgrades happen one at a time and
    // the record follows the order of cases.
    fake_agent agent(o);
    if (c.status == 101) {
      EXPECT_TRUE(agent.wait_established(quick)) << c.name;
    } else {
      EXPECT_TRUE(agent.wait_closed(quick)) << c.name;
      EXPECT_FALSE(agent.established()) << c.name;
    }
    // Even a rejected upgrade must deliver a status line the agent can parse.
    EXPECT_EQ(agent.handshake_status(), c.status) << c.name << ": the agent reads the status line";
  }
  // Every upgrade, rejected ones included, is recorded with the status sent, so index i matches
  // cases[i].
  const std::vector<testsupport::recorded_request> recorded = dc.requests("tunnel");
  ASSERT_EQ(recorded.size(), std::size(cases));
  for (size_t i = 0; i < recorded.size(); i++) {
    const upgrade_case& c = cases[i];
    EXPECT_EQ(recorded[i].method, "GET") << c.name;
    EXPECT_EQ(recorded[i].path, c.path) << c.name;
    EXPECT_EQ(recorded[i].authorization, c.token) << c.name;
    EXPECT_EQ(recorded[i].cookie, c.cookie) << c.name;
    EXPECT_EQ(recorded[i].host, "localhost") << c.name;
    // the scheme is the client library's: 4.1 sends "http" over TLS too, 4.5 "https"
    EXPECT_TRUE(recorded[i].origin == "http://localhost" || recorded[i].origin == "https://localhost")
        << c.name << ": " << recorded[i].origin;
    EXPECT_EQ(recorded[i].status, c.status) << c.name;
  }
}

TEST_P(TunnelProxy, ScriptedAnswersComeBeforeTheChecks) {
  devcloud dc(cloud(tls()));
  ASSERT_TRUE(dc.ready());
  const std::string token = dc.mint_token("DEV1");
  struct scripted_case {
    int status;
    bool close;
  };
  // Each queued answer is used once, in order, before any real check. close true ends the
  // connection without a status line, which both the agent and the record see as 0.
  const scripted_case cases[] = {{503, false}, {508, false}, {502, false}, {403, false}, {500, true}};
  for (const scripted_case& c : cases) dc.script("tunnel", c.status, "", 1, c.close);
  for (const scripted_case& c : cases) {
    fake_agent agent(agent_for(dc, token));
    EXPECT_TRUE(agent.wait_closed(quick)) << c.status;
    EXPECT_FALSE(agent.established()) << c.status;
    EXPECT_EQ(agent.handshake_status(), c.close ? 0 : c.status);
  }
  // With the queue spent, the valid token gets its normal 101.
  fake_agent after(agent_for(dc, token));
  EXPECT_TRUE(after.wait_established(quick)) << "the queue is used up";
  std::vector<int> statuses;
  for (const auto& r : dc.requests("tunnel")) statuses.push_back(r.status);
  EXPECT_EQ(statuses, (std::vector<int>{503, 508, 502, 403, 0, 101}));
}

TEST_P(TunnelProxy, HelloOpensPublicPortsThatCarryClientsBothWays) {
  devcloud dc(cloud(tls()));
  ASSERT_TRUE(dc.ready());
  fake_agent_options o = agent_for(dc, dc.mint_token("DEV1"));
  // Forward indexes follow this order, web 0 and ssh 1, as the last byte of each OPEN shows below.
  o.forwards = {fake_forward{"web", "http", "127.0.0.1", 8080, false},
                fake_forward{"ssh", "tcp", "127.0.0.1", 22, true}};
  fake_agent agent(o);
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(dc.proc());

  const std::vector<testsupport::tunnel_info> tunnels = dc.tunnels();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].id, 1);
  EXPECT_EQ(tunnels[0].camid, 1);
  EXPECT_TRUE(tunnels[0].connected);
  // The tunnel keeps the hello text exactly as the agent sent it.
  EXPECT_EQ(tunnels[0].hello, testsupport::hello_json(o.forwards));
  EXPECT_EQ(tunnels[0].sessions, 1);
  ASSERT_EQ(tunnels[0].forwards.size(), 2u);
  const int web = dc.public_port("web"), ssh = dc.public_port("ssh");
  EXPECT_GT(web, 0);
  EXPECT_GT(ssh, 0);
  EXPECT_NE(web, ssh);
  const std::string out = dc.proc().out();
  for (const std::string& line :
       {"corlan-devcloud forward: camid=1 name=web public=127.0.0.1:" + std::to_string(web) + " -> 127.0.0.1:8080\n",
        "corlan-devcloud forward: camid=1 name=ssh public=127.0.0.1:" + std::to_string(ssh) + " -> 127.0.0.1:22\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << out;

  // Each public connection is one client: OPEN with a fresh id and its forward index.
  // (one at a time: the devcloud numbers connections in the order it accepts them)
  public_client first(web);
  ASSERT_TRUE(first.connected());
  // Waiting for each OPEN before the next connect keeps client ids in connect order.
  ASSERT_TRUE(agent.wait_until([&] { return agent.messages('O').size() == 1; }, quick));
  public_client second(ssh);
  ASSERT_TRUE(second.connected());
  ASSERT_TRUE(agent.wait_until([&] { return agent.messages('O').size() == 2; }, quick));
  std::vector<proxy_message> opens = agent.messages('O');
  // OPEN is the 3-byte head plus one byte, the forward's index.
  EXPECT_EQ(opens[0].bytes, client_message('O', 1) + '\0');
  EXPECT_EQ(opens[1].bytes, client_message('O', 2) + '\1');

  // Bytes go both ways unchanged: the fake agent echoes.
  const std::string small = "hello through the tunnel";
  // 1.5 MB needs many DATA messages each way, which the size check below relies on.
  const std::string big = pattern(7, 1500000);
  ASSERT_TRUE(first.send(small));
  EXPECT_EQ(first.read(small.size(), quick), small);
  ASSERT_TRUE(second.send(big));
  EXPECT_TRUE(second.read(big.size(), quick) == big);
  EXPECT_EQ(agent.client_data(1), small);
  EXPECT_TRUE(agent.client_data(2) == big);
  EXPECT_EQ(dc.tunnels()[0].clients, 2);
  // A DATA message of public bytes with its 4-byte frame header fills one TLS
  // record (16 KiB) and no more: never a second record for its last bytes.
  size_t largest = 0;
  for (const proxy_message& m : agent.messages('D')) largest = std::max(largest, m.length);
  // The 16380-byte message plus its 4-byte frame header makes 16384, exactly one full TLS record.
  EXPECT_EQ(largest, 16384u - 4);

  // The public side closes: the agent gets CLOSE.
  shutdown(first.fd(), SHUT_RDWR);
  ASSERT_TRUE(agent.wait_until([&] { return agent.messages('C').size() == 1; }, quick));
  EXPECT_EQ(agent.messages('C')[0].bytes, client_message('C', 1));

  // The agent closes: what it sent first still arrives, then the public socket closes.
  const std::string last = pattern(99, 300000);
  // The DATA goes before the close, and all 300000 bytes must still reach the public socket before
  // it ends.
  agent.send_data(2, last);
  agent.close_client(2);
  EXPECT_TRUE(second.read(last.size(), quick) == last);
  EXPECT_TRUE(second.wait_eof(quick));
  // Only the public side's close produced a CLOSE toward the agent.
  EXPECT_EQ(agent.messages('C').size(), 1u) << "no CLOSE back for a close the agent asked for";
  ASSERT_TRUE(agent.wait_until([&] { return dc.tunnels()[0].clients == 0; }, quick));

  // Ids are not reused at once.
  public_client third(web);
  // The new client gets id 3, not a reused 1 or 2.
  ASSERT_TRUE(agent.wait_until([&] { return agent.messages('O').size() == 3; }, quick));
  EXPECT_EQ(agent.messages('O')[2].bytes, client_message('O', 3) + '\0');
  EXPECT_EQ(dc.agent_messages('D').size(), 0u) << "DATA is counted, not listed";
  json_doc messages(control_get(dc, "/tunnel/messages"));
  const cJSON* counts = cJSON_GetObjectItemCaseSensitive(messages.doc, "counts");
  EXPECT_GT(cJSON_GetObjectItemCaseSensitive(counts, "D")->valuedouble, 0);
  // data_bytes sums the payload bytes of the agent's DATA, heads excluded: the two echoes plus
  // last.
  EXPECT_EQ(messages.num("data_bytes"), static_cast<double>(small.size() + big.size() + last.size()));
}

TEST_P(TunnelProxy, AgentMessagesAreLoggedAndStrayDataDropped) {
  devcloud dc(cloud(tls()));
  ASSERT_TRUE(dc.ready());
  fake_agent agent(agent_for(dc, dc.mint_token("DEV1")));
  ASSERT_TRUE(dc.wait_for_tunnel(quick));
  // Client 77 was never opened, so this DATA is dropped and counted under unknown_client_data.
  agent.send(client_message('D', 77) + "nobody listens");
  agent.send(client_message('C', 77));
  agent.send("{\"late\":true}", true);
  agent.send("Z123");
  agent.send(std::string("X") + std::string(24, '\0'));
  // Six messages were sent counting the hello, but DATA is not listed, which leaves five.
  ASSERT_TRUE(agent.wait_until([&] { return dc.agent_messages().size() == 5; }, quick)) << describe(dc.proc());
  const std::vector<agent_message> all = dc.agent_messages();
  EXPECT_EQ(all[0].type, 't') << "the hello";
  struct expected {
    char type;
    size_t length;
    int client_id;
    std::string hex;
  };
  // hex holds the whole message. client_id is 77 (0x4d) only for the CLOSE, and -1 for messages
  // without a client head.
  const expected want[] = {{'C', 3, 77, "434d00"},
                           {'t', 13, -1, "7b226c617465223a747275657d"},
                           {'Z', 4, -1, "5a313233"},
                           {'X', 25, -1, "58" + std::string(48, '0')}};
  for (size_t i = 0; i < std::size(want); i++) {
    EXPECT_EQ(all[i + 1].type, want[i].type) << i;
    EXPECT_EQ(all[i + 1].length, want[i].length) << i;
    EXPECT_EQ(all[i + 1].client_id, want[i].client_id) << i;
    EXPECT_EQ(all[i + 1].hex, want[i].hex) << i;
  }
  EXPECT_EQ(dc.agent_messages('C').size(), 1u);
  json_doc messages(control_get(dc, "/tunnel/messages"));
  const cJSON* counts = cJSON_GetObjectItemCaseSensitive(messages.doc, "counts");
  // text counts the hello and the late JSON; other counts the 'Z' message of unknown type.
  for (const auto& [key, n] :
       std::vector<std::pair<const char*, int>>{{"D", 1}, {"C", 1}, {"X", 1}, {"V", 0}, {"text", 2}, {"other", 1}})
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(counts, key)->valuedouble, n) << key;
  EXPECT_EQ(stat_of(dc, "unknown_client_data"), 1);
  EXPECT_TRUE(dc.tunnels()[0].connected) << "the proxy carries on";

  // reset clears both the message log and the stats counters.
  dc.reset();
  EXPECT_TRUE(dc.agent_messages().empty());
  EXPECT_EQ(stat_of(dc, "unknown_client_data"), 0);
}

// Raw messages in the frames asked; over TLS the loop hands the frames of a
// pass to the edge as bytes, their heads made by the devcloud itself.
void check_raw_sends(bool tls) {
  devcloud dc(cloud(tls));
  ASSERT_TRUE(dc.ready());
  EXPECT_TRUE(dc.tunnels().empty());
  EXPECT_EQ(dc.public_port("web"), 0);
  EXPECT_FALSE(dc.send_raw("D\1\0x")) << "no tunnel yet";
  // The answer is compared as exact text, so key order and every zero are part of the check.
  EXPECT_EQ(control_get(dc, "/tunnel/stats"),
            R"({"to_agent_bytes":0,"from_agent_bytes":0,"pause_sent":0,"resume_sent":0,"unknown_client_data":0,)"
            R"("public_reads_paused":false,"agent_queue_bytes":0})");
  fake_agent_options o = agent_for(dc, dc.mint_token("DEV1"));
  // With no echo, the agent's list holds only what send_raw delivers.
  o.echo = false;
  fake_agent agent(o);
  ASSERT_TRUE(dc.wait_for_tunnel(quick));
  struct send_case {
    std::string bytes;
    std::vector<size_t> fragments;
    bool text;
    std::vector<size_t> frames;
  };
  // fragments gives the leading frame lengths, and whatever remains goes in one more frame. A
  // length past the end is cut, so {5, 100} on 8 bytes gives 5 and 3, while {4, 4} leaves nothing
  // for a third frame. The empty message has no frames to check.
  const send_case cases[] = {
      {std::string("D\1\0hello", 8), {3, 2}, false, {3, 2, 3}},
      {std::string("D\1\0hello", 8), {}, false, {8}},
      {std::string("D\1\0hello", 8), {4, 4}, false, {4, 4}},
      {std::string("D\1\0hello", 8), {5, 100}, false, {5, 3}},
      {"{\"text\":true}", {1}, true, {1, 12}},
      {std::string(300000, 'q'), {100000, 150000}, false, {100000, 150000, 50000}},
      {"", {}, false, {}},
  };
  for (const send_case& c : cases) ASSERT_TRUE(dc.send_raw(c.bytes, c.fragments, c.text));
  ASSERT_TRUE(agent.wait_until([&] { return agent.messages().size() == std::size(cases); }, quick));
  const std::vector<proxy_message> got = agent.messages();
  for (size_t i = 0; i < std::size(cases); i++) {
    const send_case& c = cases[i];
    EXPECT_EQ(got[i].text, c.text) << i;
    EXPECT_EQ(got[i].length, c.bytes.size()) << i;
    // Only short messages are compared byte for byte; the 300000-byte one is checked by its length
    // and frames.
    if (c.bytes.size() <= 4096) {
      EXPECT_EQ(got[i].bytes, c.bytes) << i;
    }
    if (!c.frames.empty()) {
      EXPECT_EQ(got[i].frames, c.frames) << i;
    }
  }

  // Several messages in one request keep their order.
  const std::string body =
      R"({"messages":[{"hex":"43010000"},{"hex":"43020000","fragments":[1]},{"hex":"7a","text":true}]})";
  EXPECT_EQ(testsupport::http_request(dc.control_port(), "POST", "/tunnel/send", body).status, 200);
  ASSERT_TRUE(agent.wait_until([&] { return agent.messages().size() == std::size(cases) + 3; }, quick));
  const std::vector<proxy_message> more = agent.messages();
  EXPECT_EQ(more[std::size(cases)].bytes, std::string("C\1\0\0", 4));
  EXPECT_EQ(more[std::size(cases) + 1].frames, (std::vector<size_t>{1, 3}));
  EXPECT_TRUE(more[std::size(cases) + 2].text);

  struct bad_case {
    const char* body;
    int status;
  };
  // An odd hex length, non-hex digits, a zero-length fragment, a missing hex and a non-object body
  // each give 400. camid 2, which has no tunnel here, gives 409.
  for (const bad_case& c : {bad_case{R"({"hex":"4"})", 400}, bad_case{R"({"hex":"zz"})", 400},
                            bad_case{R"({"hex":"44","fragments":[0]})", 400}, bad_case{R"({"fragments":[1]})", 400},
                            bad_case{R"({"hex":"44","camid":2})", 409}, bad_case{"[]", 400}})
    EXPECT_EQ(testsupport::http_request(dc.control_port(), "POST", "/tunnel/send", c.body).status, c.status) << c.body;
}

TEST(TunnelRawSend, ReachesTheAgentInTheFramesAsked) { check_raw_sends(false); }

TEST(TunnelRawSend, ReachesTheAgentInTheFramesAskedThroughTheTlsEdge) { check_raw_sends(true); }

TEST_P(TunnelProxy, ProbesAreMeasured) {
  devcloud dc(cloud(tls()));
  ASSERT_TRUE(dc.ready());
  EXPECT_EQ(dc.start_probe("bw", 1000), -1) << "no tunnel yet";
  fake_agent agent(agent_for(dc, dc.mint_token("DEV1")));
  ASSERT_TRUE(dc.wait_for_tunnel(quick));
  struct probe_case {
    const char* kind;
    uint64_t size;
    int fragments;
    size_t sent_length;
    size_t sent_frames;
    size_t reply_length;
  };
  // A bw request is 25 bytes. At 4 MiB with no fragments asked, it still goes out in 32 frames. An
  // upload request is 29 bytes, 25 plus the 4-byte size, and its reply is 25 plus the size, except
  // that the largest size expects a 10 MiB reply.
  const probe_case cases[] = {
      {"bw", 0, 0, 25, 1, 25},
      {"bw", 300000, 3, 300000, 3, 25},
      {"bw", 4 << 20, 0, 4 << 20, 32, 25},
      {"upload", 1000, 0, 29, 1, 1025},
      {"upload", 0xFFFFFFFFull, 2, 29, 2, 25 + 10485760},
  };
  // time() has whole seconds, so the probe's timestamp must fall within the test's own span.
  const double before = static_cast<double>(std::time(nullptr));
  for (const probe_case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.size));
    // The probe's request is the first message the agent gets after this index.
    const size_t seen = agent.messages().size();
    const int probe = dc.start_probe(c.kind, c.size, c.fragments);
    ASSERT_GT(probe, 0);
    const testsupport::probe_result r = dc.wait_for_probe(probe, quick);
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.reply_type, std::string(c.kind) == "bw" ? 'X' : 'V');
    EXPECT_EQ(r.reply_length, c.reply_length);
    EXPECT_TRUE(r.id_matches);
    EXPECT_GE(r.timestamp, before);
    EXPECT_LE(r.timestamp, static_cast<double>(std::time(nullptr)));
    EXPECT_GT(r.rate_mbps, 0);
    const proxy_message sent = agent.messages()[seen];
    EXPECT_EQ(sent.bytes[0], std::string(c.kind) == "bw" ? 'W' : 'U');
    EXPECT_EQ(sent.length, c.sent_length);
    EXPECT_EQ(sent.frames.size(), c.sent_frames);
    if (std::string(c.kind) == "upload") {
      std::string requested(4, '\0');
      // Bytes 25 to 28 of the request; for size 1000 they are 00 00 03 e8.
      for (size_t i = 0; i < 4; i++) requested[i] = static_cast<char>(c.size >> (24 - 8 * i));
      EXPECT_EQ(sent.bytes.substr(25), requested) << "the size asked for, big-endian";
    }
  }
  EXPECT_NE(dc.proc().err().find(" Mbit/s"), std::string::npos) << "the rate is logged";
  const std::string list = control_get(dc, "/tunnel/probes");
  EXPECT_NE(list.find(R"("kind":"upload","size":4294967295)"), std::string::npos) << list;

  // Each body is rejected: an unknown kind, a size past 32 bits, a negative size and a fractional
  // fragment count.
  for (const char* body : {R"({"kind":"ping"})", R"({"kind":"upload","size":4294967296})", R"({"kind":"bw","size":-1})",
                           R"({"kind":"bw","fragments":1.5})"})
    EXPECT_EQ(testsupport::http_request(dc.control_port(), "POST", "/tunnel/probe", body).status, 400) << body;
}

TEST_P(TunnelProxy, DroppedTunnelClosesItsClientsAndComesBackOnTheSamePorts) {
  devcloud dc(cloud(tls()));
  ASSERT_TRUE(dc.ready());
  const std::string token = dc.mint_token("DEV1");
  auto agent = std::make_unique<fake_agent>(agent_for(dc, token));
  ASSERT_TRUE(dc.wait_for_tunnel(quick));
  const int web = dc.public_port("web");
  public_client user(web);
  ASSERT_TRUE(agent->wait_until([&] { return agent->messages('O').size() == 1; }, quick));

  // Dropping the tunnel must close the agent's socket and every public connection it carried.
  dc.drop_tunnel();
  EXPECT_TRUE(agent->wait_closed(quick));
  EXPECT_TRUE(user.wait_eof(quick)) << "public connections end with their tunnel";
  ASSERT_TRUE(agent->wait_until([&] { return !dc.tunnels()[0].connected; }, quick));
  // A temporary client checks that nothing accepts on the port in the meantime.
  EXPECT_FALSE(public_client(web).connected()) << "the listener is closed while the tunnel is down";
  EXPECT_FALSE(dc.send_raw("C\1\0"));
  // With no tunnel connected, a second drop is refused with 409.
  EXPECT_EQ(testsupport::http_request(dc.control_port(), "POST", "/tunnel/drop").status, 409);

  // Destroying the first agent before making the next keeps the two from overlapping.
  agent.reset();  // TLS fake agents must not overlap
  agent = std::make_unique<fake_agent>(agent_for(dc, token));
  ASSERT_TRUE(dc.wait_for_tunnel(quick, 2));
  const std::vector<testsupport::tunnel_info> tunnels = dc.tunnels();
  ASSERT_EQ(tunnels.size(), 1u);
  // Tunnel ids keep counting across reconnects, while client ids start again at 1 (checked below).
  EXPECT_EQ(tunnels[0].id, 2);
  EXPECT_EQ(tunnels[0].sessions, 2);
  EXPECT_EQ(dc.public_port("web"), web) << "users' URLs keep working across reconnects";
  public_client again(web);
  ASSERT_TRUE(again.send("back"));
  EXPECT_EQ(again.read(4, quick), "back");
  ASSERT_TRUE(agent->wait_until([&] { return agent->messages('O').size() == 1; }, quick));
  EXPECT_EQ(agent->messages('O')[0].bytes, client_message('O', 1) + '\0') << "a new tunnel counts from 1";
}

TEST(TunnelSessions, NewerTunnelOfADeviceReplacesTheOlder) {
  devcloud dc(cloud(false));
  ASSERT_TRUE(dc.ready());
  const std::string token1 = dc.mint_token("DEV1");
  fake_agent first(agent_for(dc, token1));
  ASSERT_TRUE(dc.wait_for_tunnel(quick));
  fake_agent other(agent_for(dc, dc.mint_token("DEV2"), 2));
  ASSERT_TRUE(other.wait_established(quick));
  // Both tunnels are up and a web port is known; public_port reports the newest tunnel's.
  ASSERT_TRUE(first.wait_until([&] { return dc.tunnels().size() == 2 && dc.public_port("web") != 0; }, quick));
  const int web2 = dc.public_port("web");  // the newest tunnel is camid 2's

  // Same token and camid as first, which makes this agent the replacement.
  fake_agent second(agent_for(dc, token1));
  EXPECT_TRUE(first.wait_closed(quick)) << "the older tunnel of camid 1 is closed";
  ASSERT_TRUE(dc.wait_for_tunnel(quick, 2));
  EXPECT_FALSE(other.closed());
  const std::vector<testsupport::tunnel_info> tunnels = dc.tunnels();
  ASSERT_EQ(tunnels.size(), 2u);
  EXPECT_EQ(tunnels[0].camid, 1);
  // Ids go 1 for first, 2 for other and 3 for this one.
  EXPECT_EQ(tunnels[0].id, 3);
  EXPECT_EQ(tunnels[1].camid, 2);
  EXPECT_NE(dc.public_port("web"), web2) << "camid 1's newest tunnel is now the target";
  // The raw text must reach only camid 1's replacing tunnel, never camid 2's.
  ASSERT_TRUE(dc.send_raw("hi", {}, true));
  EXPECT_TRUE(second.wait_until([&] { return second.messages().size() == 1; }, quick));
  EXPECT_TRUE(other.messages().empty());
}

// The agent streams to a public client that does not read. Whether the agent
// honours PAUSE or not, the devcloud keeps a bounded amount in memory.
TEST(TunnelFlowControl, SlowPublicReaderKeepsMemoryBounded) {
  // 64 MiB is far more than the growth limit, so buffering it all would exceed the limit.
  constexpr size_t total = 64u << 20;
  for (const bool honour : {true, false}) {
    SCOPED_TRACE(honour ? "agent honours PAUSE" : "agent ignores PAUSE");
    devcloud dc(cloud(false));
    ASSERT_TRUE(dc.ready());
    fake_agent_options o = agent_for(dc, dc.mint_token("DEV1"));
    o.honour_pause = honour;
    fake_agent agent(o);
    ASSERT_TRUE(dc.wait_for_tunnel(quick));
    // Measured with the tunnel up and before the stream starts, so only the stall's growth counts.
    const long base_kb = testsupport::resident_kb(dc.proc().pid());
    public_client user(dc.public_port("web"));
    ASSERT_TRUE(agent.wait_until([&] { return agent.messages('O').size() == 1; }, quick));
    agent.stream(1, total);
    // The agent stops making progress once the socket buffers and the devcloud's queue are full.
    ASSERT_TRUE(wait_stalled([&] { return agent.streamed(1); }, quick));
    const long stalled_kb = testsupport::resident_kb(dc.proc().pid());
    EXPECT_LT(agent.streamed(1), total) << "the agent was held back";
    if (honour) {
      // Exactly one PAUSE for client 1 while its reader stays idle.
      EXPECT_EQ(agent.messages('P').size(), 1u);
      EXPECT_EQ(agent.messages('P')[0].bytes, client_message('P', 1));
    }
    std::printf(
        "[ figures  ] slow public reader, agent %s PAUSE: devcloud RSS %ld kB -> %ld kB (+%ld kB) with "
        "%zu of %zu bytes streamed\n",
        honour ? "honours" : "ignores", base_kb, stalled_kb, stalled_kb - base_kb, agent.streamed(1), total);
    EXPECT_LT(stalled_kb - base_kb, memory_growth_limit_kb) << "the devcloud's memory stays bounded";

    // Reading now lets everything through, byte-exact, and RESUMEs the agent.
    const std::string got = user.read(total, 60s);
    EXPECT_EQ(got.size(), total);
    EXPECT_TRUE(got == pattern(0, total)) << "bytes arrive in order and unchanged";
    if (honour) {
      EXPECT_GE(agent.messages('R').size(), 1u);
      // The devcloud's counters match, one for one, the PAUSE and RESUME messages the agent saw.
      EXPECT_EQ(stat_of(dc, "pause_sent"), agent.messages('P').size());
      EXPECT_EQ(stat_of(dc, "resume_sent"), agent.messages('R').size());
    }
  }
}

// Bytes already on their way when PAUSE left (the agent's queue and the
// sockets between hold megabytes on a fast link) are kept for the slow
// reader: the tunnel is read on, and another client's data goes through.
TEST(TunnelFlowControl, InFlightBytesOfAPausedClientDoNotHoldBackTheOthers) {
  constexpr size_t in_flight = 12u << 20, other = 1u << 20;
  devcloud dc(cloud(false));
  ASSERT_TRUE(dc.ready());
  fake_agent agent(agent_for(dc, dc.mint_token("DEV1")));
  ASSERT_TRUE(dc.wait_for_tunnel(quick));
  public_client slow(dc.public_port("web"));
  public_client fast(dc.public_port("web"));
  ASSERT_TRUE(agent.wait_until([&] { return agent.messages('O').size() == 2; }, quick));
  // 12 MiB goes out at once, ignoring any PAUSE, so the devcloud must take it in while client 1
  // reads nothing.
  agent.send_data(1, pattern(0, in_flight));  // sent whatever PAUSE says
  // Client 2's data is sent only after the PAUSE, so it has to pass while client 1 is paused.
  ASSERT_TRUE(agent.wait_until([&] { return agent.messages('P').size() == 1; }, quick));
  agent.send_data(2, pattern(0, other));
  const std::string got = fast.read(other, quick);
  EXPECT_EQ(got.size(), other) << describe(dc.proc());
  EXPECT_TRUE(got == pattern(0, other));
  // That log line would mean the devcloud stopped reading the tunnel, which would also block
  // client 2.
  EXPECT_EQ(dc.proc().err().find("reading the WebSocket stopped"), std::string::npos) << dc.proc().err();
  EXPECT_TRUE(slow.read(in_flight, 60s) == pattern(0, in_flight)) << "the slow reader loses nothing";
}

// The devcloud reads the tunnel slower than a fast agent sends (loopback): its
// receive window stays small, so the backlog waits on the agent's side, where
// its lanes can send a realtime message first, not in an autotuned megabyte.
TEST(TunnelFlowControl, ReceiveWindowTowardTheAgentStaysSmall) {
  constexpr size_t total = 48u << 20;
  constexpr uint32_t largest_window = 128u << 10;  // the 64 KiB asked, doubled by the kernel
  devcloud dc(cloud(false));
  ASSERT_TRUE(dc.ready());
  fake_agent agent(agent_for(dc, dc.mint_token("DEV1")));
  ASSERT_TRUE(dc.wait_for_tunnel(quick));
  public_client user(dc.public_port("web"));
  ASSERT_TRUE(agent.wait_until([&] { return agent.messages('O').size() == 1; }, quick));
  agent.stream(1, total);
  uint32_t widest = 0;
  size_t got = 0;
  while (got < total) {
    // Reading in 4 MiB steps keeps the tunnel busy, and the window is sampled between steps.
    const size_t chunk = std::min<size_t>(total - got, 4u << 20);
    const std::string part = user.read(chunk, 60s);
    ASSERT_EQ(part.size(), chunk) << describe(dc.proc());
    got += chunk;
    struct tcp_info info = {};
    socklen_t length = sizeof info;
    const int fd = agent.socket_fd();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length), 0);
    // Older kernels return a shorter tcp_info; the returned length tells whether tcpi_snd_wnd was
    // filled in.
    if (length < offsetof(struct tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd)
      GTEST_SKIP() << "this system's tcp_info has no peer window";
    // The agent socket's send window is the receive window the devcloud advertises.
    widest = std::max(widest, info.tcpi_snd_wnd);
  }
  EXPECT_GT(widest, 0u);
  EXPECT_LE(widest, largest_window) << "the devcloud's receive window toward the agent";
}

// A public client writes to an agent that does not read: the devcloud stops
// reading public sockets and its memory stays bounded.
TEST_P(TunnelProxy, SlowAgentStopsPublicReadsAndKeepsMemoryBounded) {
  constexpr size_t total = 64u << 20;
  devcloud dc(cloud(tls()));
  ASSERT_TRUE(dc.ready());
  fake_agent_options o = agent_for(dc, dc.mint_token("DEV1"));
  o.echo = false;
  fake_agent agent(o);
  ASSERT_TRUE(dc.wait_for_tunnel(quick));
  const long base_kb = testsupport::resident_kb(dc.proc().pid());
  // The agent stops reading before the client connects, so every byte toward it piles up.
  agent.set_reading(false);
  public_client user(dc.public_port("web"));
  ASSERT_TRUE(user.connected());
  const std::string data = pattern(0, total);
  std::atomic<size_t> written{0};
  // A separate thread writes so the test can watch progress; written is updated after each send.
  std::thread writer([&] {
    for (size_t at = 0; at < total;) {
      const ssize_t n = ::send(user.fd(), data.data() + at, std::min<size_t>(65536, total - at), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      at += static_cast<size_t>(n);
      written = at;
    }
  });
  const bool stalled = wait_stalled([&] { return written.load(); }, quick);
  const size_t written_at_stall = written.load();
  const long stalled_kb = testsupport::resident_kb(dc.proc().pid());
  // Sampled at the stall, while the agent still reads nothing.
  const bool paused = json_doc(control_get(dc, "/tunnel/stats")).flag("public_reads_paused");
  std::printf("[ figures  ] slow agent (%s): devcloud RSS %ld kB -> %ld kB (+%ld kB) with %zu of %zu bytes written\n",
              tls() ? "TLS" : "plain", base_kb, stalled_kb, stalled_kb - base_kb, written_at_stall, total);
  agent.set_reading(true);
  const bool all_arrived = agent.wait_until([&] { return agent.client_bytes(1) == total; }, 60s);
  // If not everything arrived, the shutdown unblocks the writer so join returns. Assertions come
  // only after the join, because an ASSERT returning with the thread still joinable would end the
  // program.
  if (!all_arrived) shutdown(user.fd(), SHUT_RDWR);
  writer.join();
  ASSERT_TRUE(stalled);
  EXPECT_LT(written_at_stall, total) << "the public writer was held back";
  EXPECT_TRUE(paused) << "public reads pause while the agent's queue is full";
  EXPECT_LT(stalled_kb - base_kb, memory_growth_limit_kb) << "the devcloud's memory stays bounded";
  ASSERT_TRUE(all_arrived) << agent.client_bytes(1);
  EXPECT_TRUE(agent.client_data(1) == data) << "bytes arrive in order and unchanged";
  // Once the backlog has drained, public reads are no longer paused.
  EXPECT_FALSE(json_doc(control_get(dc, "/tunnel/stats")).flag("public_reads_paused"));
}

// Public writes of a bulk forward gather while the agent's data keeps coming,
// but a few bytes for one client never wait for another client's stream to end.
TEST_P(TunnelProxy, AFewBytesForOneClientDoNotWaitForAnotherClientsStream) {
  constexpr size_t total = 96u << 20;
  devcloud dc(cloud(tls()));
  ASSERT_TRUE(dc.ready());
  fake_agent agent(agent_for(dc, dc.mint_token("DEV1")));
  ASSERT_TRUE(dc.wait_for_tunnel(quick));
  public_client bulk(dc.public_port("web"));
  public_client small(dc.public_port("web"));
  ASSERT_TRUE(agent.wait_until([&] { return agent.messages('O').size() == 2; }, quick));
  std::atomic<size_t> bulk_read{0};
  std::string bulk_got;
  // The reader thread drains bulk bytes while the small message is awaited.
  std::thread reader([&] {
    while (bulk_got.size() < total) {
      const std::string part = bulk.read(std::min<size_t>(total - bulk_got.size(), 1u << 20), 60s);
      if (part.empty()) break;
      bulk_got += part;
      bulk_read = bulk_got.size();
    }
  });
  // The agent sends them in this order, whatever PAUSE says.
  constexpr size_t before = 8u << 20;
  agent.send_data(1, pattern(0, before));
  agent.send_data(2, "a few bytes");
  // This continues the pattern at offset before, so the two parts read as one stream.
  agent.send_data(1, pattern(before, total - before));
  EXPECT_EQ(small.read(11, quick), "a few bytes");
  // Bulk was still unfinished when the small message arrived, so the small message did not wait
  // for the end of the stream.
  EXPECT_LT(bulk_read.load(), total) << "they came while the other stream still ran";
  reader.join();
  EXPECT_EQ(bulk_got.size(), total);
  EXPECT_TRUE(bulk_got == pattern(0, total));
}

TEST_P(TunnelProxy, ClientsOfRealtimeForwardsGoFirstTowardTheAgent) {
  constexpr size_t bulk_total = 3u << 20;  // below the mark that pauses public reads
  devcloud dc(cloud(tls()));
  ASSERT_TRUE(dc.ready());
  fake_agent_options o = agent_for(dc, dc.mint_token("DEV1"));
  o.echo = false;
  o.forwards = {fake_forward{"web", "http", "127.0.0.1", 8080, false},
                fake_forward{"cam", "tcp", "127.0.0.1", 554, true}};
  fake_agent agent(o);
  ASSERT_TRUE(dc.wait_for_tunnel(quick));
  agent.set_reading(false);

  public_client bulk(dc.public_port("web"));  // client 1
  ASSERT_TRUE(bulk.connected());
  ASSERT_TRUE(bulk.send(pattern(0, bulk_total)));
  // The queue size stops changing once the agent, which reads nothing, has let the sockets fill.
  ASSERT_TRUE(wait_stalled([&] { return static_cast<size_t>(stat_of(dc, "agent_queue_bytes")); }, quick));
  const double waiting = stat_of(dc, "agent_queue_bytes");
  // More than two records' worth, so the order of the queue, not socket buffering, decides what
  // goes first.
  ASSERT_GT(waiting, 2 * 16 * 1024) << "bulk DATA waits in the devcloud (beyond what the sockets buffer)";

  public_client realtime(dc.public_port("cam"));  // client 2
  ASSERT_TRUE(realtime.connected());
  const std::string hello(100, 'h');
  ASSERT_TRUE(realtime.send(hello));
  // The realtime client adds its OPEN (3-byte head plus index, 4 bytes) and its DATA (3-byte head
  // plus 100 bytes).
  ASSERT_TRUE(agent.wait_until([&] { return stat_of(dc, "agent_queue_bytes") >= waiting + 4 + 103; }, quick))
      << "OPEN and DATA of the realtime client are queued";
  agent.set_reading(true);
  ASSERT_TRUE(
      agent.wait_until([&] { return agent.client_bytes(1) == bulk_total && agent.client_bytes(2) == 100; }, quick));

  size_t bulk_before = 0, bulk_messages = 0;
  bool realtime_seen = false;
  for (const proxy_message& m : agent.messages('D')) {
    // The client id comes from bytes 1 and 2, low byte first.
    const int id = static_cast<unsigned char>(m.bytes[1]) | static_cast<unsigned char>(m.bytes[2]) << 8;
    if (id == 2) realtime_seen = true;
    if (id != 1) continue;
    bulk_messages++;
    // Counts the payload bytes of bulk DATA that arrived before the first realtime DATA.
    if (!realtime_seen) bulk_before += m.length - 3;
  }
  // Only what had left the devcloud's queue before the realtime bytes came
  // may arrive first: never what still waited in it. The queue counts each
  // message's 3-byte head too, and bulk goes out in slices of the link's
  // rate, so the heads are counted from the messages that arrived.
  EXPECT_LE(static_cast<double>(bulk_before), static_cast<double>(bulk_total) - waiting + 3.0 * bulk_messages)
      << bulk_before << " bulk bytes came first while " << waiting << " waited, in " << bulk_messages << " messages";
  EXPECT_EQ(agent.client_data(2), hello);
}

TEST(TunnelOptions, PublicPortBaseAndListenAddress) {
  // A free base: two free ports in a row from a port the system just handed out.
  int base = 0;
  // Binding ::1 with port 0 makes the system hand out a free port. Staying under 60000 keeps base
  // + 1 a valid port. The socket is closed before the devcloud binds, so the port is free only as
  // far as no one else takes it.
  for (int attempt = 0; attempt < 20 && !base; attempt++) {
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && ntohs(a.sin6_port) < 60000)
      base = ntohs(a.sin6_port);
    close(fd);
  }
  ASSERT_GT(base, 0);
  devcloud dc(cloud(false, {"--public-listen", "::1", "--public-port-base", std::to_string(base)}));
  ASSERT_TRUE(dc.ready());
  fake_agent_options o = agent_for(dc, dc.mint_token("DEV1"));
  o.forwards = {fake_forward{"web"}, fake_forward{"api", "http", "127.0.0.1", 9090, false}};
  fake_agent agent(o);
  ASSERT_TRUE(dc.wait_for_tunnel(quick));
  // Ports are handed out from the base in hello order: web at base, api at base + 1.
  EXPECT_EQ(dc.public_port("web"), base);
  EXPECT_EQ(dc.public_port("api"), base + 1);
  // The IPv6 listen address is logged in brackets.
  EXPECT_NE(dc.proc().out().find("name=api public=[::1]:" + std::to_string(base + 1) + " -> 127.0.0.1:9090\n"),
            std::string::npos)
      << dc.proc().out();

  // Each bad option alone makes the devcloud exit with 2: localhost is refused as a listen
  // address, and so are bases 0 and 70000.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{{"--public-listen", "localhost"},
                                                                                   {"--public-port-base", "0"},
                                                                                   {"--public-port-base", "70000"}}) {
    std::vector<std::string> argv = {CORLAN_DEVCLOUD_BIN};
    argv.insert(argv.end(), bad.begin(), bad.end());
    auto p = testsupport::child_process::start(argv);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->wait_exit(5s), 2) << bad[0] << " " << bad[1];
  }
}

}  // namespace

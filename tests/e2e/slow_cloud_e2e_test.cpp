// End-to-end: a cloud whose answers are late, never come or trickle, at each
// stage (token service, proxy API, tunnel upgrade), in device and token mode,
// at the start and after a tunnel drop. Each time one failure line names the
// host and that it timed out, the stage is retried after its backoff, the
// tunnel is up again soon after the cloud answers normally, and no answer is
// taken as received that did not arrive.
#include "agent_runner.h"
#include "stall_relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace {

using namespace e2e;
using testsupport::describe;
using testsupport::devcloud;
using testsupport::devcloud_options;
using clock_type = std::chrono::steady_clock;

enum class stage { token, endpoint, upgrade };
enum class when { at_start, after_drop };

struct slow_case {
  stage at;
  stall behaviour;
  bool token_mode;
  when moment;
};

const char* stage_name(stage s) { return s == stage::token ? "Token" : s == stage::endpoint ? "ProxyApi" : "Upgrade"; }
const char* behaviour_name(stall b) { return b == stall::never ? "Never" : b == stall::late ? "Late6s" : "Trickle"; }

std::string case_name(const slow_case& c) {
  return std::string(stage_name(c.at)) + behaviour_name(c.behaviour) + (c.token_mode ? "TokenMode" : "DeviceMode") +
         (c.moment == when::at_start ? "AtStart" : "AfterDrop");
}
void PrintTo(const slow_case& c, std::ostream* os) { *os << case_name(c); }

std::vector<slow_case> all_cases() {
  std::vector<slow_case> cases;
  for (stage at : {stage::token, stage::endpoint, stage::upgrade})
    for (stall behaviour : {stall::never, stall::late, stall::trickle})
      for (bool token_mode : {false, true})
        for (when moment : {when::at_start, when::after_drop})
          if (!(token_mode && at == stage::token)) cases.push_back({at, behaviour, token_mode, moment});
  return cases;
}

stall_rule rule_for(const slow_case& c) {
  const char* prefix = c.at == stage::token ? "/v1/token" : c.at == stage::endpoint ? "/api/ws-endpoint" : "/tunnel/";
  switch (c.behaviour) {
    case stall::never:
      return {prefix, stall::never, 0ms, 1};
    case stall::late:
      return {prefix, stall::late, 6s, 1};
    case stall::trickle:
      break;
  }
  return {prefix, stall::trickle, 500ms, 1};
}

const char* handler_of(stage s) {
  return s == stage::token      ? "qor_token_api_callback"
         : s == stage::endpoint ? "proxy_api_callback"
                                : "websocket_callback";
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return text;
}

// The lines that name a timed-out exchange of the stage with the relay.
size_t timed_out_lines(const std::string& log, stage s, int port) {
  const std::string prefix =
      std::string(handler_of(s)) + ": connection to 127.0.0.1:" + std::to_string(port) + " failed: ";
  size_t n = 0;
  for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
    const size_t end = log.find('\n', at);
    if (lower(log.substr(at, end - at)).find("timed out") != std::string::npos) n++;
  }
  return n;
}

size_t requests_made(const std::string& log) {
  return occurrences(log, "Requesting auth token from") + occurrences(log, "Requesting websocket endpoint from") +
         occurrences(log, "Trying to connect to");
}

// The deadline of a whole exchange for these agents; the library's own
// network timeout (5 s) ends the waits for a head or a 101 that never comes.
constexpr auto exchange_deadline = 3s;
// The longest backoff before the retry here: the third delay (3 s) + 20 %.
constexpr auto longest_backoff = 3600ms;
// What a loaded machine or a sanitizer build may add to each wait.
constexpr auto slack = 2s;

class E2eSlowCloud : public ::testing::TestWithParam<slow_case> {};

TEST_P(E2eSlowCloud, TimesOutRetriesAndComesBack) {
  const slow_case& c = GetParam();
  devcloud_options options = with_device();
  options.http = true;
  options.host = "127.0.0.1";
  devcloud dc(options);
  ASSERT_TRUE(dc.ready());
  stall_relay relay(dc.port());
  ASSERT_NE(relay.port(), 0);
  agent_command command = c.token_mode ? token_mode(dc, dc.mint_token("ABC-1")) : device_mode(dc);
  for (size_t i = 0; i + 1 < command.args.size(); i++)
    if (command.args[i] == "--port") command.args[i + 1] = std::to_string(relay.port());
  command.args.push_back("--http");
  // A trickle meets the deadline of the whole exchange, shortened here; the
  // other waits end at the library's own network timeout.
  if (c.behaviour == stall::trickle)
    command.env.push_back("CORLAN_TEST_EXCHANGE_DEADLINE_MS=" +
                          std::to_string(std::chrono::milliseconds(exchange_deadline).count()));

  if (c.moment == when::at_start) relay.add(rule_for(c));
  auto agent = launch(command);
  ASSERT_TRUE(agent);
  if (c.moment == when::after_drop) {
    ASSERT_TRUE(pump_until(
        dc, *agent, [&] { return occurrences(agent->err(), "websocket_callback: established\n") == 1; }, quick))
        << describe(*agent);
    relay.add(rule_for(c));
    dc.drop_tunnel();
  }
  const size_t established_before = occurrences(agent->err(), "websocket_callback: established\n");

  ASSERT_TRUE(pump_until(
      dc, *agent, [&] { return relay.stalled() == 1; }, quick + retry_window))
      << describe(*agent);
  const auto stalled = clock_type::now();
  ASSERT_TRUE(pump_until(
      dc, *agent, [&] { return timed_out_lines(agent->err(), c.at, relay.port()) == 1; }, 5s + slack))
      << describe(*agent);
  const auto failed = clock_type::now();
  const size_t requests_at_failure = requests_made(agent->err());
  ASSERT_TRUE(pump_until(
      dc, *agent, [&] { return requests_made(agent->err()) > requests_at_failure; }, longest_backoff + slack))
      << "a retry after the backoff\n"
      << describe(*agent);
  ASSERT_TRUE(pump_until(
      dc, *agent, [&] { return occurrences(agent->err(), "websocket_callback: established\n") > established_before; },
      10s))
      << "the tunnel up within 10 s of the cloud answering normally again\n"
      << describe(*agent);
  EXPECT_LE(failed - stalled, 5s + slack) << "the failure line within the deadline";

  const std::string log = agent->err();
  EXPECT_EQ(timed_out_lines(log, c.at, relay.port()), 1u) << log;
  // Every answer taken as received had a head of its own.
  const size_t token_heads = occurrences(log, "Got HTTP 200 response from auth token service\n");
  const size_t endpoint_heads = occurrences(log, "Got HTTP 200 response from proxy api websocket endpoint\n");
  const bool body_lost = c.behaviour == stall::trickle;
  EXPECT_EQ(occurrences(log, "Successfully received auth token\n"),
            token_heads - (body_lost && c.at == stage::token ? 1 : 0))
      << log;
  EXPECT_EQ(occurrences(log, "Successfully received ws endpoint\n"),
            endpoint_heads - (body_lost && c.at == stage::endpoint ? 1 : 0))
      << log;
  EXPECT_EQ(occurrences(log, "Rebooting"), 0u);
  interrupt_and_expect_exit_0(*agent);
}

INSTANTIATE_TEST_SUITE_P(Stages, E2eSlowCloud, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<slow_case>& p) { return case_name(p.param); });

}  // namespace

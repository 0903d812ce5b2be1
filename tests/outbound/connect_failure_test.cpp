/*
 * The line of a failed connection attempt: the same cause for the texts
 * that each version of the library reports.
 */
#include <gtest/gtest.h>

#include <string>

#include "agent_test_support.h"
#include "base/settings.h"
#include "outbound/outbound.h"

namespace {

struct failure_case {
    const char *name;
    const char *library_text; /* as 4.1 or a later version reports it */
    bool through_proxy;
    bool started;
    const char *cause;
};

void PrintTo(const failure_case &c, std::ostream *os)
{
    *os << c.name;
}

class ConnectFailureCause : public testing::TestWithParam<failure_case> {};

/* The same cause on every library version, whichever text it reports. */
TEST_P(ConnectFailureCause, ReadsTheSameForTheTextsOfEachLibraryVersion)
{
    const failure_case &c = GetParam();
    agenttest::reset_agent();
    agenttest::capture_logs(LLL_USER | LLL_ERR);
    if (c.through_proxy) {
        ASSERT_EQ(parse_proxy_setting("http://127.0.0.1:3128", agent.settings.proxy), 0);
    }
    log_connect_failure("qor_token_api_callback", "localhost", 443, c.library_text, c.through_proxy,
                        c.started ? lws_now_usecs() : 0);
    const std::string where = c.through_proxy ? "localhost:443 through proxy 127.0.0.1:3128" : "localhost:443";
    EXPECT_EQ(agenttest::log_text(),
              "qor_token_api_callback: connection to " + where + " failed: " + std::string(c.cause) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ConnectFailureCause,
    testing::Values(
        failure_case{"RefusedOld", "Unable to connect", false, true, "connection refused or unreachable"},
        failure_case{"RefusedNew", "conn fail: ECONNREFUSED", false, true, "connection refused or unreachable"},
        failure_case{"LocalRefusedOld", "Unable to connect", false, false,
                     "could not connect (refused, unreachable or timed out)"},
        failure_case{"LocalRefusedNew", "conn fail: ECONNREFUSED", false, false,
                     "could not connect (refused, unreachable or timed out)"},
        failure_case{"ProxyRefusedNew", "conn fail: ECONNREFUSED", true, true,
                     "the proxy refused the connection or is unreachable"},
        failure_case{"ProxyForbidsOld", "proxy not h1", true, true,
                     "the proxy refused the CONNECT (an error status such as 403 or 407, or it closed the connection)"},
        failure_case{"ProxyForbidsNew", "http_proxy -> 403", true, true,
                     "the proxy refused the CONNECT (an error status such as 403 or 407, or it closed the connection)"},
        failure_case{"ProxyClosesBeforeAnsweringNew", "http_proxy fail", true, true,
                     "the proxy refused the CONNECT (an error status such as 403 or 407, or it closed the connection)"},
        failure_case{"StatusTextWithoutProxy", "http_proxy -> 403", false, true, "http_proxy -> 403"},
        failure_case{"CertificateNew", "server's cert didn't look good,  X509_V_ERR = 20", false, true,
                     "TLS failed (server's cert didn't look good,  X509_V_ERR = 20)"},
        failure_case{"OtherText", "HS: ws upgrade response not 101", false, true, "HS: ws upgrade response not 101"}),
    [](const testing::TestParamInfo<failure_case> &param_info) { return std::string(param_info.param.name); });

} // namespace

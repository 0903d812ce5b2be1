/*
 * The line of a failed connection attempt: the same cause for the texts
 * that each version of the library reports.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/settings.h"
#include "base_test_support.h"
#include "outbound/outbound.h"

namespace {

// One row of the table: the text the library reports, whether the attempt went through the proxy,
// whether a start time is passed, and the cause the log line must name.
struct failure_case {
    const char *name;
    const char *library_text; /* as 4.1 or a later version reports it */
    bool through_proxy;
    // When true the test passes lws_now_usecs() as the start time, otherwise 0; the LocalRefused
    // rows show that the same library text then reads as the vaguer "could not connect" cause.
    bool started;
    const char *cause;
    // Defaults to false, so rows that give only five values leave the descriptors alone; only the
    // last three rows set it.
    bool out_of_descriptors = false; /* every descriptor of the process in use meanwhile */
};

// Found by GoogleTest to print a parameter in failure messages and test listings, so a case shows
// by its name rather than as raw bytes.
void PrintTo(const failure_case &c, std::ostream *os)
{
    *os << c.name;
}

/* Uses up the process's descriptors (under a lowered limit) while it lives. */
class descriptors_used_up {
  public:
    // Saves the current limit, lowers the soft limit to 64 so the loop below ends after few opens,
    // then opens /dev/null until open fails, leaving no free descriptor in the process.
    descriptors_used_up()
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &low);
        // O_CLOEXEC keeps the held descriptors out of any program the process executes meanwhile.
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            held_.push_back(fd);
    }
    // Closes every held descriptor before the saved limit is put back, so the process leaves the
    // case with the same limit and free descriptors it had before.
    ~descriptors_used_up()
    {
        for (int fd : held_)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    // Copying is deleted so that no two objects close the same descriptors or restore the limit
    // twice.
    descriptors_used_up(const descriptors_used_up &) = delete;
    descriptors_used_up &operator=(const descriptors_used_up &) = delete;

  private:
    rlimit saved_{};
    std::vector<int> held_;
};

class ConnectFailureCause : public testing::TestWithParam<failure_case> {};

/* The same cause on every library version, whichever text it reports. */
TEST_P(ConnectFailureCause, ReadsTheSameForTheTextsOfEachLibraryVersion)
{
    const failure_case &c = GetParam();
    // Each case starts from a reset base and captures only user and error levels, so log_text()
    // below holds just this case's single line.
    agenttest::reset_base();
    agenttest::capture_logs(LLL_USER | LLL_ERR);
    if (c.through_proxy) {
        ASSERT_EQ(parse_proxy_setting("http://127.0.0.1:3128", settings_part().proxy), 0);
    }
    {
        // The inner block bounds the object's life: descriptors are released and the limit
        // restored as soon as log_connect_failure returns, before the log is read and compared.
        std::unique_ptr<descriptors_used_up> used_up;
        if (c.out_of_descriptors)
            used_up = std::make_unique<descriptors_used_up>();
        log_connect_failure("qor_token_api_callback", "localhost", 443, c.library_text, c.through_proxy,
                            c.started ? lws_now_usecs() : 0);
    }
    // The expected line is the callback name, the target, optional proxy, then the cause, e.g.
    // "qor_token_api_callback: connection to localhost:443 failed: connection refused or
    // unreachable".
    const std::string where = c.through_proxy ? "localhost:443 through proxy 127.0.0.1:3128" : "localhost:443";
    EXPECT_EQ(agenttest::log_text(),
              "qor_token_api_callback: connection to " + where + " failed: " + std::string(c.cause) + "\n");
}

// Old and New rows pair the texts of each library version with one cause; "Unable to connect"
// reads as refused, or as EMFILE when descriptors are used up, and a proxy status text without a
// proxy, or an unknown text, is logged verbatim; a null text still yields EMFILE. The last
// argument names each test after the row, so names must stay unique identifiers.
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
        failure_case{"OtherText", "HS: ws upgrade response not 101", false, true, "HS: ws upgrade response not 101"},
        failure_case{"DescriptorLimitNamedNew", "conn fail: skt creation: EMFILE", false, true,
                     "the agent's descriptor limit is reached (EMFILE, too many open files)"},
        failure_case{"SystemDescriptorLimitNamedNew", "conn fail: skt creation: ENFILE", true, true,
                     "the system's descriptor limit is reached (ENFILE, too many open files in the system)"},
        failure_case{"DescriptorLimitOld", "Unable to connect", false, true,
                     "the agent's descriptor limit is reached (EMFILE, too many open files)", true},
        failure_case{"DescriptorLimitThroughProxyOld", "Unable to connect", true, true,
                     "the agent's descriptor limit is reached (EMFILE, too many open files)", true},
        failure_case{"DescriptorLimitBeforeTheLibrary", nullptr, false, true,
                     "the agent's descriptor limit is reached (EMFILE, too many open files)", true}),
    [](const testing::TestParamInfo<failure_case> &param_info) { return std::string(param_info.param.name); });

} // namespace

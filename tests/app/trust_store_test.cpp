/*
 * The certificates the agent trusts, from its settings as the command line
 * sets them: the CA file whenever one is given, the system's store only
 * when a connection uses TLS, nothing with plain HTTP in either order of
 * --http and --insecure.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "agent_test_support.h"
#include "app/app.h"
#include "app/trust_store.h"

using agenttest::arguments;

namespace {

struct trust_case {
    const char *name;
    std::vector<std::string> options;
    trust_source expected;
};

void PrintTo(const trust_case &c, std::ostream *os)
{
    *os << c.name;
}

const trust_case cases[] = {
    {"TlsWithoutCaFileUsesTheSystemStore", {}, trust_source::system_store},
    {"InsecureTlsStillConnectsWithTls", {"--insecure"}, trust_source::system_store},
    {"CaFileReplacesTheSystemStore", {"--ca-file", "/etc/ca.pem"}, trust_source::ca_file},
    {"CaFileWithInsecure", {"--insecure", "--ca-file", "/etc/ca.pem"}, trust_source::ca_file},
    {"PlainHttpNeedsNoStore", {"--http"}, trust_source::none},
    {"PlainHttpThenInsecureNeedsNoStore", {"--http", "--insecure"}, trust_source::none},
    {"InsecureThenPlainHttpNeedsNoStore", {"--insecure", "--http"}, trust_source::none},
    {"PlainHttpWithAPortNeedsNoStore", {"--http", "--port", "8443"}, trust_source::none},
    /* a file given is used as before, whatever the scheme */
    {"PlainHttpKeepsAGivenCaFile", {"--http", "--ca-file", "/etc/ca.pem"}, trust_source::ca_file},
};

class TrustStore : public ::testing::TestWithParam<trust_case> {
  protected:
    void SetUp() override
    {
        agenttest::reset_agent();
        agenttest::capture_logs();
    }
    agenttest::clean_env env_;
};

TEST_P(TrustStore, FollowsTheSettings)
{
    std::vector<std::string> args = {"--token", "t", "-f", "a:tcp:h:1"};
    args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
    arguments argv(args);
    testing::internal::CaptureStdout();
    int rc = load_settings(argv.argc(), argv.argv());
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(static_cast<int>(trust_source_for(settings_part().ca_file, settings_part().tls_flags)),
              static_cast<int>(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, TrustStore, ::testing::ValuesIn(cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(TrustStoreChoice, AbsentOrEmptyFileNameIsNoFile)
{
    EXPECT_EQ(trust_source_for(nullptr, LCCSCF_USE_SSL), trust_source::system_store);
    EXPECT_EQ(trust_source_for("", LCCSCF_USE_SSL), trust_source::system_store);
    EXPECT_EQ(trust_source_for("", 0), trust_source::none);
}

} // namespace

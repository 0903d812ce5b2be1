/*
 * The log path: the agent's own lines and their length limit, the library's
 * lines without its stamp, the event library's filtered notices, hexdumps,
 * and the "[timestamp] L: " stamp on standard error, the same on every
 * version of the library.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "base/settings.h"
#include "base_test_support.h"

namespace {

struct length_case {
    const char *name;
    size_t length; /* characters of the text, no newline */
    size_t kept;   /* of them in the line */
    bool ellipsis; /* the line ends in "...\n" */
};

void PrintTo(const length_case &c, std::ostream *os)
{
    *os << c.name;
}

class LogLineLength : public testing::TestWithParam<length_case> {
  protected:
    void SetUp() override
    {
        agenttest::reset_base();
        agenttest::capture_logs(LLL_USER | LLL_ERR);
    }
};

/* The rules of the 256-byte line: at most 254 characters of a text of 255;
 * a longer one keeps 251 and ends in "...\n". */
TEST_P(LogLineLength, IsCutAsTheLineBufferAllows)
{
    const length_case &c = GetParam();
    std::string text(c.length, 'a');
    for (size_t i = 0; i < c.length; i++)
        text[i] = static_cast<char>('a' + i % 26);
    corlan_log(LLL_USER, "%s", text.c_str());
    ASSERT_EQ(agenttest::captured().size(), 1u);
    EXPECT_EQ(agenttest::captured()[0].level, LLL_USER);
    EXPECT_EQ(agenttest::captured()[0].text, text.substr(0, c.kept) + (c.ellipsis ? "...\n" : ""));
}

INSTANTIATE_TEST_SUITE_P(Lengths, LogLineLength,
                         testing::Values(length_case{"Of254", 254, 254, false}, length_case{"Of255", 255, 254, false},
                                         length_case{"Of256", 256, 251, true}, length_case{"Of300", 300, 251, true}),
                         [](const testing::TestParamInfo<length_case> &param_info) {
                             return std::string(param_info.param.name);
                         });

TEST(LogLine, AgentLineIsFormattedAndOnlyShownAtALevelOfTheAppliedMask)
{
    agenttest::reset_base();
    agenttest::capture_logs(LLL_USER | LLL_ERR);
    corlan_log(LLL_USER, "%s: forward [%s] client %u\n", "proxy_client_callback", "web", 7u);
    corlan_log(LLL_NOTICE, "not in the mask\n");
    corlan_log(LLL_DEBUG, "not in the mask\n");
    ASSERT_EQ(agenttest::captured().size(), 1u);
    EXPECT_EQ(agenttest::captured()[0].text, "proxy_client_callback: forward [web] client 7\n");
}

struct library_case {
    const char *name;
    int level;
    const char *text;
    bool shown;
};

void PrintTo(const library_case &c, std::ostream *os)
{
    *os << c.name;
}

class LibraryLine : public testing::TestWithParam<library_case> {};

/* Through the library's own logger: newer versions stamp the line, the
 * emitter receives it bare; the libev plugin's descriptor notices go. */
TEST_P(LibraryLine, ReachesTheEmitterWithoutTheStampUnlessFiltered)
{
    const library_case &c = GetParam();
    agenttest::reset_base();
    agenttest::capture_logs(LLL_USER | LLL_ERR | LLL_WARN | LLL_NOTICE);
    _lws_log(c.level, "%s", c.text);
    if (!c.shown) {
        EXPECT_TRUE(agenttest::captured().empty()) << agenttest::log_text();
        return;
    }
    ASSERT_EQ(agenttest::captured().size(), 1u);
    EXPECT_EQ(agenttest::captured()[0].level, c.level);
    EXPECT_EQ(agenttest::captured()[0].text, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LibraryLine,
    testing::Values(library_case{"Warning", LLL_WARN, "lws_socket_bind: setsockopt error fd 7 (19)\n", true},
                    library_case{"NoticeThatLooksBracketed", LLL_NOTICE, "[wsi] x\n", true},
                    library_case{"ElopsIoNotice", LLL_NOTICE, "elops_io_ev: fd 5 events 1\n", false},
                    library_case{"ElopsAcceptNotice", LLL_NOTICE, "elops_accept_ev\n", false},
                    library_case{"ElopsIoAsWarning", LLL_WARN, "elops_io_ev: fd 5 events 1\n", true}),
    [](const testing::TestParamInfo<library_case> &param_info) { return std::string(param_info.param.name); });

/* The library's errors about a proxy's answer to CONNECT (4.1 and later
 * texts) leave the default level: the connection's own failure line says
 * it in words. They remain notices, which every -l level shows; other
 * errors stay errors. */
TEST(LogLine, LibraryProxyErrorsAreNoticesBesideTheAgentsOwn)
{
    struct proxy_line_case {
        const char *text;
        bool demoted;
    };
    const proxy_line_case cases[] = {
        {"lws_client_socket_service: ERROR proxy did not reply with h1\n", true},
        {"ERROR proxy did not reply with h1\n", true},
        {"ERROR reading from proxy socket\n", true},
        {"ERROR writing to proxy socket\n", false},
        {"ERROR proxy did not reply with h1 (extra)\n", false},
        {"a b: ERROR reading from proxy socket\n", false},
    };
    for (const proxy_line_case &c : cases) {
        for (int mask : {default_log_mask, info_log_mask, debug_log_mask, error_log_mask}) {
            SCOPED_TRACE(std::string(c.text) + " with mask " + std::to_string(mask));
            agenttest::reset_base();
            agenttest::capture_logs(mask);
            _lws_log(LLL_ERR, "%s", c.text);
            if (c.demoted && mask == default_log_mask) {
                EXPECT_TRUE(agenttest::captured().empty()) << agenttest::log_text();
                continue;
            }
            ASSERT_EQ(agenttest::captured().size(), 1u);
            EXPECT_EQ(agenttest::captured()[0].level, c.demoted ? LLL_NOTICE : LLL_ERR);
            EXPECT_EQ(agenttest::captured()[0].text, c.text);
        }
    }
}

TEST(LogLine, StampIsSkippedOnlyWhereThereIsOne)
{
    const struct {
        const char *line;
        const char *body;
    } cases[] = {
        {"[2026/12/17 11:02:18:4820] U: Writing to status file\n", "Writing to status file\n"},
        {"[1781694138:4820] N: LWS: 4.5.8\n", "LWS: 4.5.8\n"},
        {"[2026/12/17 11:02:18:4820] E: \n", "\n"},
        {"no stamp\n", "no stamp\n"},
        {"[wsi] x\n", "[wsi] x\n"},
        {"[unclosed U: x\n", "[unclosed U: x\n"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(skip_log_stamp(c.line), c.body) << c.line;
}

TEST(LogLine, HexdumpLinesAreTheSameOnEveryVersion)
{
    agenttest::reset_base();
    agenttest::capture_logs(LLL_USER | LLL_NOTICE);
    const char bytes[] = "GET / HTTP/1.1\r\n\x01";
    lwsl_hexdump_level(LLL_NOTICE, bytes, sizeof(bytes) - 1);
    const std::string expected = "\n"
                                 "0000: 47 45 54 20 2F 20 48 54 54 50 2F 31 2E 31 0D 0A    GET / HTTP/1.1..\n"
                                 "0010: 01                                                 .               \n"
                                 "\n";
    EXPECT_EQ(agenttest::log_text(), expected);
    EXPECT_EQ(agenttest::captured().size(), 4u);
}

/* Standard error: every line, the agent's and the library's, with one stamp. */
TEST(LogLine, StandardErrorStampsEachLineOnce)
{
    agenttest::reset_base();
    settings_part().log_emit = nullptr;
    apply_log_mask(LLL_USER | LLL_WARN | LLL_ERR);
    testing::internal::CaptureStderr();
    corlan_log(LLL_USER, "Starting Corlan Client\n");
    _lws_log(LLL_WARN, "library warning\n");
    corlan_log(LLL_ERR, "%s: failed\n", "qor_token_api_callback");
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string stamp = R"(\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d:\d{4}\] )";
    const std::regex expected(stamp + "U: Starting Corlan Client\n" + stamp + "W: library warning\n" + stamp +
                              "E: qor_token_api_callback: failed\n");
    EXPECT_TRUE(std::regex_match(err, expected)) << err;
}

} // namespace

/*
 * Settings: every configuration message byte for byte, the option lines and
 * the forward list, and what lands in the agent record.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "base_test_support.h"

using agenttest::arguments;

namespace {

// Everything one call to load_settings leaves behind: its return code (the tests expect 0 for
// success and 1 for a configuration error) and the exact text it wrote to standard output and
// standard error.
struct settings_result {
    int rc;
    std::string out;
    std::string err;
};

// Runs load_settings once over the given words and captures both streams around the call, so each
// test can compare messages byte for byte. Both captures must start before the call and end after
// it, or a line would reach the terminal and be missing from the result.
settings_result load(const std::vector<std::string> &args)
{
    // The arguments object owns the argc/argv storage and must outlive the load_settings call that
    // reads it.
    arguments argv(args);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int rc = load_settings(argv.argc(), argv.argv());
    return {rc, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
}

// Fixture for most settings tests: the agent record is reset and log lines are captured before
// each test. The env_ member is built before SetUp and destroyed after the test body, so it
// brackets every load() call in the test.
class SettingsTest : public testing::Test {
  protected:
    void SetUp() override
    {
        agenttest::reset_base();
        agenttest::capture_logs();
    }
    agenttest::clean_env env_;
};

// Builds the over-long and just-in-limit values, e.g. repeat('t', 8192) for a token one character
// past the accepted 8191.
std::string repeat(char c, size_t n)
{
    return std::string(n, c);
}

// One rejected command line. The case name becomes the test name, and the message is the exact
// standard error text expected, newline included.
struct error_case {
    const char *name;
    std::vector<std::string> args;
    const char *message; /* "" for a silent error */
};

// Prints only the case name, so a failing case shows a short label instead of its long argument
// list.
void PrintTo(const error_case &c, std::ostream *os)
{
    *os << c.name;
}

// The digit in each forward format message tells which step of the name:proto:host:port parse
// failed: 1 for the name, 2 for the proto and 4 for the port. Failures in the host step either
// print nothing or say the host is too long.
const char *const fmt1 = "forward argument format 1: -f name:proto:host:port (e.g. -f fwd1:http:127.0.0.1:80)\n";
const char *const fmt2 = "forward argument format 2: -f name:proto:host:port (e.g. -f fwd1:http:127.0.0.1:80)\n";
const char *const proxy_usage =
    "proxy format: --proxy http://[user:password@]host:port (e.g. --proxy http://proxy.example:3128)\n";
#if defined(LWS_WITH_SOCKS5)
// With SOCKS5 built in, a bad socks URL gets its own usage line instead of the HTTP one.
const char *const socks_usage =
    "proxy format: --proxy socks5://[user:password@]host:port (e.g. --proxy socks5://proxy.example:1080)\n";
// A SOCKS5 proxy accepts credentials only as user:password with a non-empty user. A ':' is refused
// in the user even when written as %3A.
const char *const socks_credentials = "SOCKS5 proxy credentials are user:password, with no ':' in the user\n";
#else
// Without SOCKS5 support, any socks5 scheme is refused with this message, whatever letter case is
// used.
const char *const socks_unsupported = "SOCKS proxies are not supported (the event library is built without SOCKS5; "
                                      "the build on libwebsockets 4.5 from source has it); use an HTTP proxy: "
                                      "--proxy http://host:port\n";
#endif
const char *const fmt4 = "forward argument format 4: -f name:proto:host:port (e.g. -f fwd1:http:127.0.0.1:80)\n";

// Builds the table of rejected command lines. Each case supplies a token and a valid forward
// unless those are what it tests, so only the one targeted check can fail. The socks cases and the
// case with eleven priorities are added at the end, so both kinds of build use a single
// instantiation.
std::vector<error_case> error_cases()
{
    const std::string fwd = "a:tcp:127.0.0.1:80";
    // Worked limits from the cases below. ForwardOf326Chars is 6 + 300 + 2 + 18 = 326 characters,
    // and its message is about the whole argument, not the 300-character host, so the overall
    // length check runs before the host check. An empty message marks the host-step failures that
    // return 1 silently.
    std::vector<error_case> cases = {
        {"TokenWithoutValue",
         {"-f", fwd, "--token"},
         "auth token format: --token token (e.g. --token BASE64_ENCODED_TOKEN)\n"},
        {"TokenOf8192Chars", {"--token", repeat('t', 8192), "-f", fwd}, "auth token is too long\n"},
        {"SerialWithoutValue", {"-f", fwd, "--serial"}, "device serial format: --serial DEVICE_SERIAL\n"},
        {"SerialOf256Chars", {"--serial", repeat('s', 256), "-f", fwd}, "device serial is too long\n"},
        {"ForwardOf326Chars",
         {"--token", "t", "-f", "a:tcp:" + repeat('h', 300) + ":1" + repeat('1', 18)},
         "forward argument is too long\n"},
        {"ForwardWithoutColon", {"--token", "t", "-f", "abc"}, fmt1},
        {"ForwardWithEmptyName", {"--token", "t", "-f", ":tcp:h:1"}, fmt1},
        {"ForwardNameOf51Chars",
         {"--token", "t", "-f", repeat('n', 51) + ":tcp:h:1"},
         "forward item name is too long\n"},
        {"ForwardNameRepeated",
         {"--token", "t", "-f", "a:tcp:h:1", "-f", "a:http:h:2"},
         "forward item name must be unique\n"},
        {"ForwardWithoutSecondColon", {"--token", "t", "-f", "a:tcp"}, fmt2},
        {"ForwardWithEmptyProto", {"--token", "t", "-f", "a::h:1"}, fmt2},
        {"ForwardWithUnknownProto",
         {"--token", "t", "-f", "a:udp:h:1"},
         "forward proto must be one of: http, https, tcp\n"},
        {"ForwardWithoutPortSeparator", {"--token", "t", "-f", "a:tcp:host"}, ""},
        {"ForwardWithEmptyHost", {"--token", "t", "-f", "a:tcp::80"}, ""},
        {"ForwardWithUnclosedBracket", {"--token", "t", "-f", "a:tcp:[::1"}, ""},
        {"ForwardWithEmptyBracketHost", {"--token", "t", "-f", "a:tcp:[]:80"}, ""},
        {"ForwardHostOf256Chars",
         {"--token", "t", "-f", "a:tcp:" + repeat('h', 256) + ":1"},
         "forward host is too long\n"},
        {"ForwardWithEmptyPort", {"--token", "t", "-f", "a:tcp:host:"}, fmt4},
        {"ForwardBracketHostEndingAtBracket", {"--token", "t", "-f", "a:tcp:[::1]"}, fmt4},
        {"ForwardBracketHostOneCharAfter", {"--token", "t", "-f", "a:tcp:[::1]:"}, fmt4},
        {"ForwardPort65536", {"--token", "t", "-f", "a:tcp:h:65536"}, "forward port is invalid\n"},
        {"ForwardPortZero", {"--token", "t", "-f", "a:tcp:h:0"}, "forward port is invalid\n"},
        {"ForwardPortNoDigits", {"--token", "t", "-f", "a:tcp:h:x80"}, "forward port is invalid\n"},
        {"LogLevelWithoutValue",
         {"--token", "t", "-f", fwd, "-l"},
         "log level argument format: -l option (e.g. -l debug, -l info, -l error)\n"},
        {"LogLevelUnknownWord",
         {"--token", "t", "-f", fwd, "--loglevel", "warn"},
         "log level argument format: -l option (e.g. -l debug, -l info, -l error)\n"},
        {"LogLevelWrongCase",
         {"--token", "t", "-f", fwd, "-l", "DEBUG"},
         "log level argument format: -l option (e.g. -l debug, -l info, -l error)\n"},
        {"LogLevelOf10Chars", {"--token", "t", "-f", fwd, "-l", "debugdebug"}, "log level parameter too long\n"},
        {"PriorityOf51Chars",
         {"--token", "t", "-f", fwd, "-p", repeat('p', 51)},
         "priority forward name is too long\n"},
        {"StatusFileWithoutValue",
         {"--token", "t", "-f", fwd, "--status-file"},
         "Status file format: --status-file /tmp/camera.log\n"},
        {"StatusFileOf256Chars",
         {"--token", "t", "-f", fwd, "--status-file", repeat('f', 256)},
         "Status file name is too long\n"},
        {"NoSerialNoToken",
         {"-f", fwd},
         "No auth token or device serial specified. Format: --serial DEVICE_SERIAL or --token "
         "AUTH_TOKEN_BASE64_ENCODED\n"},
        {"SerialWithoutPassword",
         {"--serial", "abc", "-f", fwd},
         "No QOR API password set. Use env variable QOR_API_PASSWORD\n"},
        {"NoForward",
         {"--token", "t"},
         "Need at least one forward specified. Format: -f name:proto:host:port (e.g. -f fwd1:http:127.0.0.1:80)\n"},
        {"OnlyForwardAsLastArgument",
         {"--token", "t", "-f"},
         "Need at least one forward specified. Format: -f name:proto:host:port (e.g. -f fwd1:http:127.0.0.1:80)\n"},
        {"PriorityMatchingNoForward",
         {"--token", "t", "-f", fwd, "-p", "b"},
         "--priority name 'b' does not match any -f forward name\n"},
        {"PortWithoutValue",
         {"--token", "t", "-f", fwd, "--port"},
         "server port format: --port PORT (e.g. --port 8443)\n"},
        {"Port0", {"--token", "t", "-f", fwd, "--port", "0"}, "server port must be 1-65535\n"},
        {"Port65536", {"--token", "t", "-f", fwd, "--port", "65536"}, "server port must be 1-65535\n"},
        {"PortNotANumber", {"--token", "t", "-f", fwd, "--port", "80x"}, "server port must be 1-65535\n"},
        {"PortNegative", {"--token", "t", "-f", fwd, "--port", "-1"}, "server port must be 1-65535\n"},
        {"CaFileWithoutValue", {"--token", "t", "-f", fwd, "--ca-file"}, "CA file format: --ca-file /path/to/ca.pem\n"},
        {"CaFileOf256Chars", {"--token", "t", "-f", fwd, "--ca-file", repeat('c', 256)}, "CA file name is too long\n"},
        {"ProxyWithoutValue", {"--token", "t", "-f", fwd, "--proxy"}, proxy_usage},
        {"ProxyWithoutScheme", {"--token", "t", "-f", fwd, "--proxy", "proxy:3128"}, proxy_usage},
        {"ProxyHttps", {"--token", "t", "-f", fwd, "--proxy", "https://proxy:3128"}, proxy_usage},
        {"ProxyWithoutPort", {"--token", "t", "-f", fwd, "--proxy", "http://proxy"}, proxy_usage},
        {"ProxyWithEmptyHost", {"--token", "t", "-f", fwd, "--proxy", "http://:3128"}, proxy_usage},
        {"ProxyWithPath", {"--token", "t", "-f", fwd, "--proxy", "http://proxy:3128/x"}, proxy_usage},
        {"ProxyPort0", {"--token", "t", "-f", fwd, "--proxy", "http://proxy:0"}, "proxy port must be 1-65535\n"},
        {"ProxyPort65536",
         {"--token", "t", "-f", fwd, "--proxy", "http://proxy:65536"},
         "proxy port must be 1-65535\n"},
        {"ProxyPortNotANumber",
         {"--token", "t", "-f", fwd, "--proxy", "http://proxy:31x"},
         "proxy port must be 1-65535\n"},
        {"ProxyV6WithoutClosingBracket", {"--token", "t", "-f", fwd, "--proxy", "http://[::1:3128"}, proxy_usage},
        {"ProxyV6WithoutBrackets", {"--token", "t", "-f", fwd, "--proxy", "http://::1:3128"}, proxy_usage},
        {"ProxyHostOf121Chars",
         {"--token", "t", "-f", fwd, "--proxy", "http://" + repeat('h', 121) + ":1"},
         "proxy host is too long\n"},
        {"ProxyCredentialsOf94Bytes",
         {"--token", "t", "-f", fwd, "--proxy", "http://" + repeat('u', 94) + "@p:1"},
         "proxy credentials are too long (at most 93 bytes)\n"},
        {"ProxyCredentialsWithBrokenEscape", {"--token", "t", "-f", fwd, "--proxy", "http://u:p%4@p:1"}, proxy_usage},
        {"ProxyCredentialsWithLineEnd", {"--token", "t", "-f", fwd, "--proxy", "http://u:p%0d%0aX:1@p:1"}, proxy_usage},
        {"ProxyOf300Chars",
         {"--token", "t", "-f", fwd, "--proxy", "http://" + repeat('h', 300)},
         "proxy setting is too long\n"},
    };
#if defined(LWS_WITH_SOCKS5)
    // Socks case limits: the credentials "u:" plus 92 characters make 94 bytes, one more than
    // allowed. An IPv6 literal is refused because the SOCKS5 host must be a name or an IPv4
    // address.
    const std::vector<error_case> socks_cases = {
        {"ProxySocks4", {"--token", "t", "-f", fwd, "--proxy", "socks4://proxy:1080"}, socks_usage},
        {"ProxySocks5WithoutPort", {"--token", "t", "-f", fwd, "--proxy", "socks5://proxy"}, socks_usage},
        {"ProxySocks5WithPath", {"--token", "t", "-f", fwd, "--proxy", "socks5://proxy:1080/x"}, socks_usage},
        {"ProxySocks5Port0",
         {"--token", "t", "-f", fwd, "--proxy", "socks5://proxy:0"},
         "proxy port must be 1-65535\n"},
        {"ProxySocks5V6Literal",
         {"--token", "t", "-f", fwd, "--proxy", "socks5://[::1]:1080"},
         "a SOCKS5 proxy is named by a host name or an IPv4 address\n"},
        {"ProxySocks5UserWithoutPassword",
         {"--token", "t", "-f", fwd, "--proxy", "socks5://alice@proxy:1080"},
         socks_credentials},
        {"ProxySocks5EmptyUser", {"--token", "t", "-f", fwd, "--proxy", "socks5://:pw@proxy:1080"}, socks_credentials},
        {"ProxySocks5ColonInUser",
         {"--token", "t", "-f", fwd, "--proxy", "socks5://al%3Ace:pw@proxy:1080"},
         socks_credentials},
        {"ProxySocks5CredentialsOf94Bytes",
         {"--token", "t", "-f", fwd, "--proxy", "socks5://u:" + repeat('p', 92) + "@p:1"},
         "proxy credentials are too long (at most 93 bytes)\n"},
    };
#else
    const std::vector<error_case> socks_cases = {
        {"ProxySocks5", {"--token", "t", "-f", fwd, "--proxy", "socks5://proxy:1080"}, socks_unsupported},
        {"ProxySocks5h", {"--token", "t", "-f", fwd, "--proxy", "SOCKS5H://proxy:1080"}, socks_unsupported},
    };
#endif
    cases.insert(cases.end(), socks_cases.begin(), socks_cases.end());
    // Eleven "-p a" pairs, one more than the 10 allowed. Unlike an eleventh -f, which is silently
    // dropped, an eleventh priority is an error.
    std::vector<std::string> eleven_priorities = {"--token", "t", "-f", fwd};
    for (int i = 0; i < 11; i++) {
        eleven_priorities.push_back("-p");
        eleven_priorities.push_back("a");
    }
    cases.push_back({"ElevenPriorities", eleven_priorities, "too many --priority arguments (max 10)\n"});
    return cases;
}

// Combines the settings fixture with a parameter, so each error case runs on a freshly reset
// record with log capture on.
class SettingsErrorTest : public SettingsTest, public testing::WithParamInterface<error_case> {};

// Checks that a rejected line fails with return code 1 and prints exactly one message. Standard
// output must stay empty even when valid forwards came before the error, so the "Forward [...]"
// lines are printed only after every check has passed.
TEST_P(SettingsErrorTest, PrintsExactMessageAndFails)
{
    settings_result result = load(GetParam().args);
    EXPECT_EQ(result.rc, 1);
    EXPECT_EQ(result.err, GetParam().message);
    EXPECT_EQ(result.out, "");
}

INSTANTIATE_TEST_SUITE_P(Messages, SettingsErrorTest, testing::ValuesIn(error_cases()),
                         [](const testing::TestParamInfo<error_case> &param_info) {
                             return std::string(param_info.param.name);
                         });

// Each value is one under its limit: token 8191, serial 255, status file 255, forward name 50 and
// host 255. The 50-character priority matches the forward name, so that forward is marked
// realtime.
TEST_F(SettingsTest, LimitsJustBelowEachBoundAreAccepted)
{
    settings_result result =
        load({"--token", repeat('t', 8191), "--serial", repeat('s', 255), "--status-file", repeat('f', 255), "-f",
              repeat('n', 50) + ":tcp:" + repeat('h', 255) + ":1", "-p", repeat('n', 50)});
    ASSERT_EQ(result.rc, 0) << result.err;
    EXPECT_EQ(strlen(settings_part().auth_token), 8191u);
    EXPECT_EQ(strlen(settings_part().forwards[0].host), 255u);
    EXPECT_EQ(settings_part().forwards[0].realtime, 1);
}

// Device mode: the serial and the password variable are both upper-cased ("abc-1" becomes
// "ABC-1"), and the token stays empty. A forward without -p is reported as bulk.
TEST_F(SettingsTest, DeviceModeUpperCasesSerialAndPassword)
{
    agenttest::scoped_env env({{"QOR_API_PASSWORD", "secret-pw"}});
    settings_result result = load({"--serial", "abc-1", "-f", "web:http:127.0.0.1:80"});
    ASSERT_EQ(result.rc, 0) << result.err;
    EXPECT_STREQ(settings_part().device_serial, "ABC-1");
    EXPECT_STREQ(settings_part().api_password, "SECRET-PW");
    EXPECT_STREQ(settings_part().auth_token, "");
    EXPECT_EQ(result.out, "Forward [web] proto=http priority=bulk\n");
}

// A token alone is enough to authenticate; neither a serial nor a password variable is needed.
TEST_F(SettingsTest, TokenModeNeedsNeitherSerialNorPassword)
{
    settings_result result = load({"--token", "abc", "-f", "web:https:h:443"});
    EXPECT_EQ(result.rc, 0) << result.err;
    EXPECT_STREQ(settings_part().auth_token, "abc");
}

// The proto is matched without regard to case ("HTTP" is printed as http). The brackets around an
// IPv6 host are removed before the host is stored. The entry after the last forward has
// proto_empty, which marks the end of the list.
TEST_F(SettingsTest, ForwardListWithBracketHostAndPriority)
{
    settings_result result =
        load({"--token", "t", "-f", "web:HTTP:127.0.0.1:80", "-f", "cam:tcp:[::1]:554", "-p", "cam"});
    ASSERT_EQ(result.rc, 0) << result.err;
    EXPECT_EQ(result.out, "Forward [web] proto=http priority=bulk\nForward [cam] proto=tcp priority=realtime\n");
    EXPECT_STREQ(settings_part().forwards[1].host, "::1");
    EXPECT_EQ(settings_part().forwards[1].port, 554);
    EXPECT_EQ(settings_part().forwards[0].proto, proto_http);
    EXPECT_EQ(settings_part().forwards[1].proto, proto_tcp);
    EXPECT_EQ(settings_part().forwards[2].proto, proto_empty);
}

// Port text goes through atoi-like parsing, then a 16-bit store. Leading blanks and a sign are
// accepted (" +81" gives 81). Parsing stops at the first non-digit ("80x" and "80:90" give 80).
// 65537 becomes 1 and -1 becomes 65535, while "x80" (0) and 65536 (0 once stored in 16 bits) are
// rejected. After a bracketed host, one character is skipped whatever it is, so "[::1]x5" gives 5.
TEST_F(SettingsTest, PortTextFollowsAtoi)
{
    struct {
        const char *value;
        uint16_t port;
    } cases[] = {{"a:tcp:h:80x", 80},
                 {"a:tcp:h: +81", 81},
                 {"a:tcp:h:65537", 1},
                 {"a:tcp:h:-1", 65535},
                 {"a:tcp:h:80:90", 80},
                 {"a:tcp:[::1]x5", 5},
                 {"a:https:[fe80::1]:8443", 8443}};
    for (const auto &c : cases) {
        // Each case resets the record so that it starts from an empty forward list.
        agenttest::reset_base();
        settings_result result = load({"--token", "t", "-f", c.value});
        ASSERT_EQ(result.rc, 0) << c.value << ": " << result.err;
        EXPECT_EQ(settings_part().forwards[0].port, c.port) << c.value;
    }
}

// Only the first ten forwards are kept. The eleventh is skipped without any message: standard
// error stays empty, there are ten output lines, and the last entry stored is f9.
TEST_F(SettingsTest, EleventhForwardAndItsValueAreIgnored)
{
    std::vector<std::string> args = {"--token", "t"};
    for (int i = 0; i < 11; i++) {
        args.push_back("-f");
        args.push_back("f" + std::to_string(i) + ":tcp:h:" + std::to_string(i + 1));
    }
    settings_result result = load(args);
    ASSERT_EQ(result.rc, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 10);
    EXPECT_STREQ(settings_part().forwards[9].name, "f9");
}

// A -p or --forward with no value after it is ignored, unlike --token, which fails when it is the
// last argument (see TokenWithoutValue).
TEST_F(SettingsTest, ForwardOrPriorityAsLastArgumentIsIgnored)
{
    EXPECT_EQ(load({"--token", "t", "-f", "a:tcp:h:1", "-p"}).rc, 0);
    agenttest::reset_base();
    EXPECT_EQ(load({"--token", "t", "-f", "a:tcp:h:1", "--forward"}).rc, 0);
}

// An option's value is always the next word, even if that word looks like an option. Here "--http"
// becomes the token, so TLS stays at its default. The final "-f" becomes the status file name
// instead of starting a forward.
TEST_F(SettingsTest, ValueIsAlwaysTheNextArgument)
{
    settings_result result = load({"--token", "--http", "-f", "a:tcp:h:1", "--status-file", "-f"});
    ASSERT_EQ(result.rc, 0) << result.err;
    EXPECT_STREQ(settings_part().auth_token, "--http");
    EXPECT_STREQ(settings_part().status_file, "-f");
    EXPECT_EQ(settings_part().tls_flags, LCCSCF_USE_SSL);
}

// Priorities are matched against forward names only after all arguments have been read. A -p may
// therefore come before its -f, and naming the same forward twice is not an error.
TEST_F(SettingsTest, PriorityMayPrecedeItsForwardAndRepeat)
{
    settings_result result = load({"--token", "t", "-p", "b", "-p", "b", "-f", "a:tcp:h:1", "-f", "b:tcp:h:2"});
    ASSERT_EQ(result.rc, 0) << result.err;
    EXPECT_EQ(settings_part().forwards[0].realtime, 0);
    EXPECT_EQ(settings_part().forwards[1].realtime, 1);
}

// The options are applied in the order given. --http followed by --insecure gives flags 30, while
// the reverse order gives 16, because the later option changes what the earlier one set. --http
// switches the default port from 443 to 80, but an explicit --port is kept whether it comes before
// or after --http.
TEST_F(SettingsTest, TlsFlagsAndOptionLines)
{
    struct {
        std::vector<std::string> options;
        int32_t flags;
        int32_t port;
        const char *out;
    } cases[] = {
        {{"--http", "--insecure"},
         30,
         80,
         "--http argument: switching to unencrypted HTTP\n--insecure argument: skip all certificate checks\n"},
        {{"--insecure", "--http"},
         16,
         80,
         "--insecure argument: skip all certificate checks\n--http argument: switching to unencrypted HTTP\n"},
        {{"--insecure"}, 31, 443, "--insecure argument: skip all certificate checks\n"},
        {{}, 1, 443, ""},
        {{"--port", "8443", "--http"}, 16, 8443, "--http argument: switching to unencrypted HTTP\n"},
        {{"--http", "--port", "8080"}, 16, 8080, "--http argument: switching to unencrypted HTTP\n"},
    };
    // The option lines are printed before the forward lines, in the order the options appear.
    for (const auto &c : cases) {
        agenttest::reset_base();
        std::vector<std::string> args = {"--token", "t", "-f", "a:tcp:h:1"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        settings_result result = load(args);
        ASSERT_EQ(result.rc, 0) << result.err;
        EXPECT_EQ(settings_part().tls_flags, c.flags);
        EXPECT_EQ(settings_part().server_port, c.port);
        EXPECT_EQ(result.out, std::string(c.out) + "Forward [a] proto=tcp priority=bulk\n");
    }
}

// Each log option prints its own confirmation line. The test also requires that
// settings_part().log_mask is still default_log_mask after loading.
TEST_F(SettingsTest, LogLevelLines)
{
    struct {
        std::vector<std::string> options;
        const char *line;
    } cases[] = {
        {{"--debug"}, "--debug argument: adding more log verbosity\n"},
        {{"-l", "debug"}, "log level set to DEBUG\n"},
        {{"--loglevel", "info"}, "log level set to INFO\n"},
        {{"-l", "error"}, "log level set to ERROR\n"},
    };
    for (const auto &c : cases) {
        agenttest::reset_base();
        std::vector<std::string> args = {"--token", "t", "-f", "a:tcp:h:1"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        settings_result result = load(args);
        ASSERT_EQ(result.rc, 0);
        EXPECT_EQ(result.out, std::string(c.line) + "Forward [a] proto=tcp priority=bulk\n");
        EXPECT_EQ(settings_part().log_mask, default_log_mask) << "options must not change the configured mask";
    }
}

// A value from the environment is cut to fit its field: a 9000-character AUTH_TOKEN keeps 8191
// characters, one byte being left for the terminator. The same value given as an option is
// rejected instead.
TEST_F(SettingsTest, EnvironmentIsCutSilentlyButOptionIsRejected)
{
    std::string long_token = repeat('t', 9000);
    {
        agenttest::scoped_env env({{"AUTH_TOKEN", long_token.c_str()}});
        settings_result result = load({"-f", "a:tcp:h:1"});
        ASSERT_EQ(result.rc, 0) << result.err;
        EXPECT_EQ(strlen(settings_part().auth_token), 8191u);
    }
    agenttest::reset_base();
    EXPECT_EQ(load({"--token", long_token, "-f", "a:tcp:h:1"}).err, "auth token is too long\n");
}

// Every field can be set from an environment variable. The password and serial are upper-cased
// just as they are from options, and the port text is parsed into a number.
TEST_F(SettingsTest, EnvironmentFillsEveryField)
{
    agenttest::scoped_env env({{"QOR_API_HOST", "api.local"},
                               {"QOR_API_PATH", "/t/%s"},
                               {"QOR_API_PASSWORD", "Pw"},
                               {"PROXY_API_PATH", "/ep"},
                               {"DEVICE_SERIAL", "dev_1"},
                               {"STATUS_FILE", "/tmp/st"},
                               {"QOR_SERVER_PORT", "9443"},
                               {"QOR_CA_FILE", "/tmp/ca.pem"}});
    settings_result result = load({"-f", "a:tcp:h:1"});
    ASSERT_EQ(result.rc, 0) << result.err;
    EXPECT_STREQ(settings_part().api_host, "api.local");
    EXPECT_STREQ(settings_part().token_path, "/t/%s");
    EXPECT_STREQ(settings_part().api_password, "PW");
    EXPECT_STREQ(settings_part().proxy_api_path, "/ep");
    EXPECT_STREQ(settings_part().device_serial, "DEV_1");
    EXPECT_STREQ(settings_part().status_file, "/tmp/st");
    EXPECT_EQ(settings_part().server_port, 9443);
    EXPECT_STREQ(settings_part().ca_file, "/tmp/ca.pem");
}

// An option wins over its environment variable. A variable that is set but empty clears its field,
// as the preset "/old" status file shows.
TEST_F(SettingsTest, OptionsOverrideEnvironmentAndEmptyVariableEmptiesField)
{
    agenttest::scoped_env env({{"DEVICE_SERIAL", "envserial"}, {"QOR_SERVER_PORT", "9443"}, {"STATUS_FILE", ""}});
    // Written after SetUp's reset, so this value can only be cleared by what load() does.
    strcpy(settings_part().status_file, "/old");
    settings_result result = load({"--token", "t", "--serial", "cli", "--port", "7443", "-f", "a:tcp:h:1"});
    ASSERT_EQ(result.rc, 0) << result.err;
    EXPECT_STREQ(settings_part().device_serial, "CLI");
    EXPECT_EQ(settings_part().server_port, 7443);
    EXPECT_STREQ(settings_part().status_file, "");
}

// A port from the environment goes through the same 1-65535 check and produces the same message as
// --port.
TEST_F(SettingsTest, InvalidPortInEnvironmentIsAConfigurationError)
{
    agenttest::scoped_env env({{"QOR_SERVER_PORT", "70000"}});
    settings_result result = load({"--token", "t", "-f", "a:tcp:h:1"});
    EXPECT_EQ(result.rc, 1);
    EXPECT_EQ(result.err, "server port must be 1-65535\n");
}

// Loading twice in one process rebuilds the forward list instead of appending to it. The second
// run prints the same lines, the realtime mark is set again, and the list still ends at the third
// entry.
TEST_F(SettingsTest, RepeatedLoadBuildsTheSameListAfresh)
{
    std::vector<std::string> args = {"--token", "t", "--debug", "-p", "b", "-f", "a:tcp:h:1", "-f", "b:tcp:h:2"};
    settings_result first = load(args);
    settings_result second = load(args);
    ASSERT_EQ(second.rc, 0) << second.err;
    EXPECT_EQ(first.out, second.out);
    EXPECT_EQ(settings_part().forwards[1].realtime, 1);
    EXPECT_EQ(settings_part().forwards[2].proto, proto_empty);
}

// copy_bounded keeps at most size-1 characters plus the terminator ("abcdefgh" into 5 bytes gives
// "abcd"). A null source gives an empty string, and a null destination or a size of 0 changes
// nothing. to_upper_ascii changes only ASCII letters; the byte above 0x7f and the digit are left
// as they are.
TEST(StringRoutines, CopyBoundedAndUpperCase)
{
    char buffer[5] = "xxxx";
    copy_bounded(buffer, sizeof(buffer), "abcdefgh");
    EXPECT_STREQ(buffer, "abcd");
    copy_bounded(buffer, sizeof(buffer), nullptr);
    EXPECT_STREQ(buffer, "");
    copy_bounded(nullptr, 5, "a");
    copy_bounded(buffer, 0, "zz");
    EXPECT_STREQ(buffer, "");

    char text[] = "ab-z\xe4Z1";
    EXPECT_STREQ(to_upper_ascii(text), "AB-Z\xe4Z1");
}

// load_env returns 1 when the variable is set and copies it cut to size-1 (three characters of
// "value" go into 4 bytes). It returns 0 and leaves the buffer alone when the variable is absent,
// the buffer is null, the size is 0 or the name is null.
TEST(StringRoutines, LoadEnv)
{
    agenttest::scoped_env env({{"CORLAN_TEST_VAR", "value"}, {"CORLAN_TEST_UNSET", nullptr}});
    char buffer[4] = "old";
    EXPECT_EQ(load_env(buffer, sizeof(buffer), "CORLAN_TEST_UNSET"), 0);
    EXPECT_STREQ(buffer, "old");
    EXPECT_EQ(load_env(buffer, sizeof(buffer), "CORLAN_TEST_VAR"), 1);
    EXPECT_STREQ(buffer, "val");
    EXPECT_EQ(load_env(nullptr, 4, "CORLAN_TEST_VAR"), 0);
    EXPECT_EQ(load_env(buffer, 0, "CORLAN_TEST_VAR"), 0);
    EXPECT_EQ(load_env(buffer, sizeof(buffer), nullptr), 0);
}

} // namespace

// One accepted proxy URL and what it should be parsed into. library_form is the text stored for
// the library: the credentials, then '@', then the host, with no scheme or port and with brackets
// kept around an IPv6 host. socks5 defaults to 0, so HTTP cases can leave it out.
struct proxy_case {
    const char *name;
    const char *url;
    const char *host;
    int port;
    const char *credentials;
    const char *library_form;
    int socks5 = 0;
};

void PrintTo(const proxy_case &c, std::ostream *os)
{
    *os << c.name;
}

class ProxySettingTest : public SettingsTest, public testing::WithParamInterface<proxy_case> {};

// Besides the parsed fields, the first output line must name the proxy kind. When there are
// credentials, the output must mention the authentication but never print the credentials
// themselves.
TEST_P(ProxySettingTest, ParsesIntoHostPortCredentialsAndTheLibraryForm)
{
    const proxy_case &c = GetParam();
    settings_result result = load({"--token", "t", "-f", "a:tcp:h:1", "--proxy", c.url});
    ASSERT_EQ(result.rc, 0) << result.err;
    EXPECT_STREQ(settings_part().proxy.host, c.host);
    EXPECT_EQ(settings_part().proxy.port, c.port);
    EXPECT_STREQ(settings_part().proxy.credentials, c.credentials);
    EXPECT_STREQ(settings_part().proxy.library_form, c.library_form);
    EXPECT_EQ(settings_part().proxy.socks5, c.socks5);
    EXPECT_EQ(result.out.rfind(
                  std::string("Proxy: connecting to the cloud through ") + (c.socks5 ? "socks5" : "http") + "://", 0),
              0u)
        << result.out;
    if (c.credentials[0]) {
        EXPECT_EQ(result.out.find(c.credentials), std::string::npos) << "the credentials are never printed";
        EXPECT_NE(result.out.find(c.socks5 ? " with user/password authentication\n" : " with Basic authentication\n"),
                  std::string::npos)
            << result.out;
    }
}

#if defined(LWS_WITH_SOCKS5)
// Only builds with SOCKS5 support get these cases. The scheme is matched without regard to case, a
// trailing slash is allowed, and %40 and %3A unescape to '@' and ':' in the credentials.
INSTANTIATE_TEST_SUITE_P(
    Socks5Urls, ProxySettingTest,
    testing::Values(proxy_case{"Plain", "socks5://127.0.0.1:1080", "127.0.0.1", 1080, "", "127.0.0.1", 1},
                    proxy_case{"RemoteNamesSchemeUpperCase", "SOCKS5H://proxy.example:1080/", "proxy.example", 1080, "",
                               "proxy.example", 1},
                    proxy_case{"EscapedCredentials", "socks5://al%40ce:pa%3As@s@p:1", "p", 1, "al@ce:pa:s@s",
                               "al@ce:pa:s@s@p", 1}),
    [](const testing::TestParamInfo<proxy_case> &param_info) { return std::string(param_info.param.name); });
#endif

// The host is separated at the last '@', so "u:p@ss@p" keeps "u:p@ss" as the credentials. The
// limits at which a URL is still accepted: a host of 120 characters and credentials of 93 bytes;
// one more of either is rejected.
INSTANTIATE_TEST_SUITE_P(
    Urls, ProxySettingTest,
    testing::Values(
        proxy_case{"Plain", "http://proxy.example:3128", "proxy.example", 3128, "", "proxy.example"},
        proxy_case{"UpperCaseSchemeAndSlash", "HTTP://10.0.0.1:8080/", "10.0.0.1", 8080, "", "10.0.0.1"},
        proxy_case{"Credentials", "http://alice:s3cret@p:3128", "p", 3128, "alice:s3cret", "alice:s3cret@p"},
        proxy_case{"EscapedCredentials", "http://al%40ce:pa%3Ass@p:1", "p", 1, "al@ce:pa:ss", "al@ce:pa:ss@p"},
        proxy_case{"AtInPasswordUnescaped", "http://u:p@ss@p:1", "p", 1, "u:p@ss", "u:p@ss@p"},
        proxy_case{"V6Literal", "http://[::1]:3128", "::1", 3128, "", "[::1]"},
        proxy_case{"HostOf120Chars",
                   "http://"
                   "hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh"
                   "hhhhhhhhhhhhhhhhhhhhh:65535",
                   "hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh"
                   "hhhhhhhhhhhhhhhhhhhhh",
                   65535, "",
                   "hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh"
                   "hhhhhhhhhhhhhhhhhhhhh"},
        proxy_case{
            "CredentialsOf93Bytes",
            "http://uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu@p:1",
            "p", 1, "uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu",
            "uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu@p"}),
    [](const testing::TestParamInfo<proxy_case> &param_info) { return std::string(param_info.param.name); });

// The CORLAN_PROXY variable supplies a proxy when there is no option. A --proxy option replaces it
// whole, so the environment's credentials are not carried over to "cli".
TEST_F(SettingsTest, ProxyFromTheEnvironmentIsReplacedByTheOptionAndAnEmptyValueMeansNone)
{
    {
        agenttest::scoped_env env({{"CORLAN_PROXY", "http://u:pw@envproxy:1"}});
        settings_result result = load({"--token", "t", "-f", "a:tcp:h:1"});
        ASSERT_EQ(result.rc, 0) << result.err;
        EXPECT_STREQ(settings_part().proxy.host, "envproxy");
        EXPECT_EQ(result.out, "Proxy: connecting to the cloud through http://envproxy:1 with Basic authentication\n"
                              "Forward [a] proto=tcp priority=bulk\n");
        result = load({"--token", "t", "-f", "a:tcp:h:1", "--proxy", "http://cli:2"});
        ASSERT_EQ(result.rc, 0) << result.err;
        EXPECT_STREQ(settings_part().proxy.host, "cli");
        EXPECT_STREQ(settings_part().proxy.credentials, "");
    }
    // An empty CORLAN_PROXY means no proxy: the port stays 0 and no Proxy line is printed. The
    // http_proxy and https_proxy variables are not read.
    agenttest::scoped_env env(
        {{"CORLAN_PROXY", ""}, {"http_proxy", "http://ignored:3"}, {"https_proxy", "http://ignored:4"}});
    settings_result result = load({"--token", "t", "-f", "a:tcp:h:1"});
    ASSERT_EQ(result.rc, 0) << result.err;
    EXPECT_EQ(settings_part().proxy.port, 0) << "the conventional variables are not used";
    EXPECT_EQ(result.out, "Forward [a] proto=tcp priority=bulk\n");
}

// Each URL carries credentials but fails at a different check. The message must never contain the
// password, and the credentials field must be empty after the rejection.
TEST_F(SettingsTest, BadProxyMessagesNeverRepeatTheCredentials)
{
    for (const char *url : {"http://alice:topsecret@p:0", "http://alice:topsecret@:1", "socks5://alice:topsecret@p:0",
                            "socks5://alice:topsecret@[::1]:1", "socks4://alice:topsecret@p:1"}) {
        settings_result result = load({"--token", "t", "-f", "a:tcp:h:1", "--proxy", url});
        EXPECT_EQ(result.rc, 1) << url;
        EXPECT_EQ(result.err.find("topsecret"), std::string::npos) << result.err;
        EXPECT_EQ(settings_part().proxy.credentials[0], '\0') << "nothing of a rejected setting is kept";
    }
}

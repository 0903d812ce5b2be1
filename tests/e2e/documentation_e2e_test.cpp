// End-to-end: the operator's documentation keeps up with the agent. Every
// option the agent honours, shown by running it, is listed in --help and
// described in the man page, and --help lists no option the agent ignores;
// the same for the environment variables, which the example settings file
// also names, and the agent reads no other; the man page names the version
// the agent reports; --help, the man page and the README name the same
// stop signals for exit status 0.
#include "agent_runner.h"
#include "notify_listener.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

namespace {

using namespace e2e;
using testsupport::describe;
using testsupport::devcloud;
using testsupport::read_file;
using testsupport::recorded_request;

// The agent run with these arguments and variables (nothing else of its own
// set); waits for its exit and returns the status with stdout and stderr.
struct run_result {
  std::optional<int> status;
  std::string output;
};
run_result run_agent(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  auto agent = launch({args, env});
  if (!agent) return {};
  run_result r;
  r.status = agent->wait_exit(quick);
  r.output = agent->out() + agent->err();
  return r;
}

// What the agent says without any setting: the configuration error of a
// start that has neither a token nor a serial.
const char* const nothing_given =
    "No auth token or device serial specified. Format: --serial DEVICE_SERIAL or --token AUTH_TOKEN_BASE64_ENCODED\n";

// An option and a command line on which the agent shows that it reads it.
struct option_case {
  std::string option;
  std::vector<std::string> args;
  std::string shows;  // on stdout or stderr; not there, or another exit status, for an ignored option
  int status;
};

const std::string long_name(300, 'x');

const option_case option_cases[] = {
    {"--serial", {"--serial"}, "device serial format: --serial DEVICE_SERIAL\n", 1},
    {"--token", {"--token"}, "auth token format: --token token (e.g. --token BASE64_ENCODED_TOKEN)\n", 1},
    {"-f", {"-f", "web:http:127.0.0.1:0"}, "forward port is invalid\n", 1},
    {"--forward", {"--forward", "web:http:127.0.0.1:0"}, "forward port is invalid\n", 1},
    {"-p", {"-p", long_name}, "priority forward name is too long\n", 1},
    {"--priority", {"--priority", long_name}, "priority forward name is too long\n", 1},
    {"--status-file", {"--status-file"}, "Status file format: --status-file /tmp/camera.log\n", 1},
    {"--http", {"--http"}, "--http argument: switching to unencrypted HTTP\n", 1},
    {"--insecure", {"--insecure"}, "--insecure argument: skip all certificate checks\n", 1},
    {"--port", {"--port"}, "server port format: --port PORT (e.g. --port 8443)\n", 1},
    {"--ca-file", {"--ca-file"}, "CA file format: --ca-file /path/to/ca.pem\n", 1},
    {"--proxy", {"--proxy"}, "proxy format: --proxy http://[user:password@]host:port", 1},
    {"-l", {"-l", "info"}, "log level set to INFO\n", 1},
    {"--loglevel", {"--loglevel", "info"}, "log level set to INFO\n", 1},
    {"--debug", {"--debug"}, "--debug argument: adding more log verbosity\n", 1},
    {"--help", {"--help"}, "Usage: corlan-client ", 0},
    {"--version", {"--version"}, "\n", 0},
};

// Settings for a child agent that has it record, in `file`, the name of
// every environment variable its own code asks for (not its libraries').
std::vector<std::string> recording_reads(const std::string& file) {
  const char* asan = getenv("ASAN_OPTIONS");
  // The recorder comes before the sanitizer's runtime in the list of
  // libraries, which the sanitized agent must be told to accept.
  return {std::string("LD_PRELOAD=") + CORLAN_GETENV_RECORDER, "CORLAN_GETENV_RECORD=" + file,
          std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"};
}

// The variables read by a library linked statically into the agent, which the
// recorder cannot tell from the agent's own code; comma-separated.
#ifndef CORLAN_STATIC_LIBRARY_READS
#define CORLAN_STATIC_LIBRARY_READS ""
#endif

std::set<std::string> recorded_reads(const std::string& file) {
  std::set<std::string> names;
  std::istringstream lines(read_file(file));
  // CORLAN_TEST_* variables are the tests' time seams, no settings: never documented.
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("CORLAN_TEST_", 0) != 0) names.insert(line);
  std::istringstream library_reads(CORLAN_STATIC_LIBRARY_READS);
  for (std::string name; std::getline(library_reads, name, ',');) names.erase(name);
  return names;
}

// The option names and the variable names that --help lists.
struct help_names {
  std::set<std::string> options, variables;
};
help_names names_in_help(const std::string& help) {
  static const std::regex option_line(R"(^  (-[-a-z]+)(?:, (--[-a-z]+))? )");
  static const std::regex variable_line(R"(^  ([A-Z][A-Z_]+) )");
  help_names names;
  bool in_environment = false;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Environment", 0) == 0) in_environment = true;
    std::smatch m;
    if (!in_environment && std::regex_search(line, m, option_line)) {
      names.options.insert(m[1]);
      if (m[2].matched) names.options.insert(m[2]);
    }
    if (in_environment && std::regex_search(line, m, variable_line)) names.variables.insert(m[1]);
  }
  return names;
}

std::string help_text() {
  auto help = launch({{"--help"}, {}});
  if (!help || help->wait_exit(quick) != std::optional<int>(0)) return "";
  return help->out();
}

// The man page as plain text: "\-" becomes "-", font changes vanish.
std::string man_page_text() {
  std::string text = read_file(CORLAN_SOURCE_DIR "/docs/corlan-client.8");
  text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
  return std::regex_replace(text, std::regex(R"(\\f[BIPR])"), "");
}

// `name` as a word of its own: "-l" is not found in "--loglevel".
bool mentions(const std::string& text, const std::string& name) {
  const std::regex word("(^|[^-A-Za-z0-9_])" + std::regex_replace(name, std::regex("-"), "\\-") + "($|[^-A-Za-z0-9_])");
  return std::regex_search(text, word);
}

TEST(E2eDocumentation, EveryOptionTheAgentHonoursIsDescribed) {
  const run_result bare = run_agent({"--no-such-option"});
  ASSERT_EQ(bare.status, std::optional<int>(1)) << bare.output;
  ASSERT_NE(bare.output.find(nothing_given), std::string::npos) << bare.output;

  std::set<std::string> honoured;
  for (const option_case& c : option_cases) {
    SCOPED_TRACE(c.option);
    const run_result r = run_agent(c.args);
    EXPECT_EQ(r.status, std::optional<int>(c.status)) << r.output;
    EXPECT_NE(r.output.find(c.shows), std::string::npos) << r.output;
    EXPECT_TRUE(r.status != bare.status || bare.output.find(c.shows) == std::string::npos)
        << "the agent answers as it does to an option it ignores";
    honoured.insert(c.option);
  }

  const std::string help = help_text();
  ASSERT_FALSE(help.empty());
  EXPECT_EQ(names_in_help(help).options, honoured) << help;
  const std::string man = man_page_text();
  ASSERT_FALSE(man.empty());
  for (const std::string& option : honoured) EXPECT_TRUE(mentions(man, option)) << option << " in the man page";
}

// Device mode from the environment alone, against a devcloud with paths of
// its own, over TLS verified against its CA, with a status file and a
// service manager: each variable shows in what the agent does. The access
// token and the outbound proxy show in the configuration they make. Every
// variable that the agent's code reads on the way is among those.
TEST(E2eDocumentation, EveryVariableTheAgentHonoursIsDescribed) {
  testsupport::temp_dir records;
  ASSERT_TRUE(records.ok());
  const std::string reads = records.file("reads");
  std::set<std::string> honoured;
  {
    devcloud dc(with_custom_paths());
    ASSERT_TRUE(dc.ready());
    ASSERT_FALSE(dc.ca_file().empty()) << "the devcloud serves TLS";
    testsupport::temp_dir dir;
    testsupport::notify_listener manager(dir.file("notify"));
    ASSERT_TRUE(manager.ok());
    const std::string status_file = dir.file("status");
    const std::vector<std::string> env = {"DEVICE_SERIAL=dev_7",
                                          "QOR_API_PASSWORD=pw-7",
                                          "QOR_API_HOST=" + dc.host(),
                                          "QOR_API_PATH=/prov/token?serial_id=%s&v=2",
                                          "PROXY_API_PATH=/prov/ws-endpoint",
                                          "QOR_SERVER_PORT=" + std::to_string(dc.port()),
                                          "QOR_CA_FILE=" + dc.ca_file(),
                                          "STATUS_FILE=" + status_file,
                                          manager.env()};
    std::vector<std::string> recorded_env = env;
    for (const std::string& setting : recording_reads(reads)) recorded_env.push_back(setting);
    auto agent = launch({{"-f", forward}, recorded_env});
    ASSERT_TRUE(agent);
    ASSERT_TRUE(agent->wait_until([&] { return read_file(status_file) == "connected\n"; }, quick)) << describe(*agent);
    expect_custom_path_requests(dc);
    EXPECT_TRUE(manager.wait_for("READY=1", quick));
    interrupt_and_expect_exit_0(*agent);
    for (const std::string& setting : env) honoured.insert(setting.substr(0, setting.find('=')));
  }
  struct variable_case {
    std::string setting, shows;
  };
  const variable_case variable_cases[] = {
      {"AUTH_TOKEN=dG9rZW4=", "Need at least one forward specified."},
      {"CORLAN_PROXY=ftp://proxy.example", "proxy format: --proxy http://[user:password@]host:port"},
  };
  for (const variable_case& c : variable_cases) {
    SCOPED_TRACE(c.setting);
    std::vector<std::string> env = recording_reads(reads);
    env.push_back(c.setting);
    const run_result r = run_agent({}, env);
    EXPECT_EQ(r.status, std::optional<int>(1)) << r.output;
    EXPECT_NE(r.output.find(c.shows), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(nothing_given), std::string::npos) << r.output;
    honoured.insert(c.setting.substr(0, c.setting.find('=')));
  }

  EXPECT_EQ(recorded_reads(reads), honoured) << "the variables that the agent's code reads";

  const std::string help = help_text();
  ASSERT_FALSE(help.empty());
  EXPECT_EQ(names_in_help(help).variables, honoured) << help;
  const std::string man = man_page_text();
  const std::string settings = read_file(CORLAN_SOURCE_DIR "/packaging/corlan-client.env");
  for (const std::string& variable : honoured) {
    EXPECT_TRUE(mentions(man, variable)) << variable << " in the man page";
    if (variable == "NOTIFY_SOCKET") continue;  // the service manager sets it
    EXPECT_TRUE(std::regex_search(settings, std::regex("(^|\n)#?" + variable + "=")))
        << variable << " in the example settings file, set or commented out";
  }
}

TEST(E2eDocumentation, ManPageNamesTheReportedVersion) {
  auto version = launch({{"--version"}, {}});
  ASSERT_TRUE(version);
  ASSERT_EQ(version->wait_exit(quick), std::optional<int>(0));
  std::string reported = version->out();
  ASSERT_FALSE(reported.empty());
  reported.pop_back();  // newline
  EXPECT_NE(read_file(CORLAN_SOURCE_DIR "/docs/corlan-client.8").find("\"corlan-client " + reported + "\""),
            std::string::npos);
}

// The signals named for exit status 0 in one document: the list that
// follows "after" in the first sentence past `anchor` ("SIGTERM, SIGINT or
// SIGHUP"); empty when there is none.
std::string stop_signals_named(const std::string& text, const std::string& anchor) {
  const size_t from = text.find(anchor);
  if (from == std::string::npos) return "";
  std::smatch m;
  const std::string rest = text.substr(from);
  if (!std::regex_search(rest, m, std::regex(R"([Aa]fter\s+((SIG[A-Z0-9]+(,\s+|\s+or\s+))*SIG[A-Z0-9]+))"))) return "";
  return std::regex_replace(m[1].str(), std::regex(R"(\s+)"), " ");
}

// The agent stops with status 0 on SIGTERM, SIGINT and SIGHUP alike (the
// service manager tests send each); every document says so in one text.
TEST(E2eDocumentation, ExitStatusNamesTheSameStopSignalsEverywhere) {
  struct document_case {
    const char* name;
    std::string text;
    const char* anchor;
  };
  const document_case documents[] = {
      {"--help", help_text(), "Exit status:"},
      {"man page", man_page_text(), ".SH EXIT STATUS"},
      {"README", read_file(CORLAN_SOURCE_DIR "/README.md"), "Exit statuses:"},
  };
  for (const document_case& d : documents) {
    SCOPED_TRACE(d.name);
    ASSERT_FALSE(d.text.empty());
    EXPECT_EQ(stop_signals_named(d.text, d.anchor), "SIGTERM, SIGINT or SIGHUP");
  }
}

}  // namespace

// End-to-end: the operator's documentation keeps up with the agent. Every
// option and environment variable that the sources read is described in
// --help and in the man page, every setting variable in the example settings
// file, and the man page names the version the agent reports.
#include "agent_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

namespace {

using namespace e2e;
using testsupport::read_file;

struct read_names {
  std::set<std::string> options, variables;
};

// Scans the product sources for is_option(arg, ...), strcmp(argv[i], ...),
// load_env(..., "NAME") and getenv("NAME").
read_names names_in_sources() {
  static const std::regex option_call(R"re(is_option\(arg,\s*"([^"]+)"(?:,\s*"([^"]+)")?\))re");
  static const std::regex info_option(R"re(strcmp\(argv\[i\],\s*"([^"]+)"\))re");
  static const std::regex variable(R"re((?:load_env\([^;]*?|getenv\()"([A-Z_]+)"\))re");
  read_names names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(CORLAN_SOURCE_DIR "/src")) {
    if (entry.path().extension() != ".cpp") continue;
    const std::string text = read_file(entry.path().string());
    for (std::sregex_iterator m(text.begin(), text.end(), option_call), end; m != end; ++m) {
      names.options.insert((*m)[1]);
      if ((*m)[2].matched) names.options.insert((*m)[2]);
    }
    for (std::sregex_iterator m(text.begin(), text.end(), info_option), end; m != end; ++m)
      names.options.insert((*m)[1]);
    for (std::sregex_iterator m(text.begin(), text.end(), variable), end; m != end; ++m)
      names.variables.insert((*m)[1]);
  }
  return names;
}

// The man page as plain text: "\-" becomes "-", font changes vanish.
std::string man_page_text() {
  std::string text = read_file(CORLAN_SOURCE_DIR "/docs/corlan-client.8");
  text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
  return std::regex_replace(text, std::regex(R"(\\f[BIPR])"), "");
}

// `name` as a word of its own: "-l" is not found in "--loglevel".
bool mentions(const std::string& text, const std::string& name) {
  const std::regex word("(^|[^-A-Za-z0-9_])" + std::regex_replace(name, std::regex("-"), "\\-") +
                        "($|[^-A-Za-z0-9_])");
  return std::regex_search(text, word);
}

TEST(E2eDocumentation, EveryOptionAndVariableIsDescribed) {
  const read_names names = names_in_sources();
  // the scan itself still works: a few that must be among the findings
  for (const char* option : {"--serial", "-f", "--forward", "--port", "--ca-file", "--help", "--version"})
    EXPECT_TRUE(names.options.count(option)) << "sources scan missed " << option;
  for (const char* variable : {"QOR_API_PASSWORD", "AUTH_TOKEN", "QOR_CA_FILE", "QOR_SERVER_PORT", "NOTIFY_SOCKET"})
    EXPECT_TRUE(names.variables.count(variable)) << "sources scan missed " << variable;

  auto help = launch({{"--help"}, {}});
  ASSERT_TRUE(help);
  ASSERT_EQ(help->wait_exit(quick), std::optional<int>(0));
  const std::string documents[][2] = {{"--help", help->out()}, {"man page", man_page_text()}};
  for (const auto& document : documents) {
    SCOPED_TRACE(document[0]);
    ASSERT_FALSE(document[1].empty());
    for (const std::string& option : names.options) EXPECT_TRUE(mentions(document[1], option)) << option;
    for (const std::string& variable : names.variables) EXPECT_TRUE(mentions(document[1], variable)) << variable;
  }

  const std::string settings = read_file(CORLAN_SOURCE_DIR "/packaging/corlan-client.env");
  for (const std::string& variable : names.variables) {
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

}  // namespace

// Tests of the test-support child_process and http_request helpers, so the
// suites built on them can trust their waits, exit codes and environment.
#include "process.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace {

using namespace std::chrono_literals;
using testsupport::child_process;

// Runs the script through /bin/sh -c, so tests can use redirection, traps and exec. env entries
// are NAME=value overrides, and unset_env names are removed from what the child inherits.
std::unique_ptr<child_process> shell(const std::string& script, const std::vector<std::string>& env = {},
                                     const std::vector<std::string>& unset_env = {}) {
  return child_process::start({"/bin/sh", "-c", script}, env, unset_env);
}

TEST(ChildProcess, CapturesStreamsSeparatelyAndExitStatus) {
  auto p = shell("printf 'to out\\n'; printf 'to err\\n' >&2; exit 7");
  ASSERT_TRUE(p);
  // The status is read only after the child ends, yet each stream must arrive whole and kept apart
  // in out() and err().
  EXPECT_EQ(p->wait_exit(5s), 7);
  EXPECT_EQ(p->out(), "to out\n");
  EXPECT_EQ(p->err(), "to err\n");
  EXPECT_FALSE(p->running());
}

TEST(ChildProcess, WaitsForOutputWhileRunning) {
  // exec replaces the shell with sleep, so the child keeps running and the output waits must
  // succeed before any exit.
  auto p = shell("echo first; exec sleep 30");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->wait_for_stdout("first", 5s));
  EXPECT_TRUE(p->wait_for_output("first", 1s));
  // The text went to stdout only, so the stderr-only wait has to time out.
  EXPECT_FALSE(p->wait_for_stderr("first", 100ms));
  EXPECT_TRUE(p->running());
}

TEST(ChildProcess, TimesOutWithoutWaitingForExit) {
  auto p = shell("exec sleep 30");
  ASSERT_TRUE(p);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(p->wait_for_output("never", 200ms));
  // A child that is still running gives an empty optional instead of blocking past the timeout.
  EXPECT_FALSE(p->wait_exit(100ms).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  p->send_signal(SIGTERM);
  // A death by signal is reported shell-style, as 128 plus the signal number.
  EXPECT_EQ(p->wait_exit(5s), 128 + SIGTERM);
}

TEST(ChildProcess, ReturnsQuicklyWhenChildExitsWithoutTheNeedle) {
  auto p = shell("echo something-else");
  ASSERT_TRUE(p);
  const auto start = std::chrono::steady_clock::now();
  // The wait must end once the child has exited, not run out its ten seconds.
  EXPECT_FALSE(p->wait_for_output("never", 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ChildProcess, EnvironmentOverridesAndRemovals) {
  setenv("CORLAN_TEST_INHERITED", "kept", 1);
  setenv("CORLAN_TEST_REMOVED", "present", 1);
  setenv("CORLAN_TEST_REPLACED", "old", 1);
  // ${VAR-unset} gives "unset" only when the variable is absent, which tells a removed variable
  // from an empty one.
  auto p = shell("echo \"$CORLAN_TEST_INHERITED|${CORLAN_TEST_REMOVED-unset}|$CORLAN_TEST_REPLACED|$CORLAN_TEST_NEW\"",
                 {"CORLAN_TEST_REPLACED=new", "CORLAN_TEST_NEW=added"}, {"CORLAN_TEST_REMOVED"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->wait_exit(5s), 0);
  EXPECT_EQ(p->out(), "kept|unset|new|added\n");
}

TEST(ChildProcess, DestructorKillsRunningChild) {
  pid_t pid;
  {
    auto p = shell("exec sleep 30");
    ASSERT_TRUE(p);
    pid = p->pid();
    EXPECT_TRUE(p->running());
  }
  // kill with signal 0 still succeeds on an unreaped zombie, so a failure here shows the child was
  // both killed and reaped.
  EXPECT_NE(kill(pid, 0), 0) << "child was killed and reaped";
}

TEST(ChildProcess, MissingExecutableExits127) {
  auto p = child_process::start({"/nonexistent/program"});
  ASSERT_TRUE(p);
  // 127 is the shell's code for a command that cannot run; start() still returns a process.
  EXPECT_EQ(p->wait_exit(5s), 127);
}

TEST(HttpRequest, ConnectionRefusedGivesStatusZero) {
  // Port 1 on loopback is not served in the test environment.
  EXPECT_EQ(testsupport::http_request(1, "GET", "/").status, 0);
}

// A child's sanitizer report fails the test that started it, whether the
// child ended on its own or was stopped at the end (as an agent is stopped
// with SIGINT, so that LeakSanitizer runs at its exit).
TEST(ChildProcess, SanitizerReportOfAChildFailsTheTest) {
  const char* const reports[] = {
      "==1==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020",
      "==1==ERROR: LeakSanitizer: detected memory leaks",
      "src/x.cpp:10:5: runtime error: signed integer overflow",
  };
  for (const char* report : reports) {
    SCOPED_TRACE(report);
    const std::string script = std::string("printf '%s\\n' '") + report + "' >&2";
    EXPECT_NONFATAL_FAILURE(
        {
          auto p = shell(script);
          p->wait_exit(5s);
        },
        "sanitizer report");
    // On SIGINT the trap prints the report and exits 23. The loop sleeps in 0.05 s steps, so the
    // shell runs the trap promptly.
    EXPECT_NONFATAL_FAILURE(
        {
          auto p = shell("trap \"" + script + "; exit 23\" INT; echo up; while :; do sleep 0.05; done");
          p->wait_for_stdout("up", 5s);
          p->stop_at_end(SIGINT, 5s);
        },
        "sanitizer report");
  }
  // This is not wrapped in EXPECT_NONFATAL_FAILURE: "runtime error" without the file:line:col form
  // must not count as a report, or this test fails.
  auto clean = shell("echo 'runtime error without the sanitizer form' >&2");
  clean->wait_exit(5s);
}

}  // namespace

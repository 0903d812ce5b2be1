// End-to-end: the restart delay of the real agent. An unusable access token
// makes the agent restart without any network traffic, so no devcloud runs.
#include "agent_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

extern char** environ;

namespace {

using namespace e2e;
using testsupport::describe;

const char* const not_json_line = "Invalid access token construction, unable to parse access token JSON\n";

std::vector<std::string> restarting_args() { return {"--token", base64_encode("no json here"), "-f", forward}; }

// The agent with stdout on /dev/null and stderr into a one-page pipe that the
// test fills up beforehand, so that the agent blocks in the write of a line
// the test chooses.
class agent_with_tight_stderr {
 public:
  ~agent_with_tight_stderr() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (read_fd_ >= 0) close(read_fd_);
  }

  // Leaves `room` bytes free in the pipe; false when the set-up fails.
  bool start(const std::vector<std::string>& args, size_t room) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read_fd_ = fds[0];
    const int capacity = fcntl(fds[1], F_SETPIPE_SZ, 4096);
    if (capacity <= 0 || static_cast<size_t>(capacity) < room) return close(fds[1]), false;
    prefill_ = static_cast<size_t>(capacity) - room;
    const std::string filler(prefill_, '.');
    if (write(fds[1], filler.data(), filler.size()) != static_cast<ssize_t>(filler.size())) return close(fds[1]), false;

    std::vector<std::string> argv = {CORLAN_CLIENT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (name != "AUTH_TOKEN" && name != "DEVICE_SERIAL" && name != "QOR_API_PASSWORD" && name != "QOR_API_HOST")
        env.push_back(entry);
    }
    std::vector<char*> c_argv, c_env;
    for (std::string& a : argv) c_argv.push_back(&a[0]);
    for (std::string& e : env) c_env.push_back(&e[0]);
    c_argv.push_back(nullptr);
    c_env.push_back(nullptr);
    const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(devnull, STDIN_FILENO);
      dup2(devnull, STDOUT_FILENO);
      dup2(fds[1], STDERR_FILENO);
      execve(c_argv[0], c_argv.data(), c_env.data());
      _exit(127);
    }
    close(devnull);
    close(fds[1]);
    return pid_ > 0;
  }

  // Polls until the agent is blocked in write(2) or the deadline passes.
  bool wait_blocked_in_write(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (blocked_syscall(pid_) != SYS_write) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      poll(nullptr, 0, 10);
    }
    return true;
  }

  // Bytes the agent has written so far (the pipe's content minus the filler).
  size_t written() const {
    int queued = 0;
    return ioctl(read_fd_, FIONREAD, &queued) == 0 ? static_cast<size_t>(queued) - prefill_ : 0;
  }

  // Reads the pipe until the agent exits or the deadline passes; the exit status.
  std::optional<int> drain_and_wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{read_fd_, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        const ssize_t n = read(read_fd_, buf, sizeof buf);
        if (n > 0) text_.append(buf, static_cast<size_t>(n));
      }
      int raw = 0;
      if (waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status_;
      }
    }
    return std::nullopt;
  }

  pid_t pid() const { return pid_; }
  std::string text() const { return text_.substr(std::min(prefill_, text_.size())); }

 private:
  pid_t pid_ = -1;
  int read_fd_ = -1;
  size_t prefill_ = 0;
  std::string text_;
  std::optional<int> status_;
};

// A user who presses Ctrl-C the moment the reboot line appears: the signal
// lands after the agent decided to restart and before it started sleeping.
// The agent must still end at once instead of sleeping out the 60 seconds.
// The agent's stderr is made to block in the write of the reboot line, so the
// signal arrives exactly in that gap every time.
TEST(E2eRestartDelay, InterruptRightAfterTheRebootLine) {
  const size_t prefix = std::strlen("[2026/12/16 22:00:23:7113] U: ");
  const size_t before_reboot_line = 3 * prefix + std::strlen("Starting Corlan Client\n") + std::strlen(not_json_line) +
                                    std::strlen("Stopping Corlan Client\n");
  agent_with_tight_stderr agent;
  // Room for every line up to "Stopping", not for the reboot line.
  ASSERT_TRUE(agent.start(restarting_args(), before_reboot_line + 8));
  ASSERT_TRUE(agent.wait_blocked_in_write(quick));
  ASSERT_EQ(agent.written(), before_reboot_line) << "the agent must be blocked on the reboot line";

  kill(agent.pid(), SIGINT);
  const std::optional<int> status = agent.drain_and_wait(5s);
  EXPECT_EQ(status, std::optional<int>(0))
      << "SIGINT between the reboot decision and the restart delay was not honoured; the agent sleeps 60 s\n"
      << agent.text();
  EXPECT_TRUE(in_order(agent.text(), {"Starting Corlan Client\n", not_json_line, "Stopping Corlan Client\n"}));
  EXPECT_EQ(occurrences(agent.text(), "Starting Corlan Client"), 1u);
}

}  // namespace

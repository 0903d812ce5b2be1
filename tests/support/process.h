// Test support: child processes with captured stdout/stderr, waited on with
// deadlines (never fixed sleeps), and a minimal blocking HTTP/1.1 client for
// the devcloud control interface on 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A child process with captured stdout and stderr (pipes, non-blocking, read as we wait).
class child_process {
 public:
  // argv[0] is the executable path (or a name looked up in PATH). env entries
  // "NAME=value" are added to (or replace in) the current environment; names
  // listed in unset_env are removed. Returns nullptr when the start fails.
  static std::unique_ptr<child_process> start(const std::vector<std::string>& argv,
                                              const std::vector<std::string>& env = {},
                                              const std::vector<std::string>& unset_env = {});
  // SIGKILL + reap if still running (after the stop signal, if one is set);
  // a sanitizer report in its output is a test failure.
  ~child_process();
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  // Searches stdout+stderr gathered so far, then keeps reading until found or timeout.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds timeout);
  bool wait_for_stdout(const std::string& needle, std::chrono::milliseconds timeout);
  bool wait_for_stderr(const std::string& needle, std::chrono::milliseconds timeout);
  // Pumps the pipes until done() holds or timeout; returns done()'s last value.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Exit status (128+signal when killed by a signal); nullopt on timeout; drains the pipes.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  void send_signal(int sig);
  bool running();
  std::string out();  // everything captured on stdout so far (pumps the pipes first)
  std::string err();  // everything captured on stderr so far (pumps the pipes first)
  pid_t pid() const;
  // At destruction, a process still running gets sig first and up to grace
  // to exit, so that exit-time checks (LeakSanitizer) run.
  void stop_at_end(int sig, std::chrono::milliseconds grace);

 private:
  child_process() = default;
  // Reads what is available; waits up to wait for data when nothing is.
  void pump(std::chrono::milliseconds wait);
  void reap(bool block);

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  std::optional<int> status_;
  int stop_signal_ = 0;
  std::chrono::milliseconds stop_grace_{0};
};

// A fresh directory under $TMPDIR (or /tmp), removed with its content on destruction.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole content of a file; "" when it cannot be read.
std::string read_file(const std::string& path);

// "stdout:\n...\nstderr:\n..." for failure messages.
std::string describe(child_process& p);

// Minimal blocking HTTP/1.1 client over plain TCP to 127.0.0.1 for the control interface.
struct http_answer {
  int status = 0;  // 0 when the connection failed or the answer was unreadable
  std::string body;
};
http_answer http_request(int port, const std::string& method, const std::string& path, const std::string& body = "");

}  // namespace testsupport

// Test support: child processes with captured output and a minimal HTTP/1.1
// client for the devcloud control interface.
#include "process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace testsupport {
namespace {

using clock_type = std::chrono::steady_clock;
constexpr std::chrono::milliseconds pump_slice{20};
// What AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer print.
const char* const sanitizer_markers[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", ": runtime error: "};

std::string env_name(const std::string& entry) { return entry.substr(0, entry.find('=')); }

bool listed(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names)
    if (n == name) return true;
  return false;
}

// The current environment with overrides applied and removals dropped.
std::vector<std::string> merged_env(const std::vector<std::string>& env, const std::vector<std::string>& unset_env) {
  // Names given in env are dropped from the inherited environment and appended after it, so an
  // override replaces a variable instead of duplicating it. unset_env wins over env: with env
  // {"A=1"} and unset_env {"A"}, A appears nowhere.
  std::vector<std::string> overridden;
  for (const std::string& e : env) overridden.push_back(env_name(e));
  std::vector<std::string> out;
  for (char** e = environ; *e; e++) {
    const std::string name = env_name(*e);
    if (!listed(unset_env, name) && !listed(overridden, name)) out.push_back(*e);
  }
  for (const std::string& e : env)
    if (!listed(unset_env, env_name(e))) out.push_back(e);
  return out;
}

// Pointers into v's buffers, null-terminated as execvpe requires; they stay valid only while v and
// its strings are unchanged, which is why start keeps args and envs alive across the fork.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (std::string& s : v) out.push_back(&s[0]);
  out.push_back(nullptr);
  return out;
}

// Runs in the forked child: only async-signal-safe calls before exec.
[[noreturn]] void exec_child(int out_fd, int err_fd, char** argv, char** envp) {
  // The kernel sends SIGKILL to the child when its parent dies, so a crashed test leaves no child
  // running.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The dup2 copies lack close-on-exec, unlike the O_CLOEXEC pipe ends, so only stdout and stderr
  // survive the exec as pipe writers.
  dup2(out_fd, STDOUT_FILENO);
  dup2(err_fd, STDERR_FILENO);
  // Stdin reads from /dev/null so the child never waits on the terminal; if /dev/null cannot be
  // opened, stdin stays inherited.
  int devnull = open("/dev/null", O_RDONLY);
  if (devnull >= 0) dup2(devnull, STDIN_FILENO);
  execvpe(argv[0], argv, envp);
  // Reached only when execvpe fails; 127 follows the shell's command-not-found status, and _exit
  // skips atexit handlers and stdio buffers copied by fork.
  _exit(127);
}

// Drains fd until it would block and returns whether anything arrived. On end of file or a hard
// error it closes fd and sets it to -1, which pump, wait_until and the destructor take to mean the
// stream is finished.
bool read_some(int& fd, std::string& into) {
  if (fd < 0) return false;
  char buf[4096];
  bool got = false;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      got = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      close(fd);
      fd = -1;
    }
    return got;
  }
}

// An exit code is kept as is and a death by signal becomes 128 plus the signal, so SIGKILL (9)
// gives 137; any other status gives -1.
int status_code(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

std::unique_ptr<child_process> child_process::start(const std::vector<std::string>& argv,
                                                    const std::vector<std::string>& env,
                                                    const std::vector<std::string>& unset_env) {
  if (argv.empty()) return nullptr;
  std::vector<std::string> args = argv, envs = merged_env(env, unset_env);
  std::vector<char*> c_args = c_strings(args), c_envs = c_strings(envs);
  int out_pipe[2], err_pipe[2];
  // Both pipes are close-on-exec, so the exec'd child keeps only its dup2 copies and other
  // children started later do not inherit these ends.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return nullptr;
  }
  const pid_t pid = fork();
  if (pid == 0) exec_child(out_pipe[1], err_pipe[1], c_args.data(), c_envs.data());
  // The parent drops the write ends so a read sees end of file once the child and anything it
  // spawned have closed theirs.
  close(out_pipe[1]);
  close(err_pipe[1]);
  std::unique_ptr<child_process> p(new child_process());
  p->out_fd_ = out_pipe[0];
  p->err_fd_ = err_pipe[0];
  // Non-blocking read ends let read_some stop at EAGAIN instead of blocking inside a pump.
  fcntl(p->out_fd_, F_SETFL, O_NONBLOCK);
  fcntl(p->err_fd_, F_SETFL, O_NONBLOCK);
  if (pid < 0) return nullptr;  // p's destructor closes the pipes
  p->pid_ = pid;
  return p;
}

child_process::~child_process() {
  // The configured stop signal comes first, with its grace period, so exit-time checks such as
  // LeakSanitizer can run; a child still alive afterwards gets SIGKILL and a blocking reap,
  // leaving no zombie.
  if (pid_ > 0 && !status_ && stop_signal_) {
    kill(pid_, stop_signal_);
    wait_exit(stop_grace_);
  }
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    reap(true);
  }
  // One last non-waiting pump picks up what the child wrote before dying, before the output is
  // scanned.
  pump(std::chrono::milliseconds(0));
  for (const char* marker : sanitizer_markers)
    if (out_.find(marker) != std::string::npos || err_.find(marker) != std::string::npos) {
      // ADD_FAILURE fails the current test without aborting, so the rest of the destructor still
      // closes the pipes.
      ADD_FAILURE() << "sanitizer report from child " << pid_ << ":\n" << err_;
      break;
    }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void child_process::pump(std::chrono::milliseconds wait) {
  // poll ignores negative descriptors, so a pipe already at end of file (-1) can stay in the
  // array.
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  // With both pipes closed, poll on no descriptor just waits out the slice.
  if (out_fd_ >= 0 || err_fd_ >= 0) poll(fds, 2, static_cast<int>(wait.count()));
  else poll(nullptr, 0, static_cast<int>(wait.count()));
  // Both streams are read after every poll whatever revents says; read_some returns at once when
  // nothing is there.
  read_some(out_fd_, out_);
  read_some(err_fd_, err_);
}

void child_process::reap(bool block) {
  // status_ is set only once; after that, or without a child, there is nothing to wait for.
  if (pid_ <= 0 || status_) return;
  int raw = 0;
  pid_t r;
  // With WNOHANG, waitpid returns 0 for a child still running and status_ stays empty; EINTR is
  // retried.
  do r = waitpid(pid_, &raw, block ? 0 : WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == pid_) status_ = status_code(raw);
}

bool child_process::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // done() is checked before any waiting, so a condition already true returns true even with a
  // zero timeout.
  const auto deadline = clock_type::now() + timeout;
  pump(std::chrono::milliseconds(0));
  while (!done()) {
    if (clock_type::now() >= deadline) return false;
    // Pipe state is taken before reaping: when both pipes were already closed and the child has
    // exited, no more output can come, so the loop returns done()'s current value instead of
    // running to the deadline.
    const bool pipes_open = out_fd_ >= 0 || err_fd_ >= 0;
    reap(false);
    if (!pipes_open && status_) return done();  // nothing more can arrive
    pump(pump_slice);
  }
  return true;
}

bool child_process::wait_for_output(const std::string& needle, std::chrono::milliseconds timeout) {
  return wait_until([&] { return out_.find(needle) != std::string::npos || err_.find(needle) != std::string::npos; },
                    timeout);
}

bool child_process::wait_for_stdout(const std::string& needle, std::chrono::milliseconds timeout) {
  return wait_until([&] { return out_.find(needle) != std::string::npos; }, timeout);
}

bool child_process::wait_for_stderr(const std::string& needle, std::chrono::milliseconds timeout) {
  return wait_until([&] { return err_.find(needle) != std::string::npos; }, timeout);
}

std::optional<int> child_process::wait_exit(std::chrono::milliseconds timeout) {
  wait_until(
      [&] {
        reap(false);
        return status_.has_value();
      },
      timeout);
  // After the exit, up to 200 ms more for both pipes to reach end of file, so output written just
  // before exiting is captured; a descendant still holding a pipe costs only those 200 ms.
  if (status_) wait_until([&] { return out_fd_ < 0 && err_fd_ < 0; }, std::chrono::milliseconds(200));
  return status_;
}

void child_process::send_signal(int sig) {
  // No signal once status_ is set, since the reaped pid may already belong to another process.
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

bool child_process::running() {
  // Reaping first makes an exited child report as not running.
  reap(false);
  return pid_ > 0 && !status_;
}

std::string child_process::out() {
  pump(std::chrono::milliseconds(0));
  return out_;
}

std::string child_process::err() {
  pump(std::chrono::milliseconds(0));
  return err_;
}

pid_t child_process::pid() const { return pid_; }

void child_process::stop_at_end(int sig, std::chrono::milliseconds grace) {
  stop_signal_ = sig;
  stop_grace_ = grace;
}

std::string describe(child_process& p) { return "stdout:\n" + p.out() + "\nstderr:\n" + p.err(); }

namespace {

int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Five-second send and receive timeouts bound every call, so a server that stops answering makes
  // read_all return what it has instead of hanging the test.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
  close(fd);
  return -1;
}

bool send_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a send to a closed peer into EPIPE instead of a SIGPIPE that would end
    // the test process.
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the server closes, an error or the receive timeout; the request asks for Connection:
// close so the end of the answer is the end of the stream.
std::string read_all(int fd) {
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

// Parses "HTTP/1.1 200 ..." + headers + body (Content-Length honoured when present).
http_answer parse_answer(const std::string& raw) {
  http_answer a;
  const size_t head_end = raw.find("\r\n\r\n");
  // A reply without a status line or without the blank line ending the headers gives status 0 and
  // an empty body.
  if (raw.compare(0, 5, "HTTP/") != 0 || head_end == std::string::npos) return a;
  const size_t sp = raw.find(' ');
  // The status is the number after the first space, e.g. 404 in "HTTP/1.1 404 Not Found".
  a.status = std::atoi(raw.c_str() + sp + 1);
  a.body = raw.substr(head_end + 4);
  std::string head = raw.substr(0, head_end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading \r\n matches the name only at the start of a header line; 17 is its length, 2 for
  // \r\n plus 15 for "content-length:", so strtoul starts at the value and skips its spaces.
  const size_t cl = head.find("\r\ncontent-length:");
  if (cl != std::string::npos)
    a.body.resize(std::min<size_t>(a.body.size(), std::strtoul(head.c_str() + cl + 17, nullptr, 10)));
  return a;
}

}  // namespace

http_answer http_request(int port, const std::string& method, const std::string& path, const std::string& body) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  const std::string request =
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  std::string raw;
  if (send_all(fd, request)) raw = read_all(fd);
  close(fd);
  return parse_answer(raw);
}

}  // namespace testsupport

namespace testsupport {

temp_dir::temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the trailing XXXXXX in place; an unset or empty TMPDIR falls back to /tmp.
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/corlan-test-XXXXXX";
  // When mkdtemp fails, path_ stays empty, which ok() reports.
  if (mkdtemp(&templ[0])) path_ = templ;
}

temp_dir::~temp_dir() {
  // Removal goes through the shell with the path in single quotes; its exit status is ignored.
  if (!path_.empty()) (void)std::system(("rm -rf '" + path_ + "'").c_str());
}

std::string read_file(const std::string& path) {
  // A file that cannot be opened gives an empty stream, hence "".
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace testsupport

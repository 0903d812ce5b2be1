/*
 * Builds the agent's command lines, starts the client binary and gives tests ways to inspect it
 * while it runs. device_mode and token_mode assemble an agent_command from connection_args, and
 * with_forwards can then rewrite its forwards. launch_wrapped puts an optional wrapper in front
 * and removes every agent variable that the command does not set. The output helpers count, order
 * or filter what the agent printed, blocked_syscall reads its kernel state, and pump_until and
 * run_pumping keep both processes' pipes drained during long waits. The file closes with hex,
 * little-endian and base64 helpers for tunnel payloads.
 */
#include "agent_runner.h"

#include <sys/syscall.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

namespace e2e {
namespace {

// Any of these that the command's env does not set is unset in the child, so the variables of the
// shell running the tests never reach the agent.
const char* const agent_variables[] = {"DEVICE_SERIAL", "QOR_API_PASSWORD", "AUTH_TOKEN",     "STATUS_FILE",
                                       "QOR_API_HOST",  "QOR_API_PATH",     "PROXY_API_PATH", "QOR_SERVER_PORT",
                                       "QOR_CA_FILE",   "NOTIFY_SOCKET",    "CORLAN_PROXY"};

constexpr char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool sets(const std::vector<std::string>& env, const std::string& name) {
  for (const std::string& e : env)
    if (e.compare(0, name.size() + 1, name + "=") == 0) return true;
  return false;
}

// "[2026/12/16 22:00:23:7113] U: ..." as written by the library's emitter.
bool is_log_line(const std::string& line) {
  if (line.empty() || line[0] != '[') return false;
  const size_t close = line.find("] ");
  // For "[...] U: x" the ']' is at close, the level letter at close+2 and the colon at close+3;
  // size > close+4 also requires a character after that colon.
  return close != std::string::npos && line.size() > close + 4 && line[close + 3] == ':';
}

}  // namespace

std::vector<std::string> connection_args(const testsupport::devcloud& dc) {
  std::vector<std::string> args = {"--port", std::to_string(dc.port())};
  if (!dc.ca_file().empty()) args.insert(args.end(), {"--ca-file", dc.ca_file()});
  return args;
}

agent_command device_mode(const testsupport::devcloud& dc, const std::string& api_password) {
  agent_command c{{"--serial", serial, "-f", forward},
                  {"QOR_API_HOST=" + dc.host(), "QOR_API_PASSWORD=" + api_password}};
  for (const std::string& a : connection_args(dc)) c.args.push_back(a);
  return c;
}

agent_command token_mode(const testsupport::devcloud& dc, const std::string& token) {
  agent_command c{{"--token", token, "-f", forward}, {"QOR_API_HOST=" + dc.host()}};
  for (const std::string& a : connection_args(dc)) c.args.push_back(a);
  return c;
}

std::unique_ptr<testsupport::child_process> launch(const agent_command& command) { return launch_wrapped({}, command); }

std::unique_ptr<testsupport::child_process> launch_wrapped(const std::vector<std::string>& wrapper,
                                                           const agent_command& command) {
  std::vector<std::string> argv = wrapper;
  // The resulting argv is the wrapper, then the binary, then the agent's arguments, e.g.
  // {"unshare", "-n", "--", binary, "--serial", ...}.
  argv.push_back(CORLAN_CLIENT_BIN);
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  std::vector<std::string> unset;
  for (const char* name : agent_variables)
    if (!sets(command.env, name)) unset.push_back(name);
  auto p = testsupport::child_process::start(argv, command.env, unset);
  // On failure the null pointer is returned after the test is marked failed, so callers must check
  // it before dereferencing.
  if (!p) {
    ADD_FAILURE() << "cannot start " << CORLAN_CLIENT_BIN;
    return p;
  }
#ifdef CORLAN_SANITIZED_BUILD
  // An agent left running by its test stops as on Ctrl-C, so that
  // LeakSanitizer checks it at exit.
  p->stop_at_end(SIGINT, 10s);
#endif
  return p;
}

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // Each search resumes after the previous match, so matches never overlap: "aaaa" holds "aa"
  // twice, not three times.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) n++;
  return n;
}

bool wait_for_count(testsupport::child_process& p, const std::string& needle, size_t n,
                    std::chrono::milliseconds timeout) {
  // Hits on stdout and stderr are added together, so n may be reached with some on each stream.
  return p.wait_until([&] { return occurrences(p.out(), needle) + occurrences(p.err(), needle) >= n; }, timeout);
}

::testing::AssertionResult in_order(const std::string& text, const std::vector<std::string>& needles) {
  size_t from = 0;
  for (const std::string& needle : needles) {
    const size_t at = text.find(needle, from);
    if (at == std::string::npos)
      return ::testing::AssertionFailure() << "missing (in this order): \"" << needle << "\"\nin:\n" << text;
    // The next needle must start after this match ends, so a needle listed twice needs two
    // separate occurrences.
    from = at + needle.size();
  }
  return ::testing::AssertionSuccess();
}

std::string without_log_lines(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // Each kept line keeps its newline; a last line without one runs to the end of the text.
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(start, end - start);
    if (!is_log_line(line)) out += line;
    start = end;
  }
  return out;
}

long blocked_syscall(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string first;
  // The file's first field is the syscall number, or "running"; an unreadable file, e.g. after the
  // process has exited, also gives -1.
  if (!(in >> first) || first == "running") return -1;
  char* end = nullptr;
  const long number = std::strtol(first.c_str(), &end, 10);
  // Only a field that parses completely as a decimal number is accepted.
  return end && *end == '\0' ? number : -1;
}

bool wait_for_restart_delay(testsupport::child_process& p, std::chrono::milliseconds timeout) {
  return p.wait_until(
      [&] {
        const long call = blocked_syscall(p.pid());
        // The restart delay may be implemented by any of these three sleeping calls, so each one
        // counts.
        return call == SYS_ppoll || call == SYS_clock_nanosleep || call == SYS_nanosleep;
      },
      timeout);
}

void interrupt_and_expect_exit_0(testsupport::child_process& p) {
  p.send_signal(SIGINT);
  const std::optional<int> status = p.wait_exit(5s);
  EXPECT_EQ(status, std::optional<int>(0)) << testsupport::describe(p);
}

void expect_restart_then_interrupt(testsupport::child_process& agent, const std::string& cause) {
  ASSERT_TRUE(agent.wait_for_stderr(reboot_line, quick)) << testsupport::describe(agent);
  EXPECT_TRUE(in_order(agent.err(), {cause, "Stopping Corlan Client\n", reboot_line}));
  // SIGINT is sent only once the agent is asleep, so this checks that the sleep itself is
  // interrupted.
  ASSERT_TRUE(wait_for_restart_delay(agent, quick)) << testsupport::describe(agent);
  interrupt_and_expect_exit_0(agent);
  // A single "Starting" line proves the agent exited instead of starting a second run after the
  // delay.
  EXPECT_EQ(occurrences(agent.err(), "Starting Corlan Client"), 1u) << testsupport::describe(agent);
  EXPECT_EQ(occurrences(agent.err(), reboot_line), 1u);
}

testsupport::devcloud_options with_device(const std::string& device) {
  testsupport::devcloud_options o;
  o.devices = {device};
  return o;
}

testsupport::devcloud_options with_custom_paths() {
  testsupport::devcloud_options o = with_device("DEV_7:Pw-7");
  o.extra_args = {"--token-path", "/prov/token", "--proxy-api-path", "/prov/ws-endpoint"};
  return o;
}

void expect_custom_path_requests(testsupport::devcloud& dc) {
  const std::vector<testsupport::recorded_request> tokens = dc.requests("token");
  ASSERT_GE(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].path, "/prov/token?serial_id=DEV_7&v=2");
  EXPECT_EQ(tokens[0].authorization, "PW-7");
  const std::vector<testsupport::recorded_request> endpoints = dc.requests("proxy_api");
  ASSERT_GE(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].path, "/prov/ws-endpoint");
}

std::string at(const testsupport::devcloud& dc) { return dc.host() + ":" + std::to_string(dc.port()); }

agent_command with_forwards(agent_command c, const std::vector<std::string>& forwards,
                            const std::vector<std::string>& extra) {
  std::vector<std::string> args;
  for (size_t i = 0; i < c.args.size(); i++) {
    // Each "-f" is skipped together with its value; all other arguments keep their order and the
    // new forwards are appended after them.
    if (c.args[i] == "-f") {
      i++;
      continue;
    }
    args.push_back(c.args[i]);
  }
  for (const std::string& f : forwards) args.insert(args.end(), {"-f", f});
  args.insert(args.end(), extra.begin(), extra.end());
  c.args = args;
  return c;
}

std::string local_forward(const std::string& name, int port) {
  return name + ":http:127.0.0.1:" + std::to_string(port);
}

agent_command with_both_classes(agent_command c, int port) {
  return with_forwards(std::move(c), {local_forward("rt", port), local_forward("bulk", port)}, {"-p", "rt"});
}

bool pump_until(testsupport::devcloud& dc, testsupport::child_process& agent, const std::function<bool()>& done,
                std::chrono::milliseconds timeout) {
  return dc.proc().wait_until(
      [&] {
        // A zero timeout with an always-true predicate only drains the agent's pipes once per
        // tick, while the outer wait drains the devcloud's.
        agent.wait_until([] { return true; }, 0ms);
        return done();
      },
      timeout);
}

void run_pumping(testsupport::devcloud& dc, testsupport::child_process& agent, const std::function<void()>& fn,
                 const std::function<void()>& on_tick) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    fn();
    // The flag is atomic because the worker thread sets it and the pumping loop on the calling
    // thread reads it.
    done = true;
  });
  pump_until(
      dc, agent,
      [&] {
        on_tick();
        return done.load();
      },
      transfer_timeout + 30s);
  // If pumping timed out, the join still waits for fn to return.
  worker.join();
}

std::string hex_of(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // High nibble first: the byte 0xA5 becomes "a5".
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Low byte first: 0x0102 becomes "\x02\x01".
std::string le16(int v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }

std::string base64_encode(const std::string& raw) {
  std::string out;
  unsigned value = 0;
  // bits counts how many unused bits lie below the next 6-bit group. Tracing "M" (0x4D): bits
  // becomes 2, (0x4D >> 2) & 0x3f = 19 emits 'T', and bits drops to -4.
  int bits = -6;
  for (unsigned char c : raw) {
    value = (value << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out += b64_alphabet[(value >> bits) & 0x3f];
      bits -= 6;
    }
  }
  // The 2 or 4 leftover bits are padded with zeros into a final group. For "M": (0x4D00 >> 4) &
  // 0x3f = 16 gives 'Q', and padding makes "TQ==".
  if (bits > -6) out += b64_alphabet[((value << 8) >> (bits + 8)) & 0x3f];
  while (out.size() % 4) out += '=';
  return out;
}

std::string base64_decode(const std::string& text) {
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    // Decoding stops at the first '=', so anything after padding is ignored.
    if (c == '=') break;
    const char* v = std::strchr(b64_alphabet, c);
    // strchr also finds the alphabet's terminating NUL, so a NUL in the text has to be rejected
    // separately.
    if (!v || !c) return "<invalid base64>";
    value = (value << 6) | static_cast<unsigned>(v - b64_alphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // A byte is emitted each time 8 bits have built up. "TQ" gives (19 << 6 | 16) >> 4 = 77,
      // i.e. 'M', and the 4 bits left at the end are dropped.
      out += static_cast<char>((value >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace e2e

// Runs the real corlan-client against a real corlan-devcloud: command lines
// for device and token mode, a clean environment, and checks on the agent's
// output (order of log lines, counts, configuration messages).
#pragma once

#include "devcloud_fixture.h"
#include "process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

// Long enough for a start and one HTTP exchange on loopback, also under ASan.
constexpr std::chrono::milliseconds quick = 10s;
// A connection-level retry comes after 1 s plus up to 20% jitter; the second
// and third after 2 and 3 s. Covers two retries with room to spare.
constexpr std::chrono::milliseconds retry_window = 8s;

// A bulk transfer through the tunnel, also under ASan on a loaded machine.
constexpr std::chrono::milliseconds transfer_timeout = 120s;

constexpr const char* serial = "abc-1";
constexpr const char* password = "secret";
constexpr const char* forward = "web:http:127.0.0.1:8080";

// A command line for the agent (without the program) and the environment
// variables to set; every other variable the agent reads is removed.
struct agent_command {
  std::vector<std::string> args;
  std::vector<std::string> env;
};

// --port <devcloud port>, and --ca-file <its CA> when it serves TLS.
std::vector<std::string> connection_args(const testsupport::devcloud& dc);
// Device mode: --serial abc-1 -f web:... with QOR_API_PASSWORD and QOR_API_HOST.
agent_command device_mode(const testsupport::devcloud& dc, const std::string& api_password = password);
// Token mode: --token <token> -f web:... with QOR_API_HOST.
agent_command token_mode(const testsupport::devcloud& dc, const std::string& token);

std::unique_ptr<testsupport::child_process> launch(const agent_command& command);
// The same, with the agent started by a wrapper command (e.g. {"unshare", "-n", "--"}).
std::unique_ptr<testsupport::child_process> launch_wrapped(const std::vector<std::string>& wrapper,
                                                           const agent_command& command);

// Number of (non-overlapping) occurrences of needle in text.
size_t occurrences(const std::string& text, const std::string& needle);
// Waits until needle has appeared at least n times on stdout+stderr.
bool wait_for_count(testsupport::child_process& p, const std::string& needle, size_t n,
                    std::chrono::milliseconds timeout);
// Success when every needle occurs in text after the previous one.
::testing::AssertionResult in_order(const std::string& text, const std::vector<std::string>& needles);
// stderr without the library's log lines ("[date time] U: ..."): the
// configuration messages only.
std::string without_log_lines(const std::string& text);

// The system call a process is blocked in (from /proc/<pid>/syscall); -1 when
// it is running or gone.
long blocked_syscall(pid_t pid);
// Waits until the agent sits in its restart delay (blocked in a sleep).
bool wait_for_restart_delay(testsupport::child_process& p, std::chrono::milliseconds timeout);

constexpr const char* reboot_line = "Rebooting Corlan Client, reboot delay: 60 seconds\n";

// After an event that asks for a fresh start: expects the lines cause,
// "Stopping" and the reboot line in this order; once the agent sleeps in its
// restart delay, SIGINT must end it at once with status 0 and nothing starts
// again. (A signal that arrives between the reboot line and the sleep is the
// subject of E2eRestartDelay.InterruptRightAfterTheRebootLine.)
void expect_restart_then_interrupt(testsupport::child_process& agent, const std::string& cause);

// One registered device, ABC-1 with the password secret unless told otherwise.
testsupport::devcloud_options with_device(const std::string& device = "ABC-1:secret");
// Device DEV_7 (password Pw-7) behind the custom paths /prov/token and
// /prov/ws-endpoint, and the check that the agent asked both with the
// settings "dev_7", "pw-7", QOR_API_PATH "/prov/token?serial_id=%s&v=2" and
// PROXY_API_PATH "/prov/ws-endpoint" (serial and password upper-cased).
testsupport::devcloud_options with_custom_paths();
void expect_custom_path_requests(testsupport::devcloud& dc);
// "<host>:<port>" of the devcloud as the agent's log lines name it.
std::string at(const testsupport::devcloud& dc);

// SIGINT, then expects exit status 0 within a few seconds.
void interrupt_and_expect_exit_0(testsupport::child_process& p);

// A command line whose forwards are replaced by the given ones, extra appended.
agent_command with_forwards(agent_command c, const std::vector<std::string>& forwards,
                            const std::vector<std::string>& extra = {});
// "name:http:127.0.0.1:port"
std::string local_forward(const std::string& name, int port);
// Two forwards to the same local service: "rt", made realtime with -p, and "bulk".
agent_command with_both_classes(agent_command c, int port);

// The agent and the devcloud both log as they go: while a test waits, both
// pipes are drained so that neither process ever blocks on its output.
bool pump_until(testsupport::devcloud& dc, testsupport::child_process& agent, const std::function<bool()>& done,
                std::chrono::milliseconds timeout);
// Runs fn on a thread while both processes' output is drained (transfer_timeout + 30 s at most).
void run_pumping(
    testsupport::devcloud& dc, testsupport::child_process& agent, const std::function<void()>& fn,
    const std::function<void()>& on_tick = [] {});

// Lower-case hex of bytes; a client id as the two little-endian bytes of the tunnel messages.
std::string hex_of(const std::string& bytes);
std::string le16(int v);

std::string base64_encode(const std::string& raw);
std::string base64_decode(const std::string& text);

}  // namespace e2e

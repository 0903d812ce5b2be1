/*
 * The run loop: restarts and their limit, stops by signal at each stage,
 * and the count of consecutive TLS setup failures.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "agent_test_support.h"
#include "app/app.h"
#include "outbound/outbound.h"

using agenttest::arguments;

namespace {

// Both counters are reset in SetUp: sleeps counts reboot delays, service_passes the service hook's
// calls.
unsigned sleeps;
unsigned service_passes;
// When set, the fake sleep calls the SIGINT handler, as a signal arriving during the delay would.
bool interrupt_in_sleep;

// Takes the place of the reboot delay through set_time_seam: it checks that the delay asked for is
// 60 seconds and returns at once, so sixteen restarts cost no real time.
unsigned int fake_sleep(unsigned int seconds)
{
    EXPECT_EQ(seconds, 60u);
    sleeps++;
    if (interrupt_in_sleep)
        on_sigint(SIGINT);
    return 0;
}

void count_pass(void *)
{
    service_passes++;
}

class LifecycleTest : public testing::Test {
  protected:
    // Each test starts from a reset agent with logs captured, the fake sleep in place and the
    // counting service hook installed.
    void SetUp() override
    {
        agenttest::reset_agent();
        agenttest::capture_logs();
        set_time_seam(fake_sleep, 0);
        set_service_hook(count_pass, nullptr);
        sleeps = 0;
        service_passes = 0;
        interrupt_in_sleep = false;
    }
    // Runs the agent on the given command line and keeps what it printed to stdout for the test to
    // inspect.
    int run(std::initializer_list<std::string> args)
    {
        arguments argv(args);
        testing::internal::CaptureStdout();
        int rc = run_agent(argv.argc(), argv.argv());
        stdout_ = testing::internal::GetCapturedStdout();
        return rc;
    }
    agenttest::clean_env env_;
    std::string stdout_;
};

/* base64 of "not json": the endpoint step asks for a restart at every start */
const char *const restart_token = "bm90IGpzb24=";

// The token decodes to text that is not JSON, so every start asks for a restart: 17 starts with 16
// delays between them, and the 17th request ends the process with status 0.
TEST_F(LifecycleTest, SeventeenthRestartRequestEndsTheProcess)
{
    EXPECT_EQ(run({"--token", restart_token, "-f", "a:tcp:127.0.0.1:1", "--debug"}), 0);
    EXPECT_EQ(sleeps, 16u);
    EXPECT_EQ(agenttest::log_count("Starting Corlan Client\n"), 17u);
    EXPECT_EQ(agenttest::log_count("Rebooting Corlan Client, reboot delay: 60 seconds\n"), 16u);
    EXPECT_EQ(agenttest::log_count("Maximum reboot attempts exceeded.\n"), 1u);
    EXPECT_EQ(agenttest::log_count("Invalid access token construction, unable to parse access token JSON\n"), 17u);
    EXPECT_EQ(agenttest::log_count("Stopping Corlan Client\n"), 17u);
    /* every start reads the command line again */
    EXPECT_EQ(agenttest::log_count("--debug") + 0, 0u);
    // Each start parses the command line again and prints one --debug line, so 17 starts give 17
    // lines on stdout.
    size_t debug_lines = 0;
    for (size_t at = stdout_.find("--debug argument"); at != std::string::npos;
         at = stdout_.find("--debug argument", at + 1))
        debug_lines++;
    EXPECT_EQ(debug_lines, 17u);
    // No context is left once the run ends, while context_created_once stays 1 across all 17
    // starts.
    EXPECT_EQ(control_part().context.load(), nullptr);
    EXPECT_EQ(control_part().context_created_once, 1);
}

// The SIGINT raised in the first delay ends the run there: one sleep, one start, one reboot line.
TEST_F(LifecycleTest, SigintDuringRebootDelayExitsWithoutAnotherStart)
{
    interrupt_in_sleep = true;
    EXPECT_EQ(run({"--token", restart_token, "-f", "a:tcp:127.0.0.1:1"}), 0);
    EXPECT_EQ(sleeps, 1u);
    EXPECT_EQ(agenttest::log_count("Starting Corlan Client\n"), 1u);
    EXPECT_EQ(agenttest::log_count("Rebooting Corlan Client"), 1u);
}

// A stop set before the run leaves the service hook uncalled and the token never decoded, yet the
// stopping line is still logged.
TEST_F(LifecycleTest, StopBeforeTheFirstPassSkipsTheServiceLoop)
{
    control_part().stop_requested = 1;
    EXPECT_EQ(run({"--token", restart_token, "-f", "a:tcp:127.0.0.1:1"}), 0);
    EXPECT_EQ(service_passes, 0u);
    EXPECT_TRUE(agenttest::log_contains("Stopping Corlan Client\n"));
    EXPECT_FALSE(agenttest::log_contains("Invalid access token"));
}

// A command line with no forward fails before anything is served: status 1, the error on stderr,
// and no stopping line.
TEST_F(LifecycleTest, ConfigurationErrorExitsWithStatusOne)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(run({"--token", "t"}), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Need at least one forward"), std::string::npos);
    EXPECT_TRUE(agenttest::log_contains("Starting Corlan Client\n"));
    EXPECT_FALSE(agenttest::log_contains("Stopping"));
}

// At error level the starting line still appears at all 17 starts and the limit message is logged,
// while the stopping and reboot lines are not.
TEST_F(LifecycleTest, ErrorLevelSuppressesMilestonesAfterStarting)
{
    EXPECT_EQ(run({"--token", restart_token, "-f", "a:tcp:127.0.0.1:1", "-l", "error"}), 0);
    EXPECT_EQ(agenttest::log_count("Starting Corlan Client\n"), 17u);
    EXPECT_FALSE(agenttest::log_contains("Stopping"));
    EXPECT_FALSE(agenttest::log_contains("Rebooting"));
    EXPECT_TRUE(agenttest::log_contains("Maximum reboot attempts exceeded.\n"));
}

TEST_F(LifecycleTest, DeviceModeLogsTheUpperCasedSerial)
{
    // The password and host make device mode usable; the serial ab.c is logged upper-cased and
    // rejected before any auth token request, with no restart delay.
    agenttest::scoped_env env({{"QOR_API_PASSWORD", "pw"}, {"QOR_API_HOST", "127.0.0.1"}});
    /* an invalid serial stops the first provisioning step without a restart */
    EXPECT_EQ(run({"--serial", "ab.c", "-f", "a:tcp:127.0.0.1:1"}), 0);
    EXPECT_TRUE(agenttest::log_contains("Device serial: AB.C\n"));
    EXPECT_TRUE(agenttest::log_contains("Invalid device serial format: AB.C\n"));
    EXPECT_FALSE(agenttest::log_contains("Requesting auth token"));
    EXPECT_EQ(sleeps, 0u);
}

TEST_F(LifecycleTest, TokenModeLogsNoSerialLine)
{
    EXPECT_EQ(run({"--token", restart_token, "-f", "a:tcp:127.0.0.1:1"}), 0);
    EXPECT_FALSE(agenttest::log_contains("Device serial"));
}

/* The context that keeps the TLS library initialised: made at the first
 * start of the process without a line of its own (one "LWS: " notice per
 * start), kept by later starts and by a reset of the record. In a child, so
 * that the process has none yet. */
TEST_F(LifecycleTest, TlsLibraryHolderIsMadeOnceWithoutALineAndOutlivesTheRecord)
{
    // Forked so that the holder starts out null in a process of its own; the child adds up its
    // failed checks into its exit status, which the parent then checks.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        control_part().tls_holder = nullptr; /* the parent's, if any, stays unused here */
        int failures = 0;
        failures += run({"--token", restart_token, "-f", "a:tcp:127.0.0.1:1", "-l", "info"}) != 0;
        lws_context *holder = control_part().tls_holder;
        failures += holder == nullptr;
        failures += agenttest::log_count("LWS: ") != 17 || agenttest::log_count("Starting Corlan Client\n") != 17;
        // A reset of the agent record must keep the holder; a second run then reuses it and still
        // logs one LWS notice per start.
        agenttest::reset_agent();
        agenttest::capture_logs();
        set_time_seam(fake_sleep, 0);
        failures += control_part().tls_holder != holder;
        failures += run({"--token", restart_token, "-f", "a:tcp:127.0.0.1:1", "-l", "info"}) != 0;
        failures += control_part().tls_holder != holder;
        failures += agenttest::log_count("LWS: ") != 17;
        _exit(failures);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "checks failed in the child";
}

// Becomes true once any service pass finds an event loop in the control record.
bool on_event_loop;

void note_event_loop(void *)
{
    service_passes++;
    on_event_loop = on_event_loop || control_part().event_loop != nullptr;
}

TEST_F(LifecycleTest, RunsOnTheLibevLoopAndKeepsItsPerDescriptorLinesOutOfTheLog)
{
    on_event_loop = false;
    set_service_hook(note_event_loop, nullptr);
    /* NOTICE is in the mask: the library's own notices still arrive */
    EXPECT_EQ(run({"--token", restart_token, "-f", "a:tcp:127.0.0.1:1", "-l", "info"}), 0);
    EXPECT_TRUE(on_event_loop);
    EXPECT_EQ(control_part().event_loop, nullptr) << "each start's loop goes with its context";
    EXPECT_EQ(agenttest::log_count("LWS: "), 17u) << "the library's notice of each context";
    EXPECT_EQ(agenttest::log_count("elops_"), 0u);
    EXPECT_EQ(agenttest::log_count("serving with poll()"), 0u);
    EXPECT_EQ(agenttest::log_count("Starting Corlan Client\n"), 17u);
}

// Signals first and then asks for a restart, to check that the stop wins.
void interrupt_then_ask_for_restart(void *)
{
    on_sigint(SIGINT);
    control_part().restart_requested = 1; /* as a 403 answered just after the signal would */
}

// No delay and no second start: a restart requested after SIGINT is dropped.
TEST_F(LifecycleTest, RestartRequestedAfterSigintIsNotHonoured)
{
    set_service_hook(interrupt_then_ask_for_restart, nullptr);
    EXPECT_EQ(run({"--token", restart_token, "-f", "a:tcp:127.0.0.1:1"}), 0);
    EXPECT_EQ(sleeps, 0u);
    EXPECT_FALSE(agenttest::log_contains("Rebooting"));
    EXPECT_EQ(agenttest::log_count("Starting Corlan Client\n"), 1u);
}

/* When SIGINT comes for the restart delay: before the sleep begins, or from
 * another process while it runs. */
enum class signal_time { before_the_sleep, during_the_sleep };

struct reboot_delay_case {
    const char *name;
    signal_time when;
};

void PrintTo(const reboot_delay_case &c, std::ostream *os)
{
    *os << c.name;
}

// Installs on_sigint as the real SIGINT handler, so that a signal from another process reaches it,
// and sets a pending restart that the signal must clear; TearDown restores the previous handler.
class RebootDelayTest : public testing::TestWithParam<reboot_delay_case> {
  protected:
    void SetUp() override
    {
        agenttest::reset_agent();
        struct sigaction action {};
        action.sa_handler = on_sigint;
        sigaction(SIGINT, &action, &previous_);
        control_part().restart_requested = 1;
    }
    void TearDown() override { sigaction(SIGINT, &previous_, nullptr); }
    struct sigaction previous_ {};
};

// Whether the signal came before or during it, interruptible_sleep(60) must return within 5
// seconds and leave no restart requested.
TEST_P(RebootDelayTest, SigintEndsItAtOnce)
{
    pid_t child = -1;
    if (GetParam().when == signal_time::before_the_sleep) {
        on_sigint(SIGINT);
    } else {
        pid_t parent = getpid();
        child = fork();
        ASSERT_GE(child, 0);
        // The child waits 200 ms so that the parent is already sleeping when the signal comes,
        // then exits.
        if (child == 0) {
            usleep(200 * 1000);
            kill(parent, SIGINT);
            _exit(0);
        }
    }
    auto start = std::chrono::steady_clock::now();
    interruptible_sleep(60);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(control_part().restart_requested, 0);
    if (child > 0)
        waitpid(child, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, RebootDelayTest,
                         testing::Values(reboot_delay_case{"BeforeTheSleep", signal_time::before_the_sleep},
                                         reboot_delay_case{"DuringTheSleep", signal_time::during_the_sleep}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

/* What every stage does with the text of a connection error: a count that
 * reaches the limit makes it report a restart. 1 when it did. */
int stage_connection_error(const char *text)
{
    // Only a recognised TLS setup text counts; when the count reaches its limit, the token stage
    // reports a restart.
    if (!note_tls_setup_failure(text))
        return 0;
    report_outcome(chain_stage::token, stage_outcome::restart);
    return 1;
}

// A refused connection between TLS failures neither counts nor resets the count, so the third TLS
// text reaches 3/3 and requests both a restart and a stop.
TEST(TlsSetupFailures, ThirdConsecutiveFailureRequestsARestart)
{
    agenttest::reset_agent();
    agenttest::capture_logs();
    control_part().restart_requested = 0;
    EXPECT_EQ(stage_connection_error("SSL_new failed"), 0);
    EXPECT_EQ(stage_connection_error("connection refused"), 0) << "other errors neither count nor reset";
    EXPECT_EQ(outbound_part().tls_setup_failures, 1u);
    EXPECT_EQ(stage_connection_error("bio_create"), 0);
    EXPECT_EQ(control_part().restart_requested, 0);
    EXPECT_EQ(stage_connection_error("null SSL"), 1);
    EXPECT_EQ(control_part().restart_requested, 1);
    EXPECT_EQ(control_part().stop_requested, 1);
    EXPECT_TRUE(agenttest::log_contains("TLS setup failed (SSL_new failed); consecutive=1/3\n"));
    EXPECT_TRUE(agenttest::log_contains("TLS setup failed (null SSL); consecutive=3/3\n"));
    EXPECT_TRUE(agenttest::log_contains("TLS setup failures exceeded; recreating lws context\n"));
}

TEST(TlsSetupFailures, ResetBetweenFailuresStartsTheCountAgain)
{
    agenttest::reset_agent();
    stage_connection_error("SSL_new");
    stage_connection_error("SSL_new");
    // After two failures, a reset makes the next failure count as the first again.
    reset_tls_setup_failures();
    EXPECT_EQ(stage_connection_error("SSL_new"), 0);
    EXPECT_EQ(outbound_part().tls_setup_failures, 1u);
}

TEST(TlsSetupFailures, RecognisedTexts)
{
    // Only these spellings match: SSL_new and ssl_new, bio_create and BIO_create, null ssl, null
    // SSL and NULL SSL; other casings, the empty text and null do not. A match may sit inside a
    // longer text.
    struct {
        const char *text;
        bool tls;
    } cases[] = {{"SSL_new", true},  {"x ssl_new y", true}, {"bio_create", true}, {"BIO_create", true},
                 {"null ssl", true}, {"null SSL", true},    {"NULL SSL", true},   {"Null Ssl", false},
                 {"ssl_NEW", false}, {"", false},           {nullptr, false},     {"HS: ws upgrade", false}};
    for (const auto &c : cases)
        EXPECT_EQ(is_tls_setup_error(c.text), c.tls) << (c.text ? c.text : "(null)");
}

// request_stop sets the stop and clears a pending restart; set_log_config with mask 0 gives 1027,
// and any other mask is kept as given.
TEST(Control, StopAndLogConfig)
{
    agenttest::reset_agent();
    control_part().restart_requested = 1;
    request_stop();
    EXPECT_EQ(is_stop_requested(), 1);
    EXPECT_EQ(is_restart_requested(), 0);
    set_log_config(0, nullptr);
    EXPECT_EQ(settings_part().log_mask, 1027);
    set_log_config(7, nullptr);
    EXPECT_EQ(settings_part().log_mask, 7);
}

} // namespace

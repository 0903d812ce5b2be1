/*
 * Readiness and status messages to a service manager: delivery to path and
 * abstract sockets, silence when NOTIFY_SOCKET names nothing usable, no
 * blocking when the manager does not read, and the tunnel states that the
 * status file reports.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base_test_support.h"
#include "diagnostics/diagnostics.h"
#include "notify_listener.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::notify_listener;

std::string abstract_name(const char *tag)
{
    return "@corlan-notify-test-" + std::to_string(getpid()) + "-" + tag;
}

class ServiceNotifyTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        agenttest::reset_base();
        bind_diagnostics(part_);
        agenttest::capture_logs();
        ASSERT_TRUE(dir_.ok());
    }
    testsupport::temp_dir dir_;
    diagnostics_state part_; /* the layer's own part, bound for each test */
};

TEST_F(ServiceNotifyTest, DeliversEachMessageAsOneDatagramToPathAndAbstractSockets)
{
    const std::string names[] = {dir_.file("notify.sock"), abstract_name("deliver")};
    const char *const messages[] = {"READY=1", "STOPPING=1\nSTATUS=Stopping", "STATUS=Tunnel connected"};
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        notify_listener listener(name);
        ASSERT_TRUE(listener.ok());
        agenttest::scoped_env env({{"NOTIFY_SOCKET", name.c_str()}});
        for (const char *message : messages)
            EXPECT_EQ(notify_service_manager(message), 1) << message;
        ASSERT_TRUE(listener.wait_for("STATUS=Tunnel connected", 2s));
        EXPECT_EQ(listener.messages(), std::vector<std::string>(std::begin(messages), std::end(messages)));
    }
}

TEST_F(ServiceNotifyTest, SendsNothingWhenTheVariableNamesNoUsableSocket)
{
    notify_listener listener(abstract_name("silent"));
    ASSERT_TRUE(listener.ok());
    const std::string too_long = "/" + std::string(200, 'x');
    struct silent_case {
        const char *what;
        const char *value; /* null: unset */
    };
    const silent_case cases[] = {
        {"unset", nullptr},
        {"empty", ""},
        {"relative path", "notify.sock"},
        {"other address family", "vsock:2:1234"},
        {"lone at sign", "@"},
        {"path without a socket", "/nonexistent/corlan/notify.sock"},
        {"longer than a socket address", too_long.c_str()},
    };
    for (const silent_case &c : cases) {
        SCOPED_TRACE(c.what);
        agenttest::scoped_env env({{"NOTIFY_SOCKET", c.value}});
        EXPECT_EQ(notify_service_manager("READY=1"), 0);
    }
    EXPECT_TRUE(listener.messages().empty());
}

TEST_F(ServiceNotifyTest, NeverBlocksWhenTheManagerDoesNotRead)
{
    notify_listener listener(abstract_name("full"));
    ASSERT_TRUE(listener.ok());
    agenttest::scoped_env env({{"NOTIFY_SOCKET", listener.name().c_str()}});
    /* the listener reads nothing meanwhile: its queue fills up and further
     * sends must fail at once instead of waiting for room */
    int sent = 0;
    while (sent < 100000 && notify_service_manager("STATUS=Tunnel connected"))
        sent++;
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, 100000);
    EXPECT_EQ(notify_service_manager("READY=1"), 0);
}

TEST_F(ServiceNotifyTest, StatusFileStatesReachTheManagerWithOrWithoutAFile)
{
    struct state_case {
        const char *text;
        bool stopping;        /* a stop was requested: the run is ending */
        const char *expected; /* null: no message */
    };
    /* A tunnel closed by the agent's own stop is not reconnecting: the run's
     * end (STOPPING=1 or the restart) is what the manager hears next. */
    const state_case cases[] = {
        {"connected\n", false, "STATUS=Tunnel connected"},
        {"disconnected\n", false, "STATUS=Tunnel disconnected, reconnecting"},
        {"disconnected\n", true, nullptr},
        {"something else\n", false, nullptr},
    };
    for (bool with_file : {false, true}) {
        for (const state_case &c : cases) {
            SCOPED_TRACE(std::string(c.text) + (c.stopping ? " while stopping" : "") +
                         (with_file ? " with a file" : " without a file"));
            notify_listener listener(abstract_name("state"));
            ASSERT_TRUE(listener.ok());
            agenttest::scoped_env env({{"NOTIFY_SOCKET", listener.name().c_str()}});
            const std::string file = dir_.file("status");
            copy_bounded(settings_part().status_file, sizeof(settings_part().status_file),
                         with_file ? file.c_str() : "");
            control_part().stop_requested = c.stopping ? 1 : 0;
            write_status_file(c.text);
            control_part().stop_requested = 0;
            if (with_file) {
                EXPECT_EQ(testsupport::read_file(file), c.text);
            }
            if (c.expected) {
                EXPECT_TRUE(listener.wait_for(c.expected, 2s));
            } else {
                EXPECT_FALSE(listener.wait_for("STATUS=", 100ms));
            }
            EXPECT_EQ(listener.messages().size(), c.expected ? 1u : 0u);
        }
    }
}

} // namespace

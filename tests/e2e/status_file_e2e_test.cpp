// End-to-end: the status file on a filesystem that takes no more data or no
// writes at all (a small tmpfs of the agent's own, in a mount namespace): the
// agent warns once per streak of failures, keeps serving, and where the old
// file can still take the text it holds the right state.
#include "agent_runner.h"

#include <gtest/gtest.h>

namespace {

using namespace e2e;
using testsupport::describe;
using testsupport::devcloud;

struct filesystem_case {
  const char* name;
  const char* prepare;  // shell commands run in the agent's mount namespace; "$0" is the folder
  const char* warning;  // the error the warning names, or "" for none
  const char* held;     // the file's content while the tunnel is up, or "" when it cannot be read
};

void PrintTo(const filesystem_case& c, std::ostream* os) { *os << c.name; }

const filesystem_case cases[] = {
    {"Full", "mount -t tmpfs -o size=8k tmpfs \"$0\" && { head -c 100000 /dev/zero > \"$0/fill\"; true; }",
     "No space left on device", ""},
    {"FullWithTheFileThere",
     "mount -t tmpfs -o size=8k tmpfs \"$0\" && printf 'disconnected\\n' > \"$0/status\" && "
     "{ head -c 100000 /dev/zero > \"$0/fill\"; true; }",
     "", "connected\n"},
    {"ReadOnly", "mount -t tmpfs -o ro tmpfs \"$0\"", "Read-only file system", ""},
};

class E2eStatusFile : public ::testing::TestWithParam<filesystem_case> {};

TEST_P(E2eStatusFile, WarnsOncePerStreakAndKeepsServing) {
  const filesystem_case& c = GetParam();
  testsupport::temp_dir folder;
  ASSERT_TRUE(folder.ok());
  devcloud dc(with_device());
  ASSERT_TRUE(dc.ready());
  const std::string file = folder.file("status");
  agent_command command = device_mode(dc);
  command.args.insert(command.args.end(), {"--status-file", file});
  auto agent = launch_wrapped({"unshare", "-rm", "sh", "-c", std::string(c.prepare) + " && exec \"$@\"", folder.path()},
                              command);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent);
  const std::string writing = "Writing to status file: " + file + "\n";
  ASSERT_TRUE(wait_for_count(*agent, writing, 1, quick)) << describe(*agent);
  if (c.held[0]) {
    EXPECT_EQ(testsupport::read_file("/proc/" + std::to_string(agent->pid()) + "/root" + file), c.held);
  }

  dc.drop_tunnel();
  ASSERT_TRUE(wait_for_count(*agent, writing, 3, quick + retry_window)) << "closed, then up again\n"
                                                                        << describe(*agent);
  const std::string warning = "Unable to write status file " + file + ": ";
  EXPECT_EQ(occurrences(agent->err(), warning), c.warning[0] ? 1u : 0u) << agent->err();
  if (c.warning[0]) {
    EXPECT_EQ(occurrences(agent->err(), warning + c.warning + "\n"), 1u) << agent->err();
  }
  EXPECT_TRUE(agent->running());
  interrupt_and_expect_exit_0(*agent);
}

INSTANTIATE_TEST_SUITE_P(Filesystems, E2eStatusFile, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<filesystem_case>& p) { return std::string(p.param.name); });

}  // namespace

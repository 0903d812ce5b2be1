/*
 * The traffic report and the status file: the PERF line's fields and
 * units, which counters a report and an establishment zero, resident memory
 * parsing and the status file's exact content.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base_test_support.h"
#include "diagnostics/diagnostics.h"
#include "process.h"

namespace {

using testsupport::read_file;

/* What the reports read from the other subsystems, as a test sets it. */
report_figures test_figures{};
// The report source's callback copies the figures a test has set into what a report reads, so a
// test controls client counts and tunnel bytes by assigning test_figures before it logs.
void fill_test_figures(report_figures &out)
{
    out = test_figures;
}
const report_source test_source = {fill_test_figures, nullptr};

class DiagnosticsTest : public ::testing::Test {
  protected:
    // The order matters: a fresh diagnostics_state is bound so counters start at zero, and logs
    // are captured before anything logs. test_figures is a namespace global, so it is cleared here
    // or it would carry one test's values into the next.
    void SetUp() override
    {
        agenttest::reset_base();
        bind_diagnostics(part_);
        agenttest::capture_logs();
        test_figures = report_figures{};
        set_report_source(test_source);
        ASSERT_TRUE(dir_.ok());
    }

    std::string path(const std::string &name) const { return dir_.file(name); }
    // The stream is a temporary, so it is flushed and closed at the end of the statement and the
    // file is complete before its path is returned; binary mode keeps newlines as written.
    std::string write(const std::string &name, const std::string &content) const
    {
        std::ofstream(path(name), std::ios::binary) << content;
        return path(name);
    }

    // Each test's files live here; one test later checks that the directory is left empty.
    testsupport::temp_dir dir_;
    diagnostics_state part_; /* the layer's own part, bound for each test */
};

/* Every counter, in declaration order (no padding compared). */
std::vector<int64_t> fields_of(const traffic_stats &s)
{
    // Byte counts are widened to int64_t so the whole struct compares as one vector; a counter
    // added to traffic_stats must be added here or the zeroing tests will not see it.
    return {static_cast<int64_t>(s.bytes_up),
            static_cast<int64_t>(s.bytes_down),
            s.msgs_up,
            s.msgs_down,
            static_cast<int64_t>(s.bytes_up_realtime),
            static_cast<int64_t>(s.bytes_up_bulk),
            static_cast<int64_t>(s.bytes_down_realtime),
            static_cast<int64_t>(s.bytes_down_bulk),
            s.blocked_total,
            s.blocked_realtime,
            s.blocked_bulk,
            s.unblocked_total,
            s.unblocked_realtime,
            s.unblocked_bulk};
}

// rfind at position 0 is a prefix test, so this returns the first captured line starting with
// "PERF ", or an empty string when none was logged, which makes the comparisons fail with the line
// shown.
std::string perf_line()
{
    for (const auto &line : agenttest::captured())
        if (line.text.rfind("PERF ", 0) == 0)
            return line.text;
    return "";
}

TEST_F(DiagnosticsTest, PerfLineReportsEveryFieldInItsUnit)
{
    traffic_stats &s = diagnostics_part().stats;
    // 625000 bytes times 8 is 5,000,000 bits; over 5 s that is 1,000,000 bit/s, printed as 1.0.
    s.bytes_up = 625000;           /* 1.0 Mbps over the nominal 5 s */
    s.bytes_down = 1250000;        /* 2.0 */
    s.bytes_up_realtime = 187500;  /* 0.3 */
    s.bytes_down_realtime = 62500; /* 0.1 */
    s.bytes_up_bulk = 437500;      /* 0.7 */
    s.bytes_down_bulk = 1187500;   /* 1.9 */
    s.msgs_up = 11;
    s.msgs_down = 22;
    test_figures.realtime_clients = 1;
    test_figures.bulk_clients = 2;
    // cli sums the realtime and bulk client figures, 1 + 2 = 3; Bcli and Ocli print these blocked
    // and unblocked counts.
    s.blocked_total = 2;
    s.blocked_realtime = 1;
    s.blocked_bulk = 0;
    s.unblocked_total = 1;
    s.unblocked_realtime = 1;
    s.unblocked_bulk = 0;
    // 1572864 is 1.5 times 1048576, printed as "1.5 MB RING".
    test_figures.tunnel_bytes = 1572864; /* 1.5 MB */

    log_perf_line();

    std::string line = perf_line();
    const std::string head = "PERF \u2191"
                             "1.0 \u2193"
                             "2.0 (RT 0.3/0.1 BLK 0.7/1.9) Mbps | \u2191"
                             "11/\u2193"
                             "22 Msgs | cli 3 (RT 1 BLK 2) | Bcli 2 (RT 1 BLK 0) | Ocli 1 (RT 1 BLK 0) | ";
    const std::string tail = " CPU/MB, 1.5 MB RING\n";
    ASSERT_EQ(line.compare(0, head.size(), head), 0) << line;
    // This guarantees a non-empty middle before the substr below, whose length would otherwise
    // wrap around.
    ASSERT_GT(line.size(), head.size() + tail.size());
    ASSERT_EQ(line.compare(line.size() - tail.size(), tail.size(), tail), 0) << line;
    /* CPU and memory vary: "<n>.<d>%/<n>.<dd>" */
    std::string middle = line.substr(head.size(), line.size() - head.size() - tail.size());
    double cpu = -1, rss = -1;
    char percent = 0;
    // The count 3 means the CPU figure, the single character after it and the memory figure after
    // '/' were all parsed.
    ASSERT_EQ(sscanf(middle.c_str(), "%lf%c/%lf", &cpu, &percent, &rss), 3) << middle;
    EXPECT_EQ(percent, '%');
    EXPECT_GE(cpu, 0.0);
    EXPECT_GT(rss, 0.0);
    // For a middle of "4.0%/12.34", the text after '/' has 5 characters and its dot is at 2, and 2
    // + 3 = 5, so exactly two decimals.
    EXPECT_EQ(middle.size() - middle.find('/') - 1, middle.substr(middle.find('/') + 1).find('.') + 3u)
        << "two decimals of MB: " << middle;
    // front() is the first captured line, the PERF line here, since it is the only thing this test
    // logs.
    EXPECT_EQ(agenttest::captured().front().level, LLL_USER);
}

TEST_F(DiagnosticsTest, AReportZeroesTheIntervalCountersAndKeepsTheGauges)
{
    traffic_stats &s = diagnostics_part().stats;
    // Aggregate initialisation fills the counters in declaration order with 1 to 14.
    s = traffic_stats{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    test_figures.realtime_clients = 1;
    test_figures.bulk_clients = 3;
    test_figures.tunnel_bytes = 99;
    log_perf_line();
    // Every counter, blocked and unblocked included, is zero after one report. The client counts
    // come from test_figures, so a second report still shows cli 4 (RT 1 BLK 3) while rates,
    // messages, Bcli and Ocli read zero.
    EXPECT_EQ(fields_of(s), fields_of(traffic_stats{}));

    agenttest::captured().clear();
    log_perf_line();
    EXPECT_NE(perf_line().find("PERF \u2191"
                               "0.0 \u2193"
                               "0.0 (RT 0.0/0.0 BLK 0.0/0.0) Mbps | \u2191"
                               "0/\u2193"
                               "0 Msgs | cli 4 (RT 1 BLK 3) | Bcli 0 (RT 0 BLK 0) | Ocli 0 (RT 0 BLK 0) | "),
              std::string::npos)
        << perf_line();
}

TEST_F(DiagnosticsTest, EstablishmentZeroesOnlyThePerConnectionCounters)
{
    // A context with no listening port is enough here; traffic_report_start is given it through
    // control_part().context.
    lws_context_creation_info info{};
    info.port = CONTEXT_PORT_NO_LISTEN;
    lws_context *context = lws_create_context(&info);
    ASSERT_NE(context, nullptr);
    control_part().context = context;
    traffic_stats &s = diagnostics_part().stats;
    s = traffic_stats{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};

    traffic_report_start();
    // Establishment clears only the four totals: the class split (5) and the blocked count (9)
    // survive.
    EXPECT_EQ(s.bytes_up + s.bytes_down + s.msgs_up + s.msgs_down, 0u);
    EXPECT_EQ(s.bytes_up_realtime, 5u);
    EXPECT_EQ(s.blocked_total, 9u);

    // Stopping leaves the counters alone, so unblocked_bulk still reads 14.
    traffic_report_stop();
    EXPECT_EQ(s.unblocked_bulk, 14u);
    // The pointer is cleared as well, so no later code sees the destroyed context.
    lws_context_destroy(context);
    control_part().context = nullptr;
}

TEST_F(DiagnosticsTest, TheFirstReportComesOnePeriodAfterEstablishment)
{
    // With 1000 microseconds to the second, a five-second period lasts 5 ms and three reports need
    // at least 15000 µs.
    control_part().clock.usec_per_second = 1000; /* a second lasts a millisecond */
    lws_context_creation_info info{};
    info.port = CONTEXT_PORT_NO_LISTEN;
    lws_context *context = lws_create_context(&info);
    ASSERT_NE(context, nullptr);
    control_part().context = context;
    test_figures.bulk_clients = 2;

    traffic_report_start();
    lws_usec_t started = lws_now_usecs();
    // The loop is bounded by five real seconds, so a missing report fails the test rather than
    // hanging it; lws_service with a zero timeout drives the event loop that fires the reports.
    while (agenttest::log_count("PERF ") < 3 && lws_now_usecs() - started < 5 * LWS_US_PER_SEC)
        lws_service(context, 0);
    lws_usec_t elapsed = lws_now_usecs() - started;
    traffic_report_stop();

    EXPECT_EQ(agenttest::log_count("PERF "), 3u);
    // Had the first report come at establishment, three would take only two periods, 10 ms, and
    // this bound would fail.
    EXPECT_GE(elapsed, 15 * 1000) << "three periods of five (shortened) seconds";
    EXPECT_NE(perf_line().find("cli 2 (RT 0 BLK 2)"), std::string::npos) << perf_line();
    lws_context_destroy(context);
    control_part().context = nullptr;
}

// name labels the test instance, content is the status text written to a file, and mb is the
// expected result.
struct rss_case {
    const char *name;
    const char *content;
    double mb;
};

// gtest prints a failing parameter by its name rather than by its bytes.
void PrintTo(const rss_case &c, std::ostream *os)
{
    *os << c.name;
}

class ResidentMemory : public DiagnosticsTest, public ::testing::WithParamInterface<rss_case> {};

TEST_P(ResidentMemory, ParsesTheFirstVmRssLine)
{
    EXPECT_DOUBLE_EQ(resident_memory_mb(write("status", GetParam().content).c_str()), GetParam().mb);
}

// 2048 kB / 1024 gives 2.0 and 1536 / 1024 gives 1.5, the second VmRSS line being ignored. A
// missing line, a non-number, 4294967295 (which is -1 in 32 bits) and an empty file all give 0.0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResidentMemory,
    ::testing::Values(rss_case{"Typical", "Name:\tcorlan\nVmPeak:\t 9000 kB\nVmRSS:\t    2048 kB\n", 2.0},
                      rss_case{"FirstLineOnly", "VmRSS:\t1536 kB\nVmRSS:\t4096 kB\n", 1.5},
                      rss_case{"NoVmRssLine", "Name:\tcorlan\nVmSize:\t1024 kB\n", 0.0},
                      rss_case{"NotANumber", "VmRSS:\tlots kB\n", 0.0},
                      rss_case{"NegativeAs32Bits", "VmRSS:\t4294967295 kB\n", 0.0}, rss_case{"Empty", "", 0.0}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_F(DiagnosticsTest, ResidentMemoryOfAMissingFileIsZero)
{
    EXPECT_DOUBLE_EQ(resident_memory_mb(path("absent").c_str()), 0.0);
    // The test process's own status file always has a resident size above zero.
    EXPECT_GT(resident_memory_mb("/proc/self/status"), 0.0);
}

TEST_F(DiagnosticsTest, StatusFileHoldsExactlyTheLastStateWritten)
{
    std::string file = path("status");
    // Setting status_file is what turns writing on; with the buffer left empty, as in the last
    // test, nothing is written or logged.
    copy_bounded(settings_part().status_file, sizeof(settings_part().status_file), file.c_str());
    write_status_file("connected\n");
    EXPECT_EQ(read_file(file), "connected\n");
    write_status_file("disconnected\n");
    EXPECT_EQ(read_file(file), "disconnected\n");
    // Each write logs one "Writing" line, so two writes give a count of 2.
    EXPECT_EQ(agenttest::log_count("Writing to status file: " + file + "\n"), 2u);
}

/* A status file that cannot be written: its line, then one warning with the
 * path and the error for the whole streak of failures; a write that works
 * again ends the streak, and the next failure warns again. */
TEST_F(DiagnosticsTest, StatusFileThatCannotBeWrittenWarnsOncePerStreak)
{
    // The folder is not created, so writing fails with ENOENT, which gives the "No such file or
    // directory" text.
    std::string folder = path("folder");
    std::string file = folder + "/status";
    copy_bounded(settings_part().status_file, sizeof(settings_part().status_file), file.c_str());
    const std::string writing = "Writing to status file: " + file + "\n";
    const std::string warning = "Unable to write status file " + file + ": No such file or directory\n";
    write_status_file("connected\n");
    EXPECT_EQ(agenttest::log_text(), writing + warning);
    write_status_file("disconnected\n");
    // The second failure logs its "Writing" line but no second warning.
    EXPECT_EQ(agenttest::log_text(), writing + warning + writing);

    // With the folder present the next write succeeds, which ends the streak.
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    write_status_file("connected\n");
    EXPECT_EQ(read_file(file), "connected\n") << "tried again at the next change";
    // Removing the file and its folder makes the next write fail again, and that failure is warned
    // once more, for 2 in all.
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    write_status_file("disconnected\n");
    EXPECT_EQ(agenttest::log_count(warning), 2u) << agenttest::log_text();
    // path("") is the temporary directory itself; it must hold nothing after the file and the
    // folder are removed.
    EXPECT_TRUE(std::filesystem::is_empty(path(""))) << "no temporary file is left behind";
}

/* The file is replaced, never rewritten: a reader sees one of the two texts
 * whenever it looks, however often the state changes. */
TEST_F(DiagnosticsTest, StatusFileIsNeverReadEmptyOrHalfWritten)
{
    std::string file = path("status");
    copy_bounded(settings_part().status_file, sizeof(settings_part().status_file), file.c_str());
    // Only errors are logged, so the thousand writes below add no lines.
    set_log_config(LLL_ERR, nullptr); /* without a thousand "Writing" lines */
    apply_log_mask(LLL_ERR);
    write_status_file("disconnected\n");
    std::atomic<bool> done{false};
    std::atomic<uint64_t> reads{0}, odd_reads{0};
    // A failed open counts as odd because the file must always exist; any text other than the two
    // states, including an empty read, counts as odd too.
    std::thread reader([&] {
        char buffer[64];
        while (!done) {
            int fd = open(file.c_str(), O_RDONLY);
            if (fd < 0) {
                odd_reads++;
                continue;
            }
            ssize_t n = read(fd, buffer, sizeof(buffer));
            close(fd);
            // read returns -1 on error, which is clamped to an empty string that counts as odd.
            std::string text(buffer, n > 0 ? static_cast<size_t>(n) : 0);
            reads++;
            if (text != "connected\n" && text != "disconnected\n")
                odd_reads++;
        }
    });
    // At least 1000 writes are made, and more until the reader has done 1000 reads; when the reads
    // finish first, the last write is i = 999, odd, hence "disconnected".
    for (int i = 0; i < 1000 || reads < 1000; i++)
        write_status_file(i % 2 ? "disconnected\n" : "connected\n");
    done = true;
    reader.join();
    EXPECT_EQ(odd_reads.load(), 0u) << "of " << reads.load() << " reads";
    EXPECT_EQ(read_file(file), "disconnected\n");
}

/* What the replaced file keeps of the old one: its permissions, and a
 * symbolic link stays a link whose target holds the text. */
TEST_F(DiagnosticsTest, StatusFileKeepsItsModeAndItsLink)
{
    std::string target = write("target", "disconnected\n");
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    std::string link = path("status");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    copy_bounded(settings_part().status_file, sizeof(settings_part().status_file), link.c_str());
    write_status_file("connected\n");

    struct stat link_stat {
    }, target_stat{};
    ASSERT_EQ(lstat(link.c_str(), &link_stat), 0);
    EXPECT_TRUE(S_ISLNK(link_stat.st_mode));
    ASSERT_EQ(stat(target.c_str(), &target_stat), 0);
    // Masking with 07777 keeps the permission and special bits and drops the file-type bits.
    EXPECT_EQ(target_stat.st_mode & 07777, 0640u);
    EXPECT_EQ(read_file(target), "connected\n");
    EXPECT_EQ(agenttest::log_count("Unable to write"), 0u);
}

TEST_F(DiagnosticsTest, NoStatusFileConfiguredWritesAndLogsNothing)
{
    write_status_file("connected\n");
    EXPECT_TRUE(agenttest::captured().empty());
}

} // namespace

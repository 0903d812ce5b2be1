// The bounded soak: the real agent against the real devcloud for a number of
// minutes (CORLAN_SOAK_MINUTES, default 10) with mixed realtime and bulk
// traffic (many short echo connections, a few long ones, every byte checked),
// a local service that stops reading for 8 s at the start of each connection
// while its public side sends 12 or 24 MiB and closes at once (every byte
// must arrive), a tunnel drop every CORLAN_SOAK_DROP_SECONDS (default 30), after every other
// drop a cloud that is slow once at a random stage of the reconnect (token service, proxy API or
// upgrade: no answer at all, an answer 6 s late, or one byte every 500 ms, through a relay in
// front of the devcloud), a reader that reads the status file without pause, and a sample of
// the agent's resident memory, open descriptors and live clients every 5 s,
// printed as a table and written to CORLAN_SOAK_CSV. Fails when the agent
// dies, when a connection that no drop touched loses or corrupts a byte, when
// the tunnel is not back soon after a drop (slow cloud or not), when the
// status file is ever read other than "connected\n" or "disconnected\n", or
// when memory or descriptors drift past their bounds after the warm-up.
#include "agent_runner.h"
#include "stall_relay.h"
#include "tcp_tools.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

namespace {

using namespace e2e;
using testsupport::describe;
using testsupport::devcloud;
using testsupport::tcp_service;
using clock_type = std::chrono::steady_clock;

// Bounds after the warm-up. The agent may hold up to 16 MiB of data waiting
// for the tunnel, plus its per-client rings, while traffic runs.
constexpr long rss_drift_bound_kb = 8 * 1024;  // quiet end against the end of the warm-up
constexpr long rss_peak_bound_kb = 64 * 1024;  // any sample against the end of the warm-up
constexpr int short_workers = 8;
constexpr int long_workers = 3;
constexpr auto sink_stall = 8s;  // below the agent's no-progress time: the service is slow, not stuck

double env_number(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atof(v) : fallback;
}

struct sample {
  double t = 0;
  long rss_kb = 0;
  int fds = 0;
  int live_clients = -1;
  int drops = 0;
  uint64_t bytes = 0;
  uint64_t connections = 0;
};

// Live clients of the latest PERF line ("| cli N (RT a BLK b) |"), -1 if none yet.
int live_clients(const std::string& err) {
  const size_t at = err.rfind("| cli ");
  return at == std::string::npos ? -1 : std::atoi(err.c_str() + at + 6);
}

// Shared between the traffic threads and the main loop.
struct soak_state {
  std::atomic<bool> stop{false};
  std::atomic<int> epoch{0};                    // bumped before and after every drop: odd while one is under way
  std::atomic<int> ports[3] = {{0}, {0}, {0}};  // rt, bulk, the stalling sink's forward
  std::atomic<uint64_t> bytes{0}, connections{0}, cut{0};
  std::mutex mutex;
  std::vector<std::string> faults;

  void fault(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    faults.push_back(what);
  }
  // A connection that failed is excused only when a drop began or ended during its life.
  void judge(const testsupport::exchange_result& r, int epoch_before, uint32_t seed, const char* kind) {
    connections++;
    bytes += r.sent + r.received;
    if (r.received_sha != testsupport::pattern_sha256(seed, r.received))
      return fault(std::string(kind) + " connection " + std::to_string(seed) + ": received bytes corrupted");
    if (r.ok) return;
    if (epoch != epoch_before || epoch_before % 2) {
      cut++;
      return;
    }
    fault(std::string(kind) + " connection " + std::to_string(seed) + " failed without a drop: " + r.error);
  }
};

void short_worker(soak_state& s, int index) {
  std::mt19937 random(static_cast<unsigned>(index));
  for (uint32_t n = 0; !s.stop; n++) {
    const int port = s.ports[n % 2];
    if (port == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    const uint32_t seed = static_cast<uint32_t>(index) * 1000000u + n;
    const uint64_t size = 1024 + random() % (256 * 1024);
    const int before = s.epoch;
    const auto r = testsupport::stream_exchange(port, seed, size, size, false, 60s);
    s.judge(r, before, seed, "short");
  }
}

void long_worker(soak_state& s, int index) {
  for (uint32_t n = 0; !s.stop; n++) {
    const int port = s.ports[(n + static_cast<uint32_t>(index)) % 2];
    if (port == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    const uint32_t seed = 900000000u + static_cast<uint32_t>(index) * 100000u + n;
    const int before = s.epoch;
    const auto until = clock_type::now() + 20s;
    const auto r = testsupport::echo_until(
        port, seed, [&] { return s.stop || clock_type::now() > until; }, 120s);
    s.judge(r, before, seed, "long");
  }
}

// Sends 12 or 24 MiB to the stalling sink and closes at once; the sink must
// receive every byte (24 MiB also holds the tunnel's reception for a while).
void send_and_close_worker(soak_state& s, tcp_service& sink) {
  for (uint32_t n = 0; !s.stop; n++) {
    const int port = s.ports[2];
    if (port == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    const uint32_t seed = 800000000u + n;
    const uint64_t size = (n % 2 ? 24ull : 12ull) << 20;
    const int before = s.epoch;
    const size_t index = sink.records().size();
    const auto r = testsupport::stream_exchange(port, seed, size, 0, false, 60s);
    const auto deadline = clock_type::now() + 90s;
    testsupport::connection_record record;
    bool seen = false;
    while (!s.stop && clock_type::now() < deadline) {
      const auto records = sink.records();
      if (records.size() > index && records[index].ended) {
        record = records[index];
        seen = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    s.connections++;
    s.bytes += r.sent;
    const bool drop_seen = s.epoch != before || before % 2;
    if (seen && record.received_sha != testsupport::pattern_sha256(seed, record.received)) {
      s.fault("send-and-close connection " + std::to_string(seed) + ": bytes corrupted at the local service");
    } else if (r.ok && seen && record.received == size) {
      continue;
    } else if (drop_seen) {
      s.cut++;
    } else if (!s.stop) {
      s.fault("send-and-close connection " + std::to_string(seed) + ": " + std::to_string(record.received) + " of " +
              std::to_string(size) + " bytes arrived without a drop" + (r.ok ? "" : ": " + r.error));
    }
  }
}

// Reads the status file without pause until stopped; counts the reads and
// those that found neither state (empty, half written or missing).
struct status_reader {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0}, odd{0};
  void run(const std::string& path) {
    char buffer[64];
    while (!stop) {
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;  // before the first write
      }
      const ssize_t n = read(fd, buffer, sizeof(buffer));
      close(fd);
      const std::string text(buffer, n > 0 ? static_cast<size_t>(n) : 0);
      reads++;
      if (text != "connected\n" && text != "disconnected\n") odd++;
    }
  }
};

// The slow answer met after every other drop: its behaviour, and how many
// connections of the reconnect pass first (0 token service, 1 proxy API, 2 upgrade).
e2e::stall_rule slow_answer(std::mt19937& random) {
  static const e2e::stall behaviours[] = {e2e::stall::never, e2e::stall::late, e2e::stall::trickle};
  const e2e::stall b = behaviours[random() % 3];
  const auto pause = b == e2e::stall::late ? std::chrono::milliseconds(6000) : std::chrono::milliseconds(500);
  return {"", b, pause, 1, static_cast<int>(random() % 3)};
}

TEST(Soak, MixedTrafficWithPeriodicDrops) {
  const double minutes = env_number("CORLAN_SOAK_MINUTES", 10);
  const double drop_every = env_number("CORLAN_SOAK_DROP_SECONDS", 30);
  const char* csv_env = std::getenv("CORLAN_SOAK_CSV");
  const std::string csv_path = csv_env && *csv_env ? csv_env : "soak.csv";
  const double total_s = minutes * 60;
  const double warmup_s = std::min(60.0, total_s / 3);

  devcloud dc(with_device());
  ASSERT_TRUE(dc.ready());
  tcp_service echo({tcp_service::kind::echo});
  tcp_service sink({tcp_service::kind::sink, 0, 0, sink_stall});
  e2e::stall_relay relay(dc.port(), false);
  ASSERT_NE(relay.port(), 0);
  testsupport::temp_dir status_dir;
  ASSERT_TRUE(status_dir.ok());
  const std::string status_file = status_dir.file("status");
  agent_command command = with_both_classes(device_mode(dc), echo.port());
  for (size_t i = 0; i + 1 < command.args.size(); i++)
    if (command.args[i] == "--port") command.args[i + 1] = std::to_string(relay.port());
  command.args.insert(command.args.end(), {"-f", local_forward("slow", sink.port()), "--status-file", status_file});
  auto agent = launch(command);
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(*agent);
  status_reader reader;
  std::thread reader_thread([&] { reader.run(status_file); });
  std::mt19937 slow_random(7);
  double longest_back = 0, longest_back_slow = 0;
  int slow_drops = 0;
  const int start_fds = testsupport::open_fds(agent->pid());
  const long start_rss = testsupport::resident_kb(agent->pid());

  soak_state s;
  s.ports[0] = dc.public_port("rt");
  s.ports[1] = dc.public_port("bulk");
  s.ports[2] = dc.public_port("slow");
  std::vector<std::thread> workers;
  for (int i = 0; i < short_workers; i++) workers.emplace_back(short_worker, std::ref(s), i);
  for (int i = 0; i < long_workers; i++) workers.emplace_back(long_worker, std::ref(s), i);
  workers.emplace_back(send_and_close_worker, std::ref(s), std::ref(sink));

  std::vector<sample> samples;
  std::ofstream csv(csv_path);
  csv << "seconds,rss_kb,fds,live_clients,drops,bytes,connections\n";
  std::printf("%8s %10s %6s %6s %6s %12s %12s\n", "seconds", "rss_kB", "fds", "cli", "drops", "MiB_moved",
              "connections");
  const auto start = clock_type::now();
  auto elapsed = [&] { return std::chrono::duration<double>(clock_type::now() - start).count(); };
  double next_sample = 0, next_drop = drop_every;
  int drops = 0;
  bool agent_alive = true;
  while (elapsed() < total_s && agent_alive) {
    pump_until(
        dc, *agent, [] { return false; }, 100ms);
    agent_alive = agent->running();
    if (elapsed() >= next_drop) {
      s.epoch++;
      s.ports[0] = s.ports[1] = s.ports[2] = 0;
      const bool slow = drops % 2 == 1;
      if (slow) relay.add(slow_answer(slow_random));
      const auto dropped = clock_type::now();
      dc.drop_tunnel();
      drops++;
      // a slow answer costs up to the 5 s network timeout, or the 30 s deadline of a trickle
      const bool back = dc.wait_for_tunnel(quick + retry_window + (slow ? 30s : 0s), drops + 1);
      const double took = std::chrono::duration<double>(clock_type::now() - dropped).count();
      (slow ? longest_back_slow : longest_back) = std::max(slow ? longest_back_slow : longest_back, took);
      slow_drops += slow;
      if (back) {
        s.ports[0] = dc.public_port("rt");
        s.ports[1] = dc.public_port("bulk");
        s.ports[2] = dc.public_port("slow");
      } else {
        s.fault("no tunnel again after drop " + std::to_string(drops));
      }
      s.epoch++;
      next_drop += drop_every;
    }
    if (elapsed() >= next_sample) {
      sample x{elapsed(),
               testsupport::resident_kb(agent->pid()),
               testsupport::open_fds(agent->pid()),
               live_clients(agent->err()),
               drops,
               s.bytes,
               s.connections};
      samples.push_back(x);
      csv << x.t << "," << x.rss_kb << "," << x.fds << "," << x.live_clients << "," << x.drops << "," << x.bytes << ","
          << x.connections << "\n";
      csv.flush();
      std::printf("%8.0f %10ld %6d %6d %6d %12.1f %12llu\n", x.t, x.rss_kb, x.fds, x.live_clients, x.drops,
                  static_cast<double>(x.bytes) / (1 << 20), static_cast<unsigned long long>(x.connections));
      std::fflush(stdout);
      next_sample += 5;
    }
  }
  s.stop = true;
  reader.stop = true;
  reader_thread.join();
  // Workers end their connections within a minute at most; keep draining meanwhile.
  std::atomic<int> joined{0};
  std::thread joiner([&] {
    for (auto& w : workers) w.join();
    joined = 1;
  });
  pump_until(
      dc, *agent, [&] { return joined.load() == 1; }, 180s);
  joiner.join();
  ASSERT_TRUE(agent_alive && agent->running()) << "the agent died\n" << describe(*agent);

  // Quiet end: no connection left, the next PERF line counts none.
  const size_t perf_before = occurrences(agent->err(), "U: PERF ");
  ASSERT_TRUE(pump_until(
      dc, *agent, [&] { return occurrences(agent->err(), "U: PERF ") > perf_before; }, 15s));
  const int end_clients = live_clients(agent->err());
  const int end_fds = testsupport::open_fds(agent->pid());
  const long end_rss = testsupport::resident_kb(agent->pid());

  const sample* warm = &samples.front();
  for (const sample& x : samples)
    if (x.t <= warmup_s) warm = &x;
  long peak_rss = 0;
  int peak_fds = 0;
  for (const sample& x : samples)
    if (x.t > warmup_s) peak_rss = std::max(peak_rss, x.rss_kb), peak_fds = std::max(peak_fds, x.fds);

  std::printf("\nsoak: %.1f min, %d drops survived, %llu connections (%llu cut by a drop), %.1f MiB moved\n", minutes,
              drops, static_cast<unsigned long long>(s.connections.load()),
              static_cast<unsigned long long>(s.cut.load()), static_cast<double>(s.bytes.load()) / (1 << 20));
  std::printf("soak: RSS kB start %ld, after warm-up %ld, peak after warm-up %ld, end %ld\n", start_rss, warm->rss_kb,
              peak_rss, end_rss);
  std::printf("soak: fds start %d, after warm-up %d, peak after warm-up %d, end %d; live clients at the end %d\n",
              start_fds, warm->fds, peak_fds, end_fds, end_clients);
  std::printf(
      "soak: %d drops met a slow cloud (%d stalls applied); tunnel back after a drop within %.1f s, "
      "after one with a slow cloud within %.1f s\n",
      slow_drops, relay.stalled(), longest_back, longest_back_slow);
  std::printf("soak: status file read %llu times, %llu of them neither state\n",
              static_cast<unsigned long long>(reader.reads.load()), static_cast<unsigned long long>(reader.odd.load()));
  std::printf("soak: samples in %s\n", csv_path.c_str());

  for (const std::string& f : s.faults) ADD_FAILURE() << f;
  EXPECT_GE(drops, static_cast<int>(total_s / drop_every) - 1);
  EXPECT_EQ(reader.odd.load(), 0u) << "the status file read empty or half written";
  EXPECT_GT(reader.reads.load(), 0u);
  EXPECT_EQ(end_clients, 0) << "live clients return to 0";
  EXPECT_EQ(end_fds, start_fds) << "every descriptor of a connection is released";
  EXPECT_LE(peak_fds, start_fds + 2 * (short_workers + long_workers + 1) + 4) << "one local socket per live connection";
  EXPECT_EQ(occurrences(agent->err(), "proxy_client_stall_check"), 0u) << "a slow service is not closed as stuck";
  EXPECT_LE(end_rss - warm->rss_kb, rss_drift_bound_kb) << "resident memory drifts";
  EXPECT_LE(peak_rss - warm->rss_kb, rss_peak_bound_kb) << "resident memory peaks";
  interrupt_and_expect_exit_0(*agent);
}

}  // namespace

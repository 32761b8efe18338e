// The daemon as a process, against the kernel simulator program under a temporary root:
// - idle resident memory once it runs (goal: at most 20 MB), beside the kernel simulator's as baseline;
// - from the kernel's ready answer seen ("Kernel event bus ready") to running ("Started the XPC Service"),
//   goal at most 50 ms, beside the simulator's own start (spawn to its service published) as baseline;
// - SIGTERM to exit while the simulator feeds events and clients call the statistics service, and with
//   the unthrottled bridge alone (goal: every round at most 2 s, exit status 0), beside the simulator's
//   SIGTERM to exit as baseline;
// - resident memory after 20 s of bus-bridge events at 50,000 and 200,000 a second (goal: under 64 MB).
// Programs come from the build tree this benchmark belongs to.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Tests/Source/Morvekd/ChildProcess.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kBuild = QV_BINARY_DIR;
const std::string kSource = QV_SOURCE_DIR;

class Root {
 public:
  Root() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvbench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    std::filesystem::create_directories(path_ + "/Library/QV/CodeSigning");
    std::filesystem::create_directories(path_ + "/Library/Preferences/Logging/Subsystems");
    std::filesystem::copy_file(kSource + "/Tests/Fixtures/CodeSigning/anchor.pem",
                               path_ + "/Library/QV/CodeSigning/TrustAnchor.pem");
  }
  ~Root() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::vector<std::string> Environment() const {
    return {"QV_ROOT=" + path_, "MORVEKD_LOG_LEVEL=error,warn,info", "MORVEKD_LOG_TTY=1"};
  }

 private:
  std::string path_;
};

// The simulator with its service published; null (and the benchmark marked failed) otherwise.
std::unique_ptr<ChildProcess> StartKernel(benchmark::State& state, const Root& root,
                                          std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{kBuild + "/Tools/qvkernsim/qvkernsim"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto kernel = std::make_unique<ChildProcess>(argv, root.Environment());
  if (kernel->WaitForLine("qvkernsim: published MorvekAgent under " + root.path(), 30s)) return kernel;
  state.SkipWithError("qvkernsim did not start");
  return nullptr;
}

std::unique_ptr<ChildProcess> SpawnDaemon(const Root& root) {
  return std::make_unique<ChildProcess>(std::vector<std::string>{kBuild + "/Source/Morvekd/morvekd"},
                                        root.Environment());
}

// The daemon until `line`; null (and the benchmark marked failed) when it does not come.
bool WaitFor(benchmark::State& state, ChildProcess& child, const std::string& line) {
  if (child.WaitForLine(line, 60s)) return true;
  state.SkipWithError(("no line \"" + line + "\"").c_str());
  return false;
}

double ResidentMegabytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

bool StopCleanly(ChildProcess& child, double* seconds = nullptr) {
  const auto start = Clock::now();
  child.Signal(SIGTERM);
  const int status = child.WaitForExit(30s);
  if (seconds != nullptr) *seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  std::fprintf(stderr, "wait status %d; last output:\n%s\n", status, child.Output().c_str());
  return false;
}

void BM_MorvekdIdleRss(benchmark::State& state) {
  double rss = 0;
  for (auto _ : state) {
    Root root;
    auto kernel = StartKernel(state, root);
    if (!kernel) return;
    auto daemon = SpawnDaemon(root);
    if (!WaitFor(state, *daemon, "Started the XPC Service")) return;
    std::this_thread::sleep_for(1s);  // idle: the start-up's transient allocations are gone
    rss = ResidentMegabytes(daemon->pid());
    StopCleanly(*daemon);
    StopCleanly(*kernel);
  }
  state.counters["rss_MB"] = rss;
}
BENCHMARK(BM_MorvekdIdleRss)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Baseline_KernelSimulatorIdleRss(benchmark::State& state) {
  double rss = 0;
  for (auto _ : state) {
    Root root;
    auto kernel = StartKernel(state, root);
    if (!kernel) return;
    std::this_thread::sleep_for(1s);
    rss = ResidentMegabytes(kernel->pid());
    StopCleanly(*kernel);
  }
  state.counters["rss_MB"] = rss;
}
BENCHMARK(BM_Baseline_KernelSimulatorIdleRss)->Iterations(3)->Unit(benchmark::kMillisecond);

// Kernel ready (its answer seen by the daemon) to running (the statistics service started): manual
// time, from the two lines' arrival on the daemon's output.
void BM_MorvekdKernelReadyToRunning(benchmark::State& state) {
  for (auto _ : state) {
    Root root;
    auto kernel = StartKernel(state, root);
    if (!kernel) return;
    auto daemon = SpawnDaemon(root);
    if (!WaitFor(state, *daemon, "Kernel event bus ready")) return;
    const auto ready = Clock::now();
    if (!WaitFor(state, *daemon, "Started the XPC Service")) return;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - ready).count());
    StopCleanly(*daemon);
    StopCleanly(*kernel);
  }
}
BENCHMARK(BM_MorvekdKernelReadyToRunning)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_Baseline_KernelSimulatorStart(benchmark::State& state) {
  for (auto _ : state) {
    Root root;
    const auto start = Clock::now();
    auto kernel = StartKernel(state, root);
    if (!kernel) return;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    StopCleanly(*kernel);
  }
}
BENCHMARK(BM_Baseline_KernelSimulatorStart)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// SIGTERM to exit while the simulator feeds bus events as fast as the daemon takes them; with argument 0
// also a telemetry entry every millisecond and four clients calling the statistics service in a loop,
// with argument 1 the unthrottled bridge alone. The exit status must be 0. Every round's time is printed
// (goal: each within 2 s of SIGTERM), and the slowest is a counter beside the mean.
void BM_MorvekdSigtermUnderLoad(benchmark::State& state) {
  const bool bridgeAlone = state.range(0) == 1;
  int round = 0;
  double slowest = 0;
  for (auto _ : state) {
    Root root;
    // The simulator takes what the daemon writes toward the kernel (into /dev/null), as a kernel does.
    std::vector<std::string> load{"--bridge-generate", "0", "--bridge-out", "/dev/null"};
    if (!bridgeAlone) load.insert(load.end(), {"--telemetry-every-ms", "1"});
    auto kernel = StartKernel(state, root, load);
    if (!kernel) return;
    auto daemon = SpawnDaemon(root);
    if (!WaitFor(state, *daemon, "Started the XPC Service")) return;
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < (bridgeAlone ? 0 : 4); ++c) {
      clients.emplace_back([&] {
        while (!stop.load()) {
          ChildProcess stats({kBuild + "/Tools/qvstats/qvstats", "--timeout-ms", "2000"}, root.Environment());
          stats.WaitForExit(10s);
          calls.fetch_add(1);
        }
      });
    }
    std::this_thread::sleep_for(500ms);
    double seconds = 0;
    const bool clean = StopCleanly(*daemon, &seconds);
    stop.store(true);
    for (auto& client : clients) client.join();
    StopCleanly(*kernel);
    std::printf("%s round %d: SIGTERM to exit %.3f s%s\n", bridgeAlone ? "bridge alone" : "full load", ++round, seconds,
                clean ? "" : " (exit status not 0)");
    std::fflush(stdout);
    if (!clean) {
      state.SkipWithError("morvekd did not exit with status 0");
      return;
    }
    slowest = std::max(slowest, seconds);
    state.SetIterationTime(seconds);
    state.counters["stats_calls"] = calls.load();
  }
  state.counters["slowest_s"] = slowest;
}
BENCHMARK(BM_MorvekdSigtermUnderLoad)
    ->ArgName("bridge_alone")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// Resident memory of the daemon while the simulator's bus-bridge generator sends its default event (a
// file-information report, which "Zero" routes back to the bridge toward the kernel, and the simulator
// takes from there) at the argument's rate: sampled every 5 s (printed) and reported after 20 s (goal: under 64 MB at
// any rate). The simulator's own is the baseline.
void BM_MorvekdRssUnderBridgeFlood(benchmark::State& state) {
  const std::string rate = std::to_string(state.range(0));
  for (auto _ : state) {
    Root root;
    auto kernel =
        StartKernel(state, root, {"--bridge-generate", "0", "--bridge-rate", rate, "--bridge-out", "/dev/null"});
    if (!kernel) return;
    auto daemon = SpawnDaemon(root);
    if (!WaitFor(state, *daemon, "Started the XPC Service")) return;
    double rss = 0;
    for (int second = 5; second <= 20; second += 5) {
      std::this_thread::sleep_for(5s);
      rss = ResidentMegabytes(daemon->pid());
      std::printf("%s events/s, after %2d s: morvekd %.1f MB, qvkernsim %.1f MB\n", rate.c_str(), second, rss,
                  ResidentMegabytes(kernel->pid()));
      std::fflush(stdout);
    }
    state.counters["rss_MB"] = rss;
    state.counters["baseline_kernel_rss_MB"] = ResidentMegabytes(kernel->pid());
    double seconds = 0;
    const bool clean = StopCleanly(*daemon, &seconds);
    state.counters["sigterm_s"] = seconds;
    StopCleanly(*kernel);
    if (!clean) {
      state.SkipWithError("morvekd did not exit with status 0");
      return;
    }
  }
}
BENCHMARK(BM_MorvekdRssUnderBridgeFlood)
    ->ArgName("events_per_s")
    ->Arg(50'000)
    ->Arg(200'000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_Baseline_KernelSimulatorSigterm(benchmark::State& state) {
  for (auto _ : state) {
    Root root;
    auto kernel = StartKernel(state, root);
    if (!kernel) return;
    double seconds = 0;
    if (!StopCleanly(*kernel, &seconds)) {
      state.SkipWithError("qvkernsim did not exit with status 0");
      return;
    }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_Baseline_KernelSimulatorSigterm)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

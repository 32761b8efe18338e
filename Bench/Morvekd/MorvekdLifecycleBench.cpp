// The daemon as a process, against the kernel simulator program under a temporary root:
// - idle resident memory once it runs (goal: at most 20 MB), beside the kernel simulator's as baseline;
// - from the kernel's ready answer seen ("Kernel event bus ready") to running ("Started the XPC Service"),
//   goal at most 50 ms, beside the simulator's own start (spawn to its service published) as baseline;
// - SIGTERM to exit while the simulator feeds events and clients call the statistics service, and with
//   the unthrottled bridge alone (goal: every round at most 2 s, exit status 0), beside the simulator's
//   SIGTERM to exit as baseline;
// - resident memory after 20 s of bus-bridge events at 50,000 and 200,000 a second (goal: under 64 MB);
// - resident memory after 20 s of a flood of one kind of request from the kernel (remote script
//   commands, downloads, uploads, file information, telemetry with no cloud, volume mounts), and the
//   SIGTERM to exit after it (goal: under 64 MB, within 2 s).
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
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Tests/Source/Morvekd/ChildProcess.h"
#include "Tools/qvkernsim/SyntheticEvents.h"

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

// Requests from the kernel, crafted as the simulator feeds them (--bridge-in, again and again).
namespace Requests {

using SyntheticEvents::FieldValue;

constexpr std::uint32_t kRemoteCommand = 0x108003BC;
constexpr std::uint32_t kDownload = 0x108000AD;
constexpr std::uint32_t kUpload = 0x10800374;
constexpr std::uint32_t kFileInfo = 0x120000E2;
constexpr std::uint32_t kVolumeMounted = 0x108001D6;
constexpr std::uint32_t kDownloadComplete = 0x108000AE;
constexpr std::uint16_t kCloudRequestId = 600;

std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t fill) { return std::vector<std::uint8_t>(n, fill); }

std::vector<std::uint8_t> Packaged(std::uint32_t type, const std::vector<FieldValue>& fields) {
  auto packaged = SyntheticEvents::Package(type, fields);
  if (!packaged) {
    std::fprintf(stderr, "cannot package event 0x%08X\n", type);
    std::abort();
  }
  return *packaged;
}

// A script command of about `bytes` packaged bytes: a 30 s sleep padded with a comment.
std::vector<std::uint8_t> ScriptCommand(std::size_t bytes) {
  auto command = [](const std::string& script) {
    return Packaged(kRemoteCommand, {{1133, script},
                                     {1134, "runscript"},
                                     {1135, 1u},
                                     {1150, "/"},
                                     {1146, 1u},
                                     {1147, 1u},
                                     {1151, 0u},
                                     {kCloudRequestId, Bytes(16, 7)}});
  };
  std::string script = "sleep 30 #";
  const std::size_t fixed = command(script).size();
  if (bytes > fixed) script.append((bytes - fixed) / 2, 'x');
  return command(script);
}

// A download from a port where nothing listens.
std::vector<std::uint8_t> Download() {
  return Packaged(kDownload, {{57, "127.0.0.1"},
                              {58, 9u},
                              {59, "/flood/file"},
                              {15, "flood.bin"},
                              {64, std::uint64_t{kDownloadComplete}},
                              {68, Bytes(32, 1)},
                              {69, Bytes(16, 2)},
                              {70, Bytes(32, 3)},
                              {71, Bytes(32, 4)},
                              {47, 1u},
                              {kCloudRequestId, Bytes(16, 8)}});
}

// An upload of `file` (the cloud's file server is not there).
std::vector<std::uint8_t> Upload(const std::string& file) {
  return Packaged(kUpload, {{1028, 0u}, {15, file}, {1029, 1u}, {125, 1u}, {kCloudRequestId, Bytes(16, 9)}});
}

// A file-information request of 64 KiB (its file identifier fills it) naming `file`.
std::vector<std::uint8_t> FileInfo(const std::string& file) {
  const std::vector<FieldValue> head = {{15, file}, {1, 0u}, {2, 1u}, {3, 1u}};
  std::vector<FieldValue> fields = head;
  const std::size_t fixed = Packaged(kFileInfo, head).size() + 24 + 4;  // the identifier's record and length
  fields.push_back({159, Bytes(65536 - fixed, 5)});
  return Packaged(kFileInfo, fields);
}

bool WriteEntries(const std::string& path, const std::vector<std::vector<std::uint8_t>>& entries) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool written = true;
  for (const auto& entry : entries) {
    const auto size = static_cast<std::uint32_t>(entry.size());
    const std::uint8_t head[4] = {static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
                                  static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 24)};
    written = written && std::fwrite(head, 1, 4, file) == 4 && std::fwrite(entry.data(), 1, size, file) == size;
  }
  return std::fclose(file) == 0 && written;
}

}  // namespace Requests

// One flood of the issue's table: the simulator's arguments for it, given the root.
struct Flood {
  const char* name;
  std::function<std::vector<std::string>(const Root&)> arguments;
};

std::vector<std::string> FeedOf(const Root& root, const std::vector<std::vector<std::uint8_t>>& entries,
                                const char* rate) {
  const std::string path = root.path() + "/requests.entries";
  if (!Requests::WriteEntries(path, entries)) return {};
  std::vector<std::string> arguments{"--bridge-in", path, "--bridge-repeat", "0", "--bridge-out", "/dev/null"};
  if (rate != nullptr) arguments.insert(arguments.end(), {"--bridge-rate", rate});
  return arguments;
}

// A file of `bytes` under the root (sparse), named by requests.
std::string BigFile(const Root& root, std::uintmax_t bytes) {
  const std::string path = root.path() + "/big.bin";
  std::ofstream(path).close();
  std::filesystem::resize_file(path, bytes);
  return path;
}

const std::vector<Flood>& Floods() {
  static const std::vector<Flood> floods = {
      {"remote script commands of 60 KiB, 200/s",
       [](const Root& root) { return FeedOf(root, {Requests::ScriptCommand(60 * 1024)}, "200"); }},
      {"remote script commands of 758 bytes, 5000/s",
       [](const Root& root) { return FeedOf(root, {Requests::ScriptCommand(758)}, "5000"); }},
      {"download requests, unthrottled",
       [](const Root& root) { return FeedOf(root, {Requests::Download()}, nullptr); }},
      {"upload requests, unthrottled",
       [](const Root& root) { return FeedOf(root, {Requests::Upload(BigFile(root, 1 << 20))}, nullptr); }},
      {"download and upload requests, 500/s",
       [](const Root& root) {
         return FeedOf(root, {Requests::Download(), Requests::Upload(BigFile(root, 1 << 20))}, "500");
       }},
      {"file-information requests of 64 KiB naming a 450 MB file",
       [](const Root& root) { return FeedOf(root, {Requests::FileInfo(BigFile(root, 450ull << 20))}, nullptr); }},
      {"telemetry of 64 KiB every ms, no cloud",
       [](const Root&) {
         return std::vector<std::string>{"--telemetry-every-ms", "1", "--telemetry-size", "65532"};
       }},
      {"volume-mounted reports, each a new mount point",
       [](const Root&) {
         return std::vector<std::string>{"--bridge-generate",   "0",
                                         "--bridge-event-type", std::to_string(Requests::kVolumeMounted),
                                         "--bridge-out",        "/dev/null"};
       }},
  };
  return floods;
}

// The daemon at its default log levels (errors and warnings, on its output), running once its statistics
// service answers.
std::unique_ptr<ChildProcess> StartDaemonAtDefaultLevels(benchmark::State& state, const Root& root) {
  std::vector<std::string> environment{"QV_ROOT=" + root.path(), "MORVEKD_LOG_TTY=1"};
  auto daemon =
      std::make_unique<ChildProcess>(std::vector<std::string>{kBuild + "/Source/Morvekd/morvekd"}, environment);
  for (const auto deadline = Clock::now() + 60s; Clock::now() < deadline;) {
    ChildProcess stats({kBuild + "/Tools/qvstats/qvstats", "--timeout-ms", "1000"}, environment);
    const int status = stats.WaitForExit(10s);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return daemon;
    std::this_thread::sleep_for(200ms);
  }
  state.SkipWithError("morvekd's statistics service did not answer");
  return nullptr;
}

// Resident memory of the daemon under one flood of requests from the kernel: sampled every 5 s
// (printed) and reported after 20 s (goal: under 64 MB), then SIGTERM to exit (goal: within 2 s, exit
// status 0). The shell the script commands run is the system's, put under the root.
void BM_MorvekdRssUnderRequestFlood(benchmark::State& state) {
  const Flood& flood = Floods().at(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Root root;
    std::filesystem::create_directories(root.path() + "/bin");
    std::filesystem::create_symlink("/usr/bin/zsh", root.path() + "/bin/zsh");
    const std::vector<std::string> arguments = flood.arguments(root);
    if (arguments.empty()) {
      state.SkipWithError("cannot write the requests");
      return;
    }
    auto kernel = StartKernel(state, root, arguments);
    if (!kernel) return;
    auto daemon = StartDaemonAtDefaultLevels(state, root);
    if (!daemon) return;
    double rss = 0;
    for (int second = 5; second <= 20; second += 5) {
      std::this_thread::sleep_for(5s);
      rss = ResidentMegabytes(daemon->pid());
      std::printf("%s, after %2d s: morvekd %.1f MB\n", flood.name, second, rss);
      std::fflush(stdout);
    }
    double seconds = 0;
    const bool clean = StopCleanly(*daemon, &seconds);
    std::printf("%s: SIGTERM to exit %.3f s%s\n", flood.name, seconds, clean ? "" : " (exit status not 0)");
    std::fflush(stdout);
    state.counters["rss_MB"] = rss;
    state.counters["sigterm_s"] = seconds;
    StopCleanly(*kernel);
    if (!clean) {
      state.SkipWithError("morvekd did not exit with status 0");
      return;
    }
  }
}
BENCHMARK(BM_MorvekdRssUnderRequestFlood)->ArgName("flood")->DenseRange(0, 7)->Iterations(1)->Unit(benchmark::kSecond);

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

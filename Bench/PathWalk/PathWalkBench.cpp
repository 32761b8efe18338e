// The cached walk that normalizes event paths on bus threads, through root's own link (the merged-usr
// "/bin -> usr/bin" of a Debian host: the link's file system type is told by the mount's unique id, then
// remembered) against the same file reached without a link, in the same run.
//
// Then through root's link on a mount made before or after users' mounts, in a mount namespace of the
// benchmark's own: with a short mount table and with a long one (600 mounts whose sources are 4000 spaces, 9 MiB of
// table, as users' FUSE mounts can make it), the type told as this kernel tells it (statmount(2) where
// it answers) and as older kernels must (the mount table), the table unchanged between walks or changed
// (a mount made and removed, outside the timing) before each. A walking thread reads no more than the
// first 64 KiB of the table after a change: past that, the process's table reader reads it whole, at
// most once per pause, and the walk waits for that read at most a short bound, else answers EAGAIN
// (counted as "unanswered", the share of walks). "CPU" is the walking thread's own time; "Time"
// includes its wait for the reader.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "Source/Core/Files/MountType.h"
#include "Source/Core/Files/PathWalk.h"

namespace {

constexpr const char* kThroughLink = "/bin/sh";
constexpr const char* kWithoutLink = "/usr/bin/sh";

void Walk(benchmark::State& state, const char* path) {
  struct stat link {};
  if (lstat("/bin", &link) != 0 || !S_ISLNK(link.st_mode)) {
    state.SkipWithError("/bin is no link on this host");
    return;
  }
  for (auto _ : state) {
    auto entry = PathWalk::OpenEntry(path);
    if (!entry) state.SkipWithError("the walk failed");
    benchmark::DoNotOptimize(entry);
  }
}

void BM_CachedWalkWithoutLink(benchmark::State& state) { Walk(state, kWithoutLink); }
void BM_CachedWalkThroughRootsLink(benchmark::State& state) { Walk(state, kThroughLink); }

BENCHMARK(BM_CachedWalkWithoutLink);
BENCHMARK(BM_CachedWalkThroughRootsLink);

// The benchmark's own mount namespace and its folder (root's, 0700): target/sub, where root's links
// early/link and late/link lead; users/ (a tmpfs) holds the long table's mounts, stacked on users/stack;
// early/ is mounted before them and late/ after them, so its line comes last; churn/ is mounted and
// unmounted to change the table.
class Mounts {
 public:
  static Mounts& Get() {
    static Mounts mounts;
    return mounts;
  }
  Mounts(const Mounts&) = delete;
  Mounts& operator=(const Mounts&) = delete;

  bool Ready() const { return ready_; }
  std::string Path(bool late) const { return folder_ + (late ? "/late" : "/early") + "/link/sub"; }

  // Makes the table long or short, root's early mount before the users' and its late one at the end.
  bool Table(bool longTable) {
    if (longTable == long_) return true;
    for (const char* name : {"/late", "/users", "/early"}) ::umount2((folder_ + name).c_str(), MNT_DETACH);
    long_ = false;
    if (!RootsMount("/early")) return false;
    if (longTable) {
      if (::mount("tmpfs", (folder_ + "/users").c_str(), "tmpfs", 0, "mode=0755") != 0) return false;
      const std::string stack = folder_ + "/users/stack";
      const std::string source(4000, ' ');
      if (::mkdir(stack.c_str(), 0755) != 0) return false;
      for (int i = 0; i < 600; ++i) {
        if (::mount(source.c_str(), stack.c_str(), "tmpfs", 0, "size=4k") != 0) return false;
      }
    }
    if (!RootsMount("/late")) return false;
    long_ = longTable;
    return true;
  }

  void Change() {
    ::mount("tmpfs", (folder_ + "/churn").c_str(), "tmpfs", 0, "size=4k");
    ::umount2((folder_ + "/churn").c_str(), MNT_DETACH);
  }

 private:
  // A tmpfs at `name` holding root's link "link" to target/.
  bool RootsMount(const char* name) {
    const std::string mount = folder_ + name;
    return ::mount("tmpfs", mount.c_str(), "tmpfs", 0, "mode=0755") == 0 &&
           ::symlink((folder_ + "/target").c_str(), (mount + "/link").c_str()) == 0;
  }

  Mounts() {
    char folder[] = "/tmp/qvbench-XXXXXX";
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mkdtemp(folder) == nullptr) {
      return;
    }
    folder_ = folder;
    for (const char* name : {"/target", "/target/sub", "/early", "/users", "/late", "/churn"}) {
      if (::mkdir((folder_ + name).c_str(), 0755) != 0) return;
    }
    ready_ = Table(false);
  }
  ~Mounts() {
    if (folder_.empty()) return;
    for (const char* name : {"/late", "/users", "/early"}) ::umount2((folder_ + name).c_str(), MNT_DETACH);
    for (const char* name : {"/churn", "/late", "/users", "/early", "/target/sub", "/target", ""}) {
      ::rmdir((folder_ + name).c_str());
    }
  }

  std::string folder_;
  bool ready_ = false;
  bool long_ = true;  // so that the first Table(false) mounts early/ and late/
};

// Arguments: the long table (1) or the short; the mount table read (1) or the kernel's record of the
// mount; the table changed before each walk (1) or not; root's mount made after the users' (1) or before.
void BM_CachedWalkThroughRootsLinkOnALaterMount(benchmark::State& state) {
  Mounts& mounts = Mounts::Get();
  const bool readTable = state.range(1) != 0;
  const bool changed = state.range(2) != 0;
  if (!mounts.Ready() || !mounts.Table(state.range(0) != 0)) {
    state.SkipWithError("no mount namespace of the benchmark's own (run as root)");
    return;
  }
  if (!readTable && !Files::MountTypeForTests::KernelHasStatmount()) {
    state.SkipWithError("no statmount(2) on this kernel");
    return;
  }
  Files::MountTypeForTests::ReadTableOnly(readTable);
  const std::string path = mounts.Path(state.range(3) != 0);
  std::int64_t unanswered = 0;
  for (auto _ : state) {
    if (changed) {
      state.PauseTiming();
      mounts.Change();
      state.ResumeTiming();
    }
    auto entry = PathWalk::OpenEntry(path);
    if (!entry && (entry.error() != EAGAIN || !readTable)) state.SkipWithError("the walk failed");
    unanswered += entry ? 0 : 1;
    benchmark::DoNotOptimize(entry);
  }
  state.counters["unanswered"] =
      benchmark::Counter(static_cast<double>(unanswered), benchmark::Counter::kAvgIterations);
  Files::MountTypeForTests::ReadTableOnly(false);
}

BENCHMARK(BM_CachedWalkThroughRootsLinkOnALaterMount)
    ->ArgNames({"long", "table", "changed", "late"})
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}, {0, 1}});

// The mount table read, changed once before each walk after a quiet moment (200 ms, outside the timing:
// the table reader is idle, as when users do not keep changing the table). Arguments as above.
void BM_CachedWalkAfterOneChangeOfTheTable(benchmark::State& state) {
  Mounts& mounts = Mounts::Get();
  if (!mounts.Ready() || !mounts.Table(state.range(0) != 0)) {
    state.SkipWithError("no mount namespace of the benchmark's own (run as root)");
    return;
  }
  Files::MountTypeForTests::ReadTableOnly(true);
  const std::string path = mounts.Path(state.range(1) != 0);
  std::int64_t unanswered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ::usleep(200'000);
    mounts.Change();
    state.ResumeTiming();
    auto entry = PathWalk::OpenEntry(path);
    if (!entry && entry.error() != EAGAIN) state.SkipWithError("the walk failed");
    unanswered += entry ? 0 : 1;
    benchmark::DoNotOptimize(entry);
  }
  state.counters["unanswered"] =
      benchmark::Counter(static_cast<double>(unanswered), benchmark::Counter::kAvgIterations);
  Files::MountTypeForTests::ReadTableOnly(false);
}

BENCHMARK(BM_CachedWalkAfterOneChangeOfTheTable)
    ->ArgNames({"long", "late"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(20);

}  // namespace

// The cached walk that normalizes event paths on bus threads, through root's own link (the merged-usr
// "/bin -> usr/bin" of a Debian host: the link's file system type is told from the mount table, then
// remembered by the mount's unique id) against the same file reached without a link, in the same run.

#include "Source/Core/Files/PathWalk.h"

#include <benchmark/benchmark.h>
#include <sys/stat.h>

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

}  // namespace

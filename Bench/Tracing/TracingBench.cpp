// Trace calls: a call above the current level against an empty loop, and a call that is formatted
// and written to a unified-log capture against snprintf of the same line written to the same capture.

#include "Platform/UnifiedLog/UnifiedLog.h"
#include "Source/Core/Tracing/Trace.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string_view>

namespace {

constexpr int kClearEvery = 1024;

void BM_TraceDisabled(benchmark::State& state) {
  g_TraceLevel = kQvTraceLevelError;
  int value = 0;
  for (auto _ : state) {
    QvTracePrint(kQvTraceLevelDebug, 7, 0, 0, 0, "value %d of %s", value, "component");
    benchmark::DoNotOptimize(++value);
  }
}
BENCHMARK(BM_TraceDisabled);

void BM_DisabledBaselineEmptyLoop(benchmark::State& state) {
  int value = 0;
  for (auto _ : state) benchmark::DoNotOptimize(++value);
}
BENCHMARK(BM_DisabledBaselineEmptyLoop);

void BM_TraceEnabledToCapture(benchmark::State& state) {
  Platform::UnifiedLog::Capture capture;
  g_TraceLevel = kQvTraceLevelDebug;
  int value = 0;
  for (auto _ : state) {
    QvTracePrint(kQvTraceLevelError, 7, 0, 0, 0, "value %d of %s status %!STATUS!", value, "component", 0xC0000001u);
    if (++value % kClearEvery == 0) {
      state.PauseTiming();
      capture.Clear();
      state.ResumeTiming();
    }
  }
  g_TraceLevel = kQvTraceLevelError;
}
BENCHMARK(BM_TraceEnabledToCapture);

void BM_EnabledBaselineSnprintfToCapture(benchmark::State& state) {
  Platform::UnifiedLog::Capture capture;
  int value = 0;
  for (auto _ : state) {
    char line[kQvTraceLineSize];
    const int n =
        std::snprintf(line, sizeof line, "value %d of %s status STATUS=0x%08X", value, "component", 0xC0000001u);
    Platform::UnifiedLog::Write("", "", Platform::UnifiedLog::Type::Default,
                                std::string_view(line, static_cast<std::size_t>(n)));
    if (++value % kClearEvery == 0) {
      state.PauseTiming();
      capture.Clear();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_EnabledBaselineSnprintfToCapture);

}  // namespace

// Cost of a logging call to the caller. A disabled call against a bare atomic load and branch (its
// floor); an enabled call into a sink that only counts, against formatting the same text with
// snprintf (the work any enabled call must do).

#include "CoreUtils/Log.h"
#include "CoreUtils/QVMLogging.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>

namespace {

class CountingLogger : public QVMAbstractLogger {
 public:
  CountingLogger() : QVMAbstractLogger("com.quorvantine.logging.bench") {}
  void logMessage(const QVMLogMessage& message) override {
    count.fetch_add(1, std::memory_order_relaxed);
    benchmark::DoNotOptimize(message.message().size());
  }
  std::atomic<std::uint64_t> count{0};
};

std::atomic<std::uint64_t> gBaselineMask{QVMLogFlagError};

void BM_AtomicLoadBaseline(benchmark::State& state) {
  std::uint64_t passed = 0;
  for (auto _ : state) {
    if ((QVMLogFlagDebug & gBaselineMask.load(std::memory_order_relaxed)) != 0) ++passed;
    benchmark::DoNotOptimize(passed);
  }
}
BENCHMARK(BM_AtomicLoadBaseline);

void BM_DisabledFormatCall(benchmark::State& state) {
  QVMLogging::setLoggingLevel(QVMLogFlagError);
  int i = 0;
  for (auto _ : state) {
    QVM_LOG_DEBUG("value %d of %s", ++i, "bench");
    benchmark::ClobberMemory();
  }
  QVMLogging::setLoggingLevel(QVMLogLevelAll);
}
BENCHMARK(BM_DisabledFormatCall);

void BM_DisabledFrontEndCall(benchmark::State& state) {
  QVMLogging::setLoggingLevel(QVMLogFlagError);
  for (auto _ : state) {
    Log::debug("a short literal message");
    benchmark::ClobberMemory();
  }
  QVMLogging::setLoggingLevel(QVMLogLevelAll);
}
BENCHMARK(BM_DisabledFrontEndCall);

void BM_SnprintfBaseline(benchmark::State& state) {
  char buffer[128];
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::snprintf(buffer, sizeof buffer, "value %d of %s", ++i, "bench"));
  }
}
BENCHMARK(BM_SnprintfBaseline);

// Asynchronous (info): the caller's share is formatting, the record and the hand-over; the queue is
// drained every 1024 messages so it does not grow without bound, and that drain is counted too.
void BM_EnabledAsyncToCaptureSink(benchmark::State& state) {
  auto sink = std::make_shared<CountingLogger>();
  QVMLogging::addLogger(sink);
  int i = 0;
  for (auto _ : state) {
    QVM_LOG_INFO("value %d of %s", ++i, "bench");
    if ((i & 1023) == 0) QVMLogging::flush();
  }
  QVMLogging::flush();
  QVMLogging::removeLogger(sink);
  QVMLogging::flush();
  state.counters["delivered"] = static_cast<double>(sink->count.load());
}
BENCHMARK(BM_EnabledAsyncToCaptureSink);

// Synchronous (error): the full round trip through the logging queue and the sink's queue.
void BM_EnabledSyncToCaptureSink(benchmark::State& state) {
  auto sink = std::make_shared<CountingLogger>();
  QVMLogging::addLogger(sink);
  int i = 0;
  for (auto _ : state) QVM_LOG_ERROR("value %d of %s", ++i, "bench");
  QVMLogging::removeLogger(sink);
  QVMLogging::flush();
}
BENCHMARK(BM_EnabledSyncToCaptureSink);

}  // namespace

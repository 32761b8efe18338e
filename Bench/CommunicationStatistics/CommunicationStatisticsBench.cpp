// The statistics of the cloud channel on their two hot paths, each against a baseline that keeps the
// history the plain way, as a map from minute to a map from key to count:
// - rendering the full text after a day of marks (every listed event type sent and received in every
//   minute, and a lighter day of 60 types a minute), against the same text from the maps, walked
//   name by name and period by period;
// - recording one mark: the caller's side of eventActivity (one block handed to the queue) against
//   the same record made synchronously under a lock into the maps, and the mark itself on the queue
//   against a mark into the maps;
// - marking a new event type into a minute that already holds a thousand or a hundred thousand
//   distinct types (what a peer sending made-up types causes), against the same marks into the maps.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Clock/Clock.h"
#include "Source/Communications/EventList/EventList.h"
#include "Source/Communications/Statistics/ActivityLogger.h"
#include "Source/Communications/Statistics/CloudCommunicationStatistics.h"
#include "Source/Communications/Statistics/StatisticsText.h"
#include "Source/Communications/Statistics/TimePeriod.h"

namespace {

using namespace Communications;

constexpr std::uint64_t kDay = 1440;
constexpr std::uint64_t kStartMinute = 12'000'000;

// The baseline logger: minute -> key -> count, every look-up a map search.
class MapLogger {
 public:
  void mark(const ActivityKey& key, std::uint64_t increment, std::uint64_t minute) { store_[minute][key] += increment; }
  std::uint64_t count(const ActivityKey& key, std::uint32_t minutes, std::uint64_t now) const {
    std::uint64_t total = 0;
    for (std::uint64_t age = 0; age < minutes && age <= now; ++age) {
      const auto m = store_.find(now - age);
      if (m == store_.end()) continue;
      const auto k = m->second.find(key);
      if (k != m->second.end()) total += k->second;
    }
    return total;
  }
  std::uint64_t sum(std::uint32_t minutes, std::uint64_t now) const {
    std::uint64_t total = 0;
    for (std::uint64_t age = 0; age < minutes && age <= now; ++age) {
      const auto m = store_.find(now - age);
      if (m == store_.end()) continue;
      for (const auto& [key, count] : m->second) total += count;
    }
    return total;
  }

 private:
  std::map<std::uint64_t, std::map<ActivityKey, std::uint64_t>> store_;
};

// The event types marked in every minute: all listed ones, or every `stride`-th of them.
std::vector<std::uint32_t> TypesOfADay(std::size_t stride) {
  std::vector<std::uint32_t> types;
  const auto names = EventList::EventIdNames();
  for (std::size_t i = 0; i < names.size(); i += stride) types.push_back(names[i].id);
  return types;
}

// The text the baseline renders: the two sum blocks and the two per-event tables, walked the plain way.
std::string RenderFromMaps(const std::array<MapLogger, 6>& events, const std::array<MapLogger, 6>& acks,
                           std::uint64_t now) {
  const std::size_t width = EventList::NameWidth();
  std::string text;
  for (const auto* loggers : {&events, &acks}) {
    for (const MapLogger& logger : *loggers) {
      std::vector<std::string> values;
      for (TimePeriod p : kAllTimePeriods) values.push_back(std::to_string(logger.sum(Minutes(p), now)));
      std::string line = StatisticsText::Pad("Label", width + 7);
      StatisticsText::AppendColumns(line, width + 7, values, 9);
      text += line + "\n";
    }
  }
  const auto names = EventList::EventIdNames();
  for (const MapLogger* logger : {&events[0], &events[1]}) {
    for (std::uint16_t position : EventList::NameOrder()) {
      std::vector<std::string> values;
      bool any = false;
      for (TimePeriod p : kAllTimePeriods) {
        const std::uint64_t count = logger->count(ActivityKey(names[position].id), Minutes(p), now);
        any = any || count != 0;
        values.push_back(std::to_string(count));
      }
      if (!any) continue;
      std::string line = "    " + StatisticsText::Pad(names[position].name, width) + "   ";
      StatisticsText::AppendColumns(line, width + 7, values, 5);
      text += line + "\n";
    }
  }
  return text;
}

void BM_RenderAfterADay(benchmark::State& state) {
  const auto types = TypesOfADay(static_cast<std::size_t>(state.range(0)));
  Platform::ManualClock clock(Platform::TicksFromSeconds(1000), timespec{1'700'000'000, 0});
  Platform::ScopedCurrentClock scoped(clock);
  auto statistics = CloudCommunicationStatistics::init();
  for (std::uint64_t minute = 0; minute < kDay; ++minute) {
    for (std::uint32_t type : types) {
      statistics->eventActivity(EventAction::sent(type), 1);
      statistics->eventActivity(EventAction::received(type), 2);
    }
    statistics->acknowledgementActivity(AcknowledgementAction::sent, types.size());
    statistics->queue()->Sync([] {});  // the minute's marks are applied before the clock moves on
    clock.Advance(Platform::TicksFromSeconds(60));
  }
  std::size_t length = statistics->displayString().size();  // also waits for every mark to be applied
  for (auto _ : state) {
    std::string text = statistics->displayString();
    length = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["text_bytes"] = static_cast<double>(length);
  statistics.reset();
}
BENCHMARK(BM_RenderAfterADay)->Arg(1)->Arg(13)->ArgName("type_stride")->Unit(benchmark::kMillisecond);

void BM_RenderAfterADay_MapBaseline(benchmark::State& state) {
  const auto types = TypesOfADay(static_cast<std::size_t>(state.range(0)));
  std::array<MapLogger, 6> events, acks;
  for (std::uint64_t minute = kStartMinute; minute < kStartMinute + kDay; ++minute) {
    for (std::uint32_t type : types) {
      events[0].mark(ActivityKey(type), 1, minute);
      events[1].mark(ActivityKey(type), 2, minute);
    }
    acks[0].mark(ActivityKey(ActivityLabel::sent), types.size(), minute);
  }
  std::size_t length = 0;
  for (auto _ : state) {
    std::string text = RenderFromMaps(events, acks, kStartMinute + kDay - 1);
    length = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["text_bytes"] = static_cast<double>(length);
}
BENCHMARK(BM_RenderAfterADay_MapBaseline)->Arg(1)->Arg(13)->ArgName("type_stride")->Unit(benchmark::kMillisecond);

// The caller's side of one record: the block handed to the statistics queue.
void BM_EventActivityCall(benchmark::State& state) {
  auto statistics = CloudCommunicationStatistics::init();
  const auto types = TypesOfADay(1);
  std::size_t i = 0;
  for (auto _ : state) {
    statistics->eventActivity(EventAction::sent(types[i]), 1);
    i = (i + 1) % types.size();
  }
  benchmark::DoNotOptimize(statistics->displayString());  // drain before the object goes
}
BENCHMARK(BM_EventActivityCall);

// Baseline of the call: the same record made synchronously under a lock, into the maps.
void BM_EventActivityCall_MutexMapBaseline(benchmark::State& state) {
  std::mutex lock;
  MapLogger logger;
  const auto types = TypesOfADay(1);
  std::size_t i = 0;
  for (auto _ : state) {
    std::lock_guard guard(lock);
    logger.mark(ActivityKey(types[i]), 1, kStartMinute);
    i = (i + 1) % types.size();
  }
  benchmark::DoNotOptimize(logger.sum(1, kStartMinute));
}
BENCHMARK(BM_EventActivityCall_MutexMapBaseline);

// The mark on the queue: 60 types cycling within one minute.
void BM_LoggerMark(benchmark::State& state) {
  ActivityLogger logger(kStartMinute);
  const auto types = TypesOfADay(13);
  std::size_t i = 0;
  for (auto _ : state) {
    logger.mark(ActivityKey(types[i]), 1, kStartMinute);
    i = (i + 1) % types.size();
  }
  benchmark::DoNotOptimize(logger.sum(kStartMinute));
}
BENCHMARK(BM_LoggerMark);

void BM_LoggerMark_MapBaseline(benchmark::State& state) {
  MapLogger logger;
  const auto types = TypesOfADay(13);
  std::size_t i = 0;
  for (auto _ : state) {
    logger.mark(ActivityKey(types[i]), 1, kStartMinute);
    i = (i + 1) % types.size();
  }
  benchmark::DoNotOptimize(logger.sum(1, kStartMinute));
}
BENCHMARK(BM_LoggerMark_MapBaseline);

// A new event type marked into a minute that already holds `range(0)` distinct ones, each mark a type
// not seen before, falling between those already marked.
constexpr std::uint32_t kFloodBase = 0x40000000;
constexpr std::int64_t kNewTypes = 1000;

std::uint32_t NewFloodType(std::int64_t i, std::int64_t held) {
  return kFloodBase + 2 * static_cast<std::uint32_t>((i * 7919) % held) + 1;
}

template <class Logger>
void MarkNewTypes(benchmark::State& state, Logger& logger) {
  const std::int64_t held = state.range(0);
  for (std::int64_t i = 0; i < held; ++i)
    logger.mark(ActivityKey(kFloodBase + 2 * static_cast<std::uint32_t>(i)), 1, kStartMinute);
  std::int64_t i = 0;
  for (auto _ : state) logger.mark(ActivityKey(NewFloodType(i++, held)), 1, kStartMinute);
}

void BM_LoggerMarkNewType(benchmark::State& state) {
  ActivityLogger logger(kStartMinute);
  MarkNewTypes(state, logger);
  benchmark::DoNotOptimize(logger.sum(kStartMinute));
}
BENCHMARK(BM_LoggerMarkNewType)->Arg(1000)->Arg(100000)->ArgName("types_held")->Iterations(kNewTypes);

void BM_LoggerMarkNewType_MapBaseline(benchmark::State& state) {
  MapLogger logger;
  MarkNewTypes(state, logger);
  benchmark::DoNotOptimize(logger.sum(1, kStartMinute));
}
BENCHMARK(BM_LoggerMarkNewType_MapBaseline)->Arg(1000)->Arg(100000)->ArgName("types_held")->Iterations(kNewTypes);

}  // namespace

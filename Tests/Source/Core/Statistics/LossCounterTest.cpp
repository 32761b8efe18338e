#include "Source/Core/Statistics/LossCounter.h"

#include <gtest/gtest.h>

#include "CoreUtils/QVMLogging.h"
#include "Tests/CoreUtils/LoggingTestSupport.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace {

Statistics::LossCounter zuluRow{"Zulu Test Losses"};
Statistics::LossCounter alphaRow{"Alpha Test Losses"};

std::uint64_t CountOf(const std::string& row) {
  for (const Statistics::LossRow& r : Statistics::LossRows())
    if (r.row == row) return r.count;
  ADD_FAILURE() << "no row " << row;
  return 0;
}

TEST(LossCounterConcurrency, EveryAddFromManyThreadsIsCountedInItsRow) {
  const std::uint64_t before = CountOf("Zulu Test Losses");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 10000; ++i) zuluRow.Add();
      zuluRow.Add(5);
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(CountOf("Zulu Test Losses") - before, 4u * 10005u);
}

TEST(LossCounterTest, RowsComeInLabelOrderWhateverTheOrderOfConstruction) {
  const std::vector<Statistics::LossRow> rows = Statistics::LossRows();
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.row < b.row; }));
  const auto alpha = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.row == "Alpha Test Losses"; });
  const auto zulu = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.row == "Zulu Test Losses"; });
  ASSERT_NE(alpha, rows.end());
  ASSERT_NE(zulu, rows.end());
  EXPECT_LT(alpha, zulu);
  alphaRow.Add(3);
  EXPECT_EQ(CountOf("Alpha Test Losses"), 3u);
}

// The logging library, below this layer, counts the messages its full queue dropped; they are a row
// of their own among the counters.
class LossRowsOfTheLog : public SharedLoggingFixture {};

TEST_F(LossRowsOfTheLog, MessagesTheLogDroppedAreARow) {
  auto sink = std::make_shared<RecordingLogger>();
  QVMLogging::addLogger(sink);
  sink->Hold();
  const std::uint64_t before = CountOf("Log Lines Dropped");
  for (std::uint64_t i = 0; i < QVMLogging::kMaxQueuedMessages + 5; ++i) QVM_LOG_WARN("line %llu", i);
  EXPECT_GE(CountOf("Log Lines Dropped") - before, 5u);
  sink->Release();
  QVMLogging::flush();
}

}  // namespace

// The statistics object: counters and connect times, per-minute activity over the periods, the
// per-event tables and the exact text, on a manual clock in a fixed time zone.

#include "Source/Communications/Statistics/CloudCommunicationStatistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Clock/Clock.h"
#include "Source/Communications/CloudContext/CloudContext.h"
#include "Tests/Source/Communications/Statistics/ScopedTimeZone.h"

namespace {

using Communications::AcknowledgementAction;
using Communications::CloudAction;
using Communications::CloudCommunicationStatistics;
using Communications::EventAction;

constexpr std::uint32_t kCreateProcess = 0x10000001;     // "CreateProcessMac"
constexpr std::uint32_t kTerminateProcess = 0x10000002;  // "TerminateProcessMac"
constexpr std::uint32_t kAgentOnline = 0x100000AC;       // "AgentOnlineMac"
constexpr std::uint32_t kUnlisted = 0x10000003;
using Counts = std::vector<std::uint64_t>;

// The layout written out independently of the code: names and labels in a 50-character column,
// numbers in 9-character columns from character 57.
std::string Cells(const Counts& counts, std::size_t width, std::size_t last) {
  std::string out;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    std::string cell = std::to_string(counts[i]);
    cell.resize(i + 1 == counts.size() ? last : width, ' ');
    out += cell;
  }
  return out;
}
std::string SumRow(const std::string& label, const Counts& counts) {
  std::string name = label;
  name.resize(46, ' ');
  return "    " + name + "       " + Cells(counts, 9, 9) + "\n";
}
std::string EventRow(const std::string& eventName, const Counts& counts) {
  std::string name = eventName;
  name.resize(50, ' ');
  return "    " + name + "   " + Cells(counts, 9, 5) + "\n";
}

// The rows of the per-event table under `header`, up to its blank line.
std::vector<std::string> TableRows(const std::string& text, const std::string& header) {
  std::vector<std::string> rows;
  std::istringstream in(text.substr(text.find("\n" + header) + 1));
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line) && !line.empty()) rows.push_back(line + "\n");
  return rows;
}

class StatisticsTest : public ::testing::Test {
 protected:
  // A purge pass that a clock advance made due may still run on the object's queue, holding the object,
  // after the test's last rendering: the queue is drained and its thread ended here, while the clock
  // that the pass reads and schedules on is still alive.
  void TearDown() override {
    if (statistics_ == nullptr) return;
    const std::shared_ptr<Platform::Dispatch::Queue> queue = statistics_->queue();
    statistics_.reset();
    queue->Sync([] {});
  }
  std::string Text() { return statistics_->displayString(); }
  void AdvanceMinutes(std::uint64_t minutes) { clock_.Advance(Platform::TicksFromSeconds(60 * minutes)); }

  Platform::ManualClock clock_{Platform::TicksFromSeconds(1000), timespec{1'700'000'000, 0}};
  Platform::ScopedCurrentClock scoped_{clock_};
  StatisticsTesting::ScopedTimeZone zone_{"UTC0"};
  std::shared_ptr<CloudCommunicationStatistics> statistics_ = CloudCommunicationStatistics::init();
};

TEST_F(StatisticsTest, AFreshObjectRendersTheGoldenText) {
  std::ifstream golden(QV_SOURCE_DIR "/Tests/Source/Communications/Statistics/Golden/FreshStatistics.txt");
  ASSERT_TRUE(golden.good());
  std::stringstream expected;
  expected << golden.rdbuf();
  EXPECT_EQ(Text(), expected.str());
}

TEST_F(StatisticsTest, AMarkThreeMinutesAgoLandsInFiveMinutesAndWider) {
  statistics_->eventActivity(EventAction::sent(kCreateProcess), 1);
  const std::string now = Text();
  EXPECT_NE(now.find(SumRow("Sent", {1, 1, 1, 1, 1, 1, 1})), std::string::npos) << now;
  AdvanceMinutes(3);
  const std::string later = Text();
  EXPECT_NE(later.find(SumRow("Sent", {0, 1, 1, 1, 1, 1, 1})), std::string::npos) << later;
  EXPECT_EQ(TableRows(later, "Events Sent"),
            std::vector<std::string>{EventRow("CreateProcessMac", {0, 1, 1, 1, 1, 1, 1})});
  EXPECT_TRUE(TableRows(later, "Events Received").empty());
}

TEST_F(StatisticsTest, ConnectedFailureConnectedCountsTwoAndOneWithBothDates) {
  statistics_->cloudActivity(CloudAction::connecting);
  statistics_->cloudActivity(CloudAction::connected);
  statistics_->cloudActivity(CloudAction::connectFailure);
  clock_.Advance(Platform::TicksFromSeconds(90));
  statistics_->cloudActivity(CloudAction::connecting);
  statistics_->cloudActivity(CloudAction::connected);
  const std::string text = Text();
  EXPECT_EQ(text.substr(0, text.find("\n\n") + 2),
            "Cloud Activity\n    Attempts: 2\n    Connects: 2\n    Failures: 1\n    Timeouts: 0\n"
            "    Malformed Messages: 0\n    Errors: 0\n"
            "    Established At: Nov 14, 2023 at 10:14:50 PM\n"
            "    Last Established At: Nov 14, 2023 at 10:13:20 PM\n\n");
  EXPECT_EQ(statistics_->cloudConnectFailures(), 1u);
  const auto seconds = [](std::optional<CloudCommunicationStatistics::Date> date) {
    return date ? std::chrono::duration_cast<std::chrono::seconds>(date->time_since_epoch()).count() : -1;
  };
  EXPECT_EQ(seconds(statistics_->connectTime()), 1'700'000'090);
  EXPECT_EQ(seconds(statistics_->previousConnectTime()), 1'700'000'000);
}

TEST_F(StatisticsTest, AFailureWithoutAConnectionKeepsThePreviousConnectTime) {
  statistics_->cloudActivity(CloudAction::connectFailure);
  EXPECT_EQ(statistics_->previousConnectTime(), std::nullopt);
  statistics_->cloudActivity(CloudAction::connected);
  statistics_->cloudActivity(CloudAction::connectFailure);
  clock_.Advance(Platform::TicksFromSeconds(30));
  statistics_->cloudActivity(CloudAction::connectFailure);
  EXPECT_EQ(statistics_->connectTime(), std::nullopt);
  ASSERT_TRUE(statistics_->previousConnectTime().has_value());
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*statistics_->previousConnectTime()), 1'700'000'000);
  EXPECT_EQ(statistics_->cloudConnectFailures(), 3u);
  const std::string text = Text();
  EXPECT_NE(text.find("    Established At:\n    Last Established At: Nov 14, 2023 at 10:13:20 PM\n"),
            std::string::npos);
}

TEST_F(StatisticsTest, EveryActionLandsInItsCounterOrRow) {
  statistics_->eventActivity(EventAction::sent(kCreateProcess), 1);
  statistics_->eventActivity(EventAction::received(kCreateProcess), 2);
  statistics_->eventActivity(EventAction::ignored(), 3);
  statistics_->eventActivity(EventAction::resent(), 4);
  statistics_->eventActivity(EventAction::droppedResendLimit(), 5);
  statistics_->eventActivity(EventAction::droppedFullMessageStore(), 6);
  const AcknowledgementAction acks[] = {AcknowledgementAction::sent,
                                        AcknowledgementAction::received,
                                        AcknowledgementAction::ignored,
                                        AcknowledgementAction::resent,
                                        AcknowledgementAction::droppedResendLimit,
                                        AcknowledgementAction::droppedFullMessageStore};
  for (std::size_t i = 0; i < std::size(acks); ++i) statistics_->acknowledgementActivity(acks[i], 10 * (i + 1));
  const CloudAction cloud[] = {CloudAction::connecting, CloudAction::timeout, CloudAction::malformedMessage,
                               CloudAction::error};
  for (std::size_t i = 0; i < std::size(cloud); ++i) {
    for (std::size_t n = 0; n <= i; ++n) statistics_->cloudActivity(cloud[i]);
  }
  const std::string text = Text();
  for (const char* line : {"    Attempts: 1\n", "    Timeouts: 2\n", "    Malformed Messages: 3\n", "    Errors: 4\n",
                           "    Connects: 0\n", "    Failures: 0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  const char* labels[] = {"Sent", "Received", "Ignored", "Resent", "Resend Limit", "Overflow"};
  std::string eventSums, ackSums;
  for (std::size_t i = 0; i < 6; ++i) {
    eventSums += SumRow(labels[i], Counts(7, i + 1));
    ackSums += SumRow(labels[i], Counts(7, 10 * (i + 1)));
  }
  EXPECT_NE(text.find("1d       \n" + eventSums + "\nAcknowledgement Sums"), std::string::npos) << text;
  EXPECT_NE(text.find("1d       \n" + ackSums + "\nEvents Sent"), std::string::npos) << text;
  EXPECT_EQ(TableRows(text, "Events Sent"), std::vector<std::string>{EventRow("CreateProcessMac", Counts(7, 1))});
  EXPECT_EQ(TableRows(text, "Events Received"), std::vector<std::string>{EventRow("CreateProcessMac", Counts(7, 2))});
}

TEST_F(StatisticsTest, AnUnlistedTypeCountsInTheSumsButHasNoRow) {
  statistics_->eventActivity(EventAction::sent(kUnlisted), 1);
  statistics_->eventActivity(EventAction::received(kUnlisted), 1);
  const std::string text = Text();
  EXPECT_NE(text.find(SumRow("Sent", Counts(7, 1))), std::string::npos);
  EXPECT_NE(text.find(SumRow("Received", Counts(7, 1))), std::string::npos);
  EXPECT_TRUE(TableRows(text, "Events Sent").empty());
  EXPECT_TRUE(TableRows(text, "Events Received").empty());
}

TEST_F(StatisticsTest, RowsComeInNameOrderForTypesCountedWithinTheLastDay) {
  statistics_->eventActivity(EventAction::sent(kTerminateProcess), 1);
  statistics_->eventActivity(EventAction::sent(kCreateProcess), 2);
  AdvanceMinutes(100);
  statistics_->eventActivity(EventAction::sent(kAgentOnline), 3);
  EXPECT_EQ(TableRows(Text(), "Events Sent"), (std::vector<std::string>{
                                                  EventRow("AgentOnlineMac", {3, 3, 3, 3, 3, 3, 3}),
                                                  EventRow("CreateProcessMac", {0, 0, 0, 2, 2, 2, 2}),
                                                  EventRow("TerminateProcessMac", {0, 0, 0, 1, 1, 1, 1}),
                                              }));
  AdvanceMinutes(1339);  // the first two are 1439 minutes old: still within the day
  EXPECT_EQ(TableRows(Text(), "Events Sent").size(), 3u);
  AdvanceMinutes(1);
  EXPECT_EQ(TableRows(Text(), "Events Sent"),
            (std::vector<std::string>{EventRow("AgentOnlineMac", {0, 0, 0, 0, 0, 0, 3})}));
}

TEST_F(StatisticsTest, ANumberWiderThanItsColumnIsShownWhole) {
  statistics_->eventActivity(EventAction::ignored(), 1'234'567'890);
  statistics_->eventActivity(EventAction::sent(kCreateProcess), 123'456);
  const std::string text = Text();
  std::string ignored = "    Ignored";
  ignored.resize(57, ' ');
  for (int i = 0; i < 6; ++i) ignored += "1234567890 ";
  ignored += "1234567890\n";
  EXPECT_NE(text.find(ignored), std::string::npos) << text;
  // Six digits overflow the 5-character count but not its 9-character column: nothing moves.
  std::string row = "    CreateProcessMac";
  row.resize(57, ' ');
  for (int i = 0; i < 6; ++i) row += "123456   ";
  row += "123456\n";
  EXPECT_EQ(TableRows(text, "Events Sent"), std::vector<std::string>{row});
}

TEST_F(StatisticsTest, EachPurgePassSchedulesTheNextAndNoneKeepsTheObjectAlive) {
  statistics_->eventActivity(EventAction::ignored(), 1);
  for (int pass = 0; pass < 3; ++pass) {
    // The queue's thread waits for the next pass's deadline; without one it would not count here.
    ASSERT_TRUE(clock_.WaitForWaitersFor(1, 10'000)) << "no purge pass is pending after pass " << pass;
    AdvanceMinutes(1);
  }
  ASSERT_TRUE(clock_.WaitForWaitersFor(1, 10'000));
  EXPECT_NE(Text().find(SumRow("Ignored", {0, 1, 1, 1, 1, 1, 1})), std::string::npos);
  std::weak_ptr<CloudCommunicationStatistics> weak = statistics_;
  statistics_.reset();
  EXPECT_TRUE(weak.expired()) << "a pending pass holds the object only weakly";
  EXPECT_EQ(clock_.ParkedWaiters(), 0u) << "its queue is gone with it";
}

TEST_F(StatisticsTest, TheCloudContextHoldsTheStatisticsItsOwnerMade) {
  Communications::CloudContext context(statistics_);
  ASSERT_EQ(context.statistics(), statistics_);
  context.statistics()->cloudActivity(CloudAction::connectFailure);
  EXPECT_EQ(statistics_->cloudConnectFailures(), 1u);
}

class StatisticsConcurrency : public StatisticsTest {};

TEST_F(StatisticsConcurrency, RecordsFromManyThreadsAreAllApplied) {
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < kEach; ++i) {
        statistics_->eventActivity(EventAction::sent(kCreateProcess), 1);
        statistics_->acknowledgementActivity(AcknowledgementAction::received, 1);
        statistics_->cloudActivity(CloudAction::timeout);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string text = Text();
  const std::uint64_t total = kThreads * kEach;
  EXPECT_NE(text.find(SumRow("Sent", Counts(7, total))), std::string::npos);
  EXPECT_NE(text.find("    Timeouts: " + std::to_string(total) + "\n"), std::string::npos);
  EXPECT_EQ(TableRows(text, "Events Sent"), std::vector<std::string>{EventRow("CreateProcessMac", Counts(7, total))});
}

TEST_F(StatisticsConcurrency, RenderingGivesUpAfterTenSecondsOfABusyQueue) {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  statistics_->queue()->Async([&started, released] {
    started.set_value();
    released.wait();
  });
  started.get_future().wait();
  statistics_->eventActivity(EventAction::ignored(), 1);  // queued behind the busy block

  auto rendering = std::async(std::launch::async, [this] { return Text(); });
  clock_.WaitForWaiters(1);
  clock_.Advance(Platform::TicksFromSeconds(10) - 1);
  clock_.WaitForWaiters(1);  // one tick short: still waiting
  EXPECT_EQ(rendering.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock_.Advance(1);
  EXPECT_EQ(rendering.get(), CloudCommunicationStatistics::kTimedOutText);

  release.set_value();
  // The queue goes on: the record behind the busy block is applied, the cancelled builder skipped.
  EXPECT_NE(Text().find(SumRow("Ignored", Counts(7, 1))), std::string::npos);
}

// The numbers of the first row that starts with `label` (the event sums come before the
// acknowledgement sums), or none.
Counts RowNumbers(const std::string& text, const std::string& label) {
  const std::size_t at = text.find("\n    " + label + " ");
  if (at == std::string::npos) return {};
  std::istringstream row(text.substr(at + 5 + label.size(), text.find('\n', at + 1) - at - 5 - label.size()));
  Counts numbers;
  for (std::uint64_t n = 0; row >> n;) numbers.push_back(n);
  return numbers;
}

// Marks from several threads while the clock crosses minute boundaries and the ring's wrap (the
// start is the last minute of a ring day), purge passes run and the text is rendered over and over:
// every rendering has periods that only widen, a day total that never shrinks while nothing is a day
// old, and in the end every mark in the day; a day later, none.
TEST_F(StatisticsConcurrency, MarksAcrossMinuteAndDayBoundariesWhileRenderingAndPurging) {
  constexpr std::int64_t kReference = 978307200;
  clock_.SetWallTime(timespec{kReference + 60 * (1440 * 9000 + 1439) + 50, 0});
  constexpr int kThreads = 3, kEach = 400;
  std::atomic<int> marking{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, &marking] {
      for (int i = 0; i < kEach; ++i) {
        statistics_->eventActivity(EventAction::sent(kCreateProcess), 1);
        statistics_->acknowledgementActivity(AcknowledgementAction::sent, 1);
      }
      marking.fetch_sub(1);
    });
  }
  std::thread mover([this, &marking] {
    // Five seconds at a time, which fires the purge passes as they come due; at most 30 minutes.
    for (int step = 0; step < 360 && marking.load() > 0; ++step) clock_.Advance(Platform::TicksFromSeconds(5));
  });
  // The clock runs fast here: a rendering queued behind many marks may pass its ten-second wait, and
  // is skipped. Each one that comes back is checked; the threads are joined before any verdict.
  std::uint64_t lastDay = 0;
  bool consistent = true;
  do {
    const std::string text = Text();
    if (text == CloudCommunicationStatistics::kTimedOutText) continue;
    const Counts sums = RowNumbers(text, "Sent");
    consistent = sums.size() == 7 && std::is_sorted(sums.begin(), sums.end()) && sums.back() >= lastDay;
    EXPECT_TRUE(consistent) << text;
    if (!sums.empty()) lastDay = sums.back();
  } while (consistent && marking.load() > 0);
  for (auto& thread : threads) thread.join();
  mover.join();

  const std::string text = Text();
  const std::uint64_t total = kThreads * kEach;
  for (const Counts& row : {RowNumbers(text, "Sent"), RowNumbers(text, "CreateProcessMac"),
                            RowNumbers(text.substr(text.find("Acknowledgement Sums")), "Sent")}) {
    ASSERT_EQ(row.size(), 7u) << text;
    EXPECT_EQ(row.back(), total);
  }

  // A day and an hour later every mark is more than a day old, whatever the purge passes did.
  AdvanceMinutes(1440 + 60);
  const std::string later = Text();
  EXPECT_EQ(RowNumbers(later, "Sent"), Counts(7, 0));
  EXPECT_TRUE(TableRows(later, "Events Sent").empty());
}

}  // namespace

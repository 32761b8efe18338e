// The template DFA matcher actor: configuration, multimatch tables from its channel, one outbound event
// per match result and the closing summary.

#include "Source/Engine/Actors/TemplateDfaMatcher/TemplateDfaMatcherActor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "Tests/Source/Core/Events/EveryValueType.h"
#include "Tests/Source/Engine/Enhancers/EnhancerFixture.h"
#include "Tests/Support/Dfa/DfaAssembler.h"

namespace {

using namespace EnhancerTest;
using DfaTest::Bytes;

constexpr std::uint32_t kChannel = 91;
constexpr _QV_EVENT_TYPE kOutbound = 0x1FFE0011;
constexpr std::uint16_t kTarget = 3720;  // an outbound field that tests give a type of their own

struct Thrown {
  std::u16string text;
  std::uint32_t first;
  std::uint16_t second;
  std::uint32_t third;
  std::uint16_t fourth;
  std::uint64_t count;
};

class Matcher : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    bus_.AddEventType(kOutbound, {{kText, 1, kEventFieldOptional},
                                  {kOutA, 2, kEventFieldOptional},
                                  {kOutB, 3, kEventFieldOptional},
                                  {kOutC, 4, kEventFieldOptional},
                                  {kU16, 5, kEventFieldOptional},
                                  {kU64, 6, kEventFieldOptional},
                                  {kTarget, 7, kEventFieldOptional}});
    bus_.AddField(kTarget, 4);
    bus_.onThrow = [this](IEvent* event) {
      std::lock_guard guard(thrownLock_);
      thrown_.push_back(Thrown{TextOf(event, kText), ValueOf<std::uint32_t>(event, kOutA),
                               ValueOf<std::uint16_t>(event, kOutB), ValueOf<std::uint32_t>(event, kOutC),
                               ValueOf<std::uint16_t>(event, kU16), ValueOf<std::uint64_t>(event, kU64)});
      event->Release();
    };
    IComponent* component = nullptr;
    ASSERT_EQ(Actors::TemplateDfaMatcherActor::CreateInstance(context_, &component), STATUS_SUCCESS);
    actor_ = static_cast<Actors::TemplateDfaMatcherActor*>(static_cast<IEventReceiver*>(component));
  }
  void TearDown() override {
    if (actor_ != nullptr) actor_->Release();
    Fixture::TearDown();
  }

  std::vector<std::uint8_t> Config(std::vector<std::uint16_t> inputs, std::uint32_t version = 1) {
    inputs_ = std::move(inputs);
    Blob b;
    b.Put<std::uint32_t>(version).Put<std::uint32_t>(kOutbound).Put<std::uint32_t>(0);
    b.Put<std::uint16_t>(static_cast<std::uint16_t>(inputs_.size())).Pointer(inputs_.data());
    b.Put<std::uint16_t>(kOutA).Put<std::uint16_t>(kOutB).Put<std::uint16_t>(kOutC).Put<std::uint16_t>(kU16);
    b.Put<std::uint16_t>(kU64).Put<std::uint32_t>(kChannel);
    return b.bytes;
  }
  NTSTATUS Prepare(const std::vector<std::uint8_t>& blob, std::uint64_t size = 0) {
    return actor_->PrepareSetConfiguration(blob.data(), size != 0 ? size : blob.size(), context_, &bus_);
  }
  NTSTATUS Channel(Bytes file) {
    return actor_->ProcessingChannelFile(&bus_, kChannel, reinterpret_cast<_CHANNEL_DATA_FILE_HEADER*>(file.data()),
                                         file.size());
  }
  std::vector<Thrown> Match(const std::u16string& text) {
    Utf16 value(text);
    IEvent* event = NewEvent({{kText, &value.string}});
    {
      std::lock_guard guard(thrownLock_);
      thrown_.clear();
    }
    Deliver(actor_, event);
    event->Release();
    std::lock_guard guard(thrownLock_);
    return thrown_;
  }
  static Bytes Literal(std::u32string literal, std::uint16_t mask) {
    DfaTest::SearchOptions options;
    options.results = {mask};
    return DfaTest::SearchDfa({DfaTest::Literal(literal)}, options);
  }
  static std::vector<DfaTest::MatchResult> Results(std::uint32_t count) {
    std::vector<DfaTest::MatchResult> out;
    for (std::uint32_t i = 0; i < count; ++i) {
      out.push_back({1000 + i, static_cast<std::uint16_t>(i), 2000 + i, static_cast<std::uint16_t>(3000 + i)});
    }
    return out;
  }

  Actors::TemplateDfaMatcherActor* actor_ = nullptr;
  std::vector<std::uint16_t> inputs_;
  std::mutex thrownLock_;
  std::vector<Thrown> thrown_;
};

TEST_F(Matcher, ConfigurationLimits) {
  EXPECT_EQ(Prepare(Config({kText}), 35), QvStatus(0xE0000002));
  EXPECT_EQ(Prepare(Config(std::vector<std::uint16_t>(13, kText))), QvStatus(0xE0000002));
  EXPECT_EQ(Prepare(Config({})), QvStatus(0xE0000002));
  EXPECT_EQ(Prepare(Config({kText}, 2)), QvStatus(0xE0000002));
  EXPECT_EQ(Prepare(Config({kText, 0})), QvStatus(0xE0000010));
  EXPECT_EQ(Prepare(Config(std::vector<std::uint16_t>(12, kText))), STATUS_SUCCESS);
}

// The result values and the count are written as numbers: a configuration naming a field of any other
// type for one of them is refused, so no outbound event ever takes a value for a string or a reference.
TEST_F(Matcher, ResultFieldsMustHoldNumbers) {
  ASSERT_EQ(Prepare(Config({kText})), STATUS_SUCCESS);
  ASSERT_EQ(Channel(DfaTest::MultimatchTable({{Results(1), Literal(U"evil", 1)}})), STATUS_SUCCESS);
  for (const EventsTest::ValueTypeCase& value : EventsTest::kEveryValueType) {
    bus_.AddField(kTarget, value.Type);
    for (std::size_t slot = 0; slot < 5; ++slot) {
      std::vector<std::uint8_t> blob = Config({kText});
      std::memcpy(blob.data() + 22 + 2 * slot, &kTarget, 2);
      const bool number = EventsTest::IsNumber(value.Type);
      EXPECT_EQ(Prepare(blob), number ? STATUS_SUCCESS : QvStatus(0xE0000002)) << value.Name << ", slot " << slot;
      if (!number) {
        EXPECT_TRUE(Match(u"evil").empty()) << value.Name;  // refused: the actor is unconfigured
        continue;
      }
      ASSERT_EQ(Channel(DfaTest::MultimatchTable({{Results(1), Literal(U"evil", 1)}})), STATUS_SUCCESS);
      EXPECT_EQ(Match(u"evil").size(), 2u) << value.Name << ", slot " << slot;
    }
  }
}

// Entries naming one DFA share its step table: a table of five such entries holds one, and each entry
// still reports its own results.
TEST_F(Matcher, EntriesNamingOneDfaShareItsStepTable) {
  ASSERT_EQ(Prepare(Config({kText})), STATUS_SUCCESS);
  std::vector<DfaTest::MultimatchEntry> entries{{Results(1), Literal(U"evil", 1)}};
  for (int i = 1; i < 5; ++i) entries.push_back({Results(1), {}, 0});
  entries.push_back({Results(1), Literal(U"good", 1)});
  ASSERT_EQ(Channel(DfaTest::MultimatchTable(entries)), STATUS_SUCCESS);
  EXPECT_EQ(actor_->StepTableCount(), 2u);
  const std::vector<Thrown> thrown = Match(u"evil");
  ASSERT_EQ(thrown.size(), 6u);
  EXPECT_EQ(thrown.back().count, 5u);
  EXPECT_EQ(Match(u"good").size(), 2u);
}

TEST_F(Matcher, NoTableNoOutput) {
  ASSERT_EQ(Prepare(Config({kText})), STATUS_SUCCESS);
  EXPECT_TRUE(Match(u"anything").empty());
}

TEST_F(Matcher, EachMatchResultThenTheSummary) {
  ASSERT_EQ(Prepare(Config({kText})), STATUS_SUCCESS);
  ASSERT_EQ(Channel(DfaTest::MultimatchTable({{Results(3), Literal(U"evil", 0b111)}})), STATUS_SUCCESS);
  const auto thrown = Match(u"an evil thing");
  ASSERT_EQ(thrown.size(), 4u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(thrown[i].first, 1000 + i);
    EXPECT_EQ(thrown[i].second, i);
    EXPECT_EQ(thrown[i].third, 2000 + i);
    EXPECT_EQ(thrown[i].fourth, 3000 + i);
    EXPECT_EQ(thrown[i].count, 0u);
    EXPECT_EQ(thrown[i].text, u"an evil thing") << "the source's fields are copied";
  }
  EXPECT_EQ(thrown[3].first, 0u);
  EXPECT_EQ(thrown[3].fourth, 0);
  EXPECT_EQ(thrown[3].count, 3u);
  EXPECT_TRUE(Match(u"a good thing").empty());
}

TEST_F(Matcher, MaskBitsRepeatEverySixtyFourResults) {
  ASSERT_EQ(Prepare(Config({kText})), STATUS_SUCCESS);
  ASSERT_EQ(Channel(DfaTest::MultimatchTable({{Results(70), Literal(U"x", 0b100)}})), STATUS_SUCCESS);
  const auto thrown = Match(u"x");
  ASSERT_EQ(thrown.size(), 3u);
  EXPECT_EQ(thrown[0].first, 1002u);
  EXPECT_EQ(thrown[1].first, 1066u);
  EXPECT_EQ(thrown[2].count, 2u);
}

TEST_F(Matcher, AnEntryThatDidNotMatchReportsNothing) {
  ASSERT_EQ(Prepare(Config({kText})), STATUS_SUCCESS);
  ASSERT_EQ(
      Channel(DfaTest::MultimatchTable({{Results(2), Literal(U"yes", 0b10)}, {Results(5), Literal(U"no", 0b11)}})),
      STATUS_SUCCESS);
  const auto thrown = Match(u"yes");
  ASSERT_EQ(thrown.size(), 2u) << "the second entry's 'no accept' result must not read as a mask";
  EXPECT_EQ(thrown[0].first, 1001u);
  EXPECT_EQ(thrown[1].count, 1u);
}

TEST_F(Matcher, ABadChannelFileKeepsTheTable) {
  ASSERT_EQ(Prepare(Config({kText})), STATUS_SUCCESS);
  ASSERT_EQ(Channel(DfaTest::MultimatchTable({{Results(1), Literal(U"a", 1)}})), STATUS_SUCCESS);
  Bytes bad = DfaTest::MultimatchTable({{Results(1), Literal(U"b", 1)}});
  bad[10] = 5;  // another blob type
  EXPECT_NE(Channel(bad), STATUS_SUCCESS);
  EXPECT_EQ(Match(u"a").size(), 2u);
  EXPECT_TRUE(Match(u"b").empty());
}

class MatcherConcurrency : public Matcher {};

// Events on four threads while channel files replace the table: each event sees one whole table.
TEST_F(MatcherConcurrency, EventsRunWhileTablesAreReplaced) {
  ASSERT_EQ(Prepare(Config({kText})), STATUS_SUCCESS);
  const Bytes one = DfaTest::MultimatchTable({{Results(1), Literal(U"hit", 1)}});
  const Bytes two = DfaTest::MultimatchTable({{Results(2), Literal(U"hit", 0b11)}});
  ASSERT_EQ(Channel(one), STATUS_SUCCESS);
  std::atomic<bool> stop{false};
  std::atomic<int> events{0};
  std::vector<std::thread> threads;
  Utf16 value(u"hit");
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        IEvent* event = NewEvent({{kText, &value.string}});
        Deliver(actor_, event);
        event->Release();
        events.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 200; ++i) ASSERT_EQ(Channel(i % 2 == 0 ? two : one), STATUS_SUCCESS);
  while (events.load() < 200) std::this_thread::yield();
  stop = true;
  for (auto& t : threads) t.join();
  std::lock_guard guard(thrownLock_);
  std::size_t summaries = 0, results = 0;
  for (const Thrown& t : thrown_) {
    if (t.count != 0) {
      ++summaries;
      EXPECT_TRUE(t.count == 1 || t.count == 2);
    } else {
      ++results;
    }
  }
  EXPECT_EQ(summaries, static_cast<std::size_t>(events.load()));
  EXPECT_GE(results, summaries);
}

}  // namespace

// The template DFA enhancer: configuration, channel files, the three result fields, and events running
// while channel files replace the DFA.

#include "Source/Engine/Enhancers/TemplateDfaEnhancer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Source/Engine/Enhancers/SimpleEnhancers.h"
#include "Tests/Source/Engine/Enhancers/EnhancerFixture.h"
#include "Tests/Support/Dfa/DfaAssembler.h"

namespace {

using namespace Enhancer;
using namespace EnhancerTest;
using DfaTest::Bytes;

constexpr std::uint32_t kChannel = 77;

std::vector<std::uint8_t> Config(std::vector<std::uint16_t> inputs, std::uint32_t version = 1) {
  static thread_local std::vector<std::uint16_t> kept;
  kept = std::move(inputs);
  Blob b;
  b.Put<std::uint32_t>(version).Put<std::uint16_t>(static_cast<std::uint16_t>(kept.size())).Pointer(kept.data());
  b.Put<std::uint16_t>(kOutA).Put<std::uint16_t>(kOutB).Put<std::uint16_t>(kOutC).Put<std::uint32_t>(kChannel);
  return b.bytes;
}

// A DFA accepting every input with the 64-bit result 0x1122334455667788 (an accept program builds it).
Bytes WideResultDfa(std::uint16_t version) {
  DfaTest::RawDfa dfa;
  dfa.version = version;
  dfa.transitions = {DfaTest::Program(DfaTest::Accept(0), 0), DfaTest::Last(DfaTest::Default(0))};
  dfa.programs = {4, 0x66, 0x55, 5, 0x44, 0x33, 6, 0x22, 0x11, 3, 0x88, 0x77};
  return dfa.Serialize();
}

Bytes LiteralDfa(std::u32string literal, std::uint16_t result, std::uint16_t version = 5) {
  DfaTest::SearchOptions options;
  options.version = version;
  options.results = {result};
  return DfaTest::SearchDfa({DfaTest::Literal(literal)}, options);
}

class TemplateDfa : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    IComponent* component = nullptr;
    ASSERT_EQ(CreateEnhancer<TemplateDfaEnhancer>(context_, &component), STATUS_SUCCESS);
    enhancer_ = static_cast<TemplateDfaEnhancer*>(static_cast<IEventReceiver*>(component));
  }
  void TearDown() override {
    if (enhancer_ != nullptr) enhancer_->Release();
    Fixture::TearDown();
  }
  NTSTATUS Prepare(const std::vector<std::uint8_t>& blob) {
    return enhancer_->PrepareSetConfiguration(blob.data(), blob.size(), context_, &bus_);
  }
  NTSTATUS Channel(Bytes file) {
    return enhancer_->ProcessingChannelFile(&bus_, kChannel, reinterpret_cast<_CHANNEL_DATA_FILE_HEADER*>(file.data()),
                                            file.size());
  }
  struct Fields {
    bool present;
    std::uint32_t a;
    std::uint16_t b;
    std::uint32_t c;
  };
  Fields Run(std::initializer_list<std::pair<std::uint16_t, const void*>> values) {
    IEvent* event = NewEvent(values);
    Deliver(enhancer_, event);
    Fields f{event->GetFieldPointer(kOutA) != nullptr, ValueOf<std::uint32_t>(event, kOutA),
             ValueOf<std::uint16_t>(event, kOutB), ValueOf<std::uint32_t>(event, kOutC)};
    event->Release();
    return f;
  }

  TemplateDfaEnhancer* enhancer_ = nullptr;
  Utf16 text_{u"say hello"};
};

TEST_F(TemplateDfa, ConfigurationLimits) {
  EXPECT_EQ(Prepare(Config(std::vector<std::uint16_t>(12, kText))), STATUS_SUCCESS);
  EXPECT_EQ(Prepare(Config(std::vector<std::uint16_t>(13, kText))), kStatusBadConfiguration);
  EXPECT_EQ(Prepare(Config({})), kStatusBadConfiguration);
  EXPECT_EQ(Prepare(Config({kText}, 2)), kStatusBadConfiguration);
  EXPECT_EQ(Prepare(Config({kText, 0})), QvStatus(0xE0000010));
  auto shortBlob = Config({kText});
  shortBlob.resize(23);
  EXPECT_EQ(Prepare(shortBlob), kStatusBadConfiguration);
  EXPECT_FALSE(Run({{kText, &text_.string}}).present) << "a failed prepare leaves the enhancer unconfigured";
}

TEST_F(TemplateDfa, ZerosBeforeAnyChannelFileThenTheSplitResult) {
  ASSERT_EQ(Prepare(Config({kText})), STATUS_SUCCESS);
  Fields f = Run({{kText, &text_.string}});
  EXPECT_TRUE(f.present);
  EXPECT_EQ(f.a, 0u);
  EXPECT_EQ(f.b, 0);
  EXPECT_EQ(f.c, 0u);
  ASSERT_EQ(Channel(DfaTest::StringDfaTable({{1, WideResultDfa(5)}})), STATUS_SUCCESS);
  f = Run({{kText, &text_.string}});
  EXPECT_EQ(f.a, 0x55667788u);
  EXPECT_EQ(f.b, 0x44);
  EXPECT_EQ(f.c, 0x112233u);
}

TEST_F(TemplateDfa, PicksTheNewestValidVersionAndKeepsTheDfaOnABadFile) {
  ASSERT_EQ(Prepare(Config({kText, kU32})), STATUS_SUCCESS);
  Bytes broken = LiteralDfa(U"hello", 5);
  broken[6] = 10;  // ten captures: fails validation
  ASSERT_EQ(
      Channel(DfaTest::StringDfaTable({{1, broken}, {2, LiteralDfa(U"hello", 4, 4)}, {3, LiteralDfa(U"hello", 3, 3)}})),
      STATUS_SUCCESS);
  const std::uint32_t number = 42;
  EXPECT_EQ(Run({{kText, &text_.string}, {kU32, &number}}).a, 4u) << "the version-4 DFA";

  Bytes bad = DfaTest::StringDfaTable({{1, LiteralDfa(U"hello", 9)}});
  bad[0] = 0;  // wrong magic
  EXPECT_NE(Channel(bad), STATUS_SUCCESS);
  EXPECT_EQ(Run({{kText, &text_.string}, {kU32, &number}}).a, 4u) << "the previous DFA stays";

  // Integers are matched as their decimal text, after the delimiter that follows the first field.
  ASSERT_EQ(Channel(DfaTest::StringDfaTable({{1, LiteralDfa(std::u32string{U'o', 0, U'4', U'2'}, 6)}})),
            STATUS_SUCCESS);
  EXPECT_EQ(Run({{kText, &text_.string}, {kU32, &number}}).a, 6u);
  const std::uint32_t other = 43;
  EXPECT_EQ(Run({{kText, &text_.string}, {kU32, &other}}).a, 0u);
}

TEST_F(TemplateDfa, AnEventLackingAnInputFieldIsLeftAlone) {
  ASSERT_EQ(Prepare(Config({kText, kText2})), STATUS_SUCCESS);
  ASSERT_EQ(Channel(DfaTest::StringDfaTable({{1, WideResultDfa(3)}})), STATUS_SUCCESS);
  EXPECT_FALSE(Run({{kText, &text_.string}}).present);
  EXPECT_TRUE(Run({{kText, &text_.string}, {kText2, &text_.string}}).present);
}

TEST_F(TemplateDfa, AByteDfaLeavesTheEventUnchanged) {
  ASSERT_EQ(Prepare(Config({kText})), STATUS_SUCCESS);
  DfaTest::SearchOptions bytes;
  bytes.flags = 0x80;
  ASSERT_EQ(Channel(DfaTest::StringDfaTable({{1, DfaTest::SearchDfa({DfaTest::LiteralBytes("h")}, bytes)}})),
            STATUS_SUCCESS);
  EXPECT_FALSE(Run({{kText, &text_.string}}).present);
}

class TemplateDfaConcurrency : public TemplateDfa {};

// Events on four threads while channel files keep replacing the DFA: every event sees one whole DFA
// (result 1 or 2 for "hello"), never a freed or half-installed one.
TEST_F(TemplateDfaConcurrency, EventsRunWhileChannelFilesReplaceTheDfa) {
  ASSERT_EQ(Prepare(Config({kText})), STATUS_SUCCESS);
  ASSERT_EQ(Channel(DfaTest::StringDfaTable({{1, LiteralDfa(U"hello", 1)}})), STATUS_SUCCESS);
  const Bytes one = DfaTest::StringDfaTable({{1, LiteralDfa(U"hello", 1)}});
  const Bytes two = DfaTest::StringDfaTable({{1, LiteralDfa(U"hello", 2)}});
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, seen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        const Fields f = Run({{kText, &text_.string}});
        if (f.a != 1 && f.a != 2) wrong.fetch_add(1);
        seen.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 300; ++i) ASSERT_EQ(Channel(i % 2 == 0 ? two : one), STATUS_SUCCESS);
  while (seen.load() < 200) std::this_thread::yield();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The configuration is replaced and cancelled while events run on bus threads and channel files
// arrive, and the last reference goes on a bus thread: its destruction withdraws the channel
// registration there, and the events before it see a whole configuration (result 0 or 1, never another).
TEST_F(TemplateDfaConcurrency, ConfigurationReplacedWhileEventsRunAndTheLastReleaseOnABusThread) {
  ASSERT_EQ(Prepare(Config({kText})), STATUS_SUCCESS);
  const Bytes one = DfaTest::StringDfaTable({{1, LiteralDfa(U"hello", 1)}});
  ASSERT_EQ(Channel(one), STATUS_SUCCESS);
  Utf16 other{u"nothing here"};
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, seen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    enhancer_->AddRef();  // each bus thread holds the enhancer while it delivers
    threads.emplace_back([&, held = enhancer_] {
      while (!stop.load()) {
        IEvent* event = NewEvent({{kText, &text_.string}, {kText2, &other.string}});
        Deliver(held, event);
        const auto a = ValueOf<std::uint32_t>(event, kOutA);
        if (event->GetFieldPointer(kOutA) != nullptr && a != 0 && a != 1) wrong.fetch_add(1);
        event->Release();
        seen.fetch_add(1);
      }
      held->Release();
    });
  }
  for (int i = 0; i < 60; ++i) {
    switch (i % 4) {
      case 0:
        ASSERT_EQ(Prepare(Config({kText2, kText})), STATUS_SUCCESS);
        break;
      case 1:
        enhancer_->CancelSetConfiguration();
        break;
      case 2:
        ASSERT_EQ(Prepare(Config({kText})), STATUS_SUCCESS);
        break;
      default:
        ASSERT_EQ(Channel(one), STATUS_SUCCESS);
    }
  }
  while (seen.load() < 100) std::this_thread::yield();
  enhancer_->Release();  // the bus threads now hold the last references
  enhancer_ = nullptr;
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

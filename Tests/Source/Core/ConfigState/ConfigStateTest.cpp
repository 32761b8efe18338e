// The configuration-state receiver: the state text and its hash, which events change it, when an update
// is thrown, and the table's limits.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Source/Core/Component/QVComponent.h"
#include "Source/Core/ConfigState/ConfigState.h"
#include "Source/Core/Identifiers/MurmurHash3.h"
#include "Source/Core/Memory/Pool.h"
#include "Source/Core/Memory/PoolFaultInjection.h"
#include "Source/Core/Strings/AnsiString.h"
#include "Source/Core/Tags/ITagCollection.h"
#include "Source/Core/Tags/ITagSet.h"
#include "Source/Core/Tags/TagSet.h"
#include "Tests/Source/Core/Events/FieldEvent.h"
#include "Tests/Source/Core/Events/ManifestBus.h"

namespace {

using ConfigState::kChannelIdField;
using ConfigState::kChannelVersionField;
using ConfigState::kChannelVersionRequiredType;
using ConfigState::kConfigBuildField;
using ConfigState::kConfigStateDataField;
using ConfigState::kConfigStateHashField;
using ConfigState::kConfigStateUpdateType;
using ConfigState::kConfigurationLoadedType;
using ConfigState::kCurrentSystemTagsType;
using ConfigState::kCurrentUninstallTokenInfoType;
using ConfigState::kTagsField;
using ConfigState::kUninstallTokenSeedIdField;

using EventsTest::FieldEvent;

struct Update {
  std::uint32_t hash;
  std::string text;
};

std::uint32_t HashOf(const std::string& ascii) {
  const std::u16string wide(ascii.begin(), ascii.end());
  std::uint32_t hash = 0;
  MurmurHash3_x86_32(wide.data(), wide.size() * 2, 0, &hash);
  return hash;
}

class ConfigStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_.onThrow = [this](IEvent* event) {
      EXPECT_EQ(event->GetEventType(), kConfigStateUpdateType);
      const auto* hash = static_cast<const std::uint32_t*>(event->GetFieldPointer(kConfigStateHashField));
      const auto* data = static_cast<const UNICODE_STRING*>(event->GetFieldPointer(kConfigStateDataField));
      EXPECT_NE(hash, nullptr);
      EXPECT_NE(data, nullptr);
      if (hash != nullptr && data != nullptr) {
        updates_.push_back({*hash, std::string(data->Buffer, data->Buffer + data->Length / 2)});
      }
      event->Release();
    };
    IComponent* component = nullptr;
    ASSERT_EQ(ConfigState::ConfigState::CreateInstance(bus_.GetConfigurationContext(), &component), STATUS_SUCCESS);
    component_ = component;
    state_ = dynamic_cast<ConfigState::ConfigState*>(component);
    ASSERT_NE(state_, nullptr);
  }
  void TearDown() override {
    if (component_ != nullptr) component_->Release();
  }

  void Deliver(FieldEvent& event) {
    _EVENTBUS_CONTEXT context{&bus_, nullptr};
    EXPECT_EQ(state_->ProcessEvent(&context, &event, 0), STATUS_SUCCESS);
  }
  void Loaded(const std::u16string& build) {
    UNICODE_STRING text{static_cast<std::uint16_t>(build.size() * 2), static_cast<std::uint16_t>(build.size() * 2),
                        const_cast<char16_t*>(build.data())};
    FieldEvent event(kConfigurationLoadedType);
    Deliver(event.Put(kConfigBuildField, &text));
  }
  void Channel(std::int32_t channel, std::uint32_t version) {
    FieldEvent event(kChannelVersionRequiredType);
    Deliver(event.Put(kChannelIdField, &channel).Put(kChannelVersionField, &version));
  }

  EventsTest::ManifestBus bus_;
  IComponent* component_ = nullptr;
  ConfigState::ConfigState* state_ = nullptr;
  std::vector<Update> updates_;
};

TEST_F(ConfigStateTest, StateTextListsPresentEntriesByRowAndIndex) {
  Loaded(u"build-7");
  // Channel 3 before channels 0 to 2: the empty slots below it contribute nothing.
  Channel(3, 0x1A2B);
  Channel(0x10, 0xFFFFFFFF);
  std::uint32_t seed = 0xBEEF;
  FieldEvent token(kCurrentUninstallTokenInfoType);
  Deliver(token.Put(kUninstallTokenSeedIdField, &seed));

  const std::string expected = "0,0,build-7|1,3,1a2b|1,10,ffffffff|3,0,beef|";
  EXPECT_EQ(state_->StateText(), expected);
  EXPECT_EQ(state_->StateHash(), HashOf(expected));
  ASSERT_EQ(updates_.size(), 4u);
  EXPECT_EQ(updates_[0].text, "0,0,build-7|");
  EXPECT_EQ(updates_[0].hash, HashOf("0,0,build-7|"));
  EXPECT_EQ(updates_.back().text, expected);
  EXPECT_EQ(updates_.back().hash, HashOf(expected));
}

TEST_F(ConfigStateTest, NothingIsReportedBeforeTheConfigurationIsLoaded) {
  Channel(1, 5);
  EXPECT_TRUE(updates_.empty());
  EXPECT_EQ(state_->StateHash(), HashOf("1,1,5|"));
  FieldEvent unrelated(0x108000AC);
  Deliver(unrelated);
  Loaded(u"b");
  ASSERT_EQ(updates_.size(), 1u);
  EXPECT_EQ(updates_[0].text, "0,0,b|1,1,5|");
}

TEST_F(ConfigStateTest, TheSameStateTwiceIsReportedOnce) {
  Loaded(u"b");
  Channel(2, 9);
  Channel(2, 9);
  Loaded(u"b");
  EXPECT_EQ(updates_.size(), 2u);
}

TEST_F(ConfigStateTest, AStateWhoseUpdateCouldNotBeBuiltIsReportedByTheNextCall) {
  Loaded(u"b");
  ASSERT_EQ(updates_.size(), 1u);
  const std::uint32_t reported = state_->StateHash();
  auto* buffer = static_cast<char*>(AllocatePool(PagedPool, 2));
  ASSERT_NE(buffer, nullptr);
  buffer[0] = '7';
  buffer[1] = '\0';
  STRING text{1, 2, buffer};
  ASSERT_EQ(state_->UpdateConfigState(ConfigState::kChannelVersionRow, 4, &text), STATUS_SUCCESS);
  {
    // No pool memory: the update event cannot be built.
    PoolFaultInjection::ScopedFailure noMemory;
    state_->UpdateCloud(&bus_);
  }
  EXPECT_EQ(updates_.size(), 1u);
  EXPECT_EQ(state_->StateHash(), reported) << "an unreported state must not count as reported";

  // The same state again: now it reaches the cloud, once.
  state_->UpdateCloud(&bus_);
  state_->UpdateCloud(&bus_);
  ASSERT_EQ(updates_.size(), 2u);
  EXPECT_EQ(updates_[1].text, "0,0,b|1,4,7|");
  EXPECT_EQ(state_->StateHash(), HashOf("0,0,b|1,4,7|"));
}

TEST_F(ConfigStateTest, ABarInAnEntrySuppressesEveryUpdateUntilReplaced) {
  Loaded(u"a|b");
  Channel(1, 1);
  EXPECT_TRUE(updates_.empty());
  EXPECT_EQ(state_->StateText(), std::nullopt);
  EXPECT_EQ(state_->StateHash(), 0u);
  Loaded(u"ab");
  ASSERT_EQ(updates_.size(), 1u);
  EXPECT_EQ(updates_[0].text, "0,0,ab|1,1,1|");
}

TEST_F(ConfigStateTest, TableLimitsAreRefusedAndTheTextStaysTheCallers) {
  const struct {
    std::uint32_t row, index;
    NTSTATUS status;
  } cases[] = {
      {1, 1000, STATUS_INVALID_PARAMETER},
      {4, 0, STATUS_INVALID_PARAMETER},
      {1, 999, STATUS_SUCCESS},
      {3, 0, STATUS_SUCCESS},
  };
  for (const auto& c : cases) {
    auto* buffer = static_cast<char*>(AllocatePool(PagedPool, 2));
    buffer[0] = 'x';
    buffer[1] = '\0';
    STRING text{1, 2, buffer};
    EXPECT_EQ(state_->UpdateConfigState(c.row, c.index, &text), c.status) << c.row << "," << c.index;
    if (NT_SUCCESS(c.status)) {
      EXPECT_EQ(text.Buffer, nullptr) << "the entry owns the buffer";
    } else {
      EXPECT_EQ(text.Buffer, buffer) << "a refused text stays the caller's";
      RtlFreeAnsiString(&text);
    }
  }
  EXPECT_EQ(state_->StateText(), "1,3e7,x|3,0,x|");

  // Through the event: channel 1000 and a negative channel id store nothing.
  Loaded(u"b");
  Channel(1000, 1);
  Channel(-1, 1);
  EXPECT_EQ(state_->StateText(), "0,0,b|1,3e7,x|3,0,x|");
  EXPECT_EQ(updates_.size(), 1u);
}

TEST_F(ConfigStateTest, SystemTagsInCollectionOrderAndAnEmptyCollection) {
  IComponent* component = nullptr;
  ASSERT_EQ(Tags::TagSet::CreateInstance(nullptr, &component), STATUS_SUCCESS);
  void* out = nullptr;
  ASSERT_EQ(component->QueryInterface(InterfaceIds::kTagSet, &out), STATUS_SUCCESS);
  component->Release();
  auto* set = static_cast<Tags::ITagSet*>(out);

  const auto deliverTags = [&] {
    Tags::ITagCollection* collection = nullptr;
    ASSERT_EQ(set->ProduceTagCollection(1, &collection), STATUS_SUCCESS);
    FieldEvent event(kCurrentSystemTagsType);
    Deliver(event.Put(kTagsField, &collection));
    collection->Release();
  };

  deliverTags();
  EXPECT_EQ(state_->StateText(), "2,0,|");

  const _QV_TAG small{0x5}, large{0x00AB000012345678ull};
  const _QV_TAG* tags[] = {&large, &small};
  ASSERT_EQ(set->PopulateByArray(tags, 2), STATUS_SUCCESS);
  deliverTags();
  EXPECT_EQ(state_->StateText(), "2,0,5,ab000012345678|");
  set->Release();
}

}  // namespace

namespace {

class ConfigStateConcurrency : public ConfigStateTest {};

TEST_F(ConfigStateConcurrency, TheLastReportDescribesTheFinalState) {
  std::mutex lock;
  std::vector<std::string> reports;
  bus_.onThrow = [&](IEvent* event) {
    const auto* data = static_cast<const UNICODE_STRING*>(event->GetFieldPointer(kConfigStateDataField));
    // Widens the gap between a report's hash and its arrival, where another report could overtake it.
    for (int i = 0; i < 50; ++i) std::this_thread::yield();
    {
      std::lock_guard guard(lock);
      reports.emplace_back(data->Buffer, data->Buffer + data->Length / 2);
    }
    event->Release();
  };
  Loaded(u"b");
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 1; i <= kEach; ++i) Channel(t, static_cast<std::uint32_t>(i));
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string final = "0,0,b|1,0,28|1,1,28|1,2,28|1,3,28|";
  EXPECT_EQ(state_->StateText(), final);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), final);
  EXPECT_EQ(state_->StateHash(), HashOf(final));
}

}  // namespace

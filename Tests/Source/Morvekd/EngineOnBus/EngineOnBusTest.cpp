// The engine's bus components on the daemon's real bus: the core started over the program's rows of
// those classes loads the generated test configuration EngineOnBus (EngineOnBus.toml), which places the
// six enhancers, the correlator manager, the template DFA matcher, the dynamic pattern and the simple
// block actors with the channel processor and a recording receiver. Events thrown on the bus go through
// them, the DFA tables arrive as channel files through the channel processor, and what the components
// write or throw reaches the recorder; a correlator rollup is fired by its timer on the manual clock.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "NtCompat/SizedBuffer.h"
#include "Platform/Clock/Clock.h"
#include "Source/Core/Component/ActivatableClass.h"
#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Configuration/ConfigurationManager.h"
#include "Source/Core/Configuration/ConfigurationManagerClass.h"
#include "Source/Core/EventBus/IEventBus.h"
#include "Source/Core/Events/EventInterfaces.h"
#include "Source/Core/Events/PopulateEvent.h"
#include "Source/Core/Filters/DecisionRecords.h"
#include "Source/Core/Registry/Registry.h"
#include "Source/Core/Startup/QVFConfigVM.h"
#include "Source/Core/Tags/ITagCollection.h"
#include "Source/Core/Tracing/Trace.h"
#include "Source/Morvekd/Program/ClassTable/DaemonClassTable.h"
#include "Tests/Platform/Root/TemporaryRoot.h"
#include "Tests/Source/Core/Component/TestComponents.h"
#include "Tests/Source/Core/Component/ZeroClassTable.h"
#include "Tests/Support/Dfa/DfaAssembler.h"
#include "Tests/Support/ProcessManualClock.h"

namespace ConfigurationManager {
// Generated from EngineOnBus.toml by Tools/ConfigGen at build time.
std::span<const std::uint8_t> EngineOnBusConfig();
}  // namespace ConfigurationManager

namespace {

constexpr std::uint32_t kRecorderClass = 0x04000FFE;

// Event types thrown and recorded.
constexpr std::uint32_t kVolumeMounted = 0x108001D6;
constexpr std::uint32_t kVolumeUnmounted = 0x10800355;
constexpr std::uint32_t kFileInfoRequest = 0x120000E2;
constexpr std::uint32_t kPreBlockFileContext = 0x108001F2;
constexpr std::uint32_t kChannelDataDownloadComplete = 0x108001D2;
constexpr std::uint32_t kRollup = 0x11000385;
constexpr std::uint32_t kMatcherResult = 0x1080044B;
constexpr std::uint32_t kPatternTable = 0x1080023D;
constexpr std::uint32_t kModuleBlocked = 0x120001F3;

// What the recorder keeps of each event: the fields the components write, by how they are held.
constexpr std::pair<std::uint16_t, std::size_t> kNumberFields[] = {
    {6, 8},   {74, 4},   {125, 8},  {382, 2},  {497, 2},  {920, 8},  {942, 4},  {943, 4},
    {944, 4}, {1028, 4}, {1029, 2}, {1522, 2}, {1523, 2}, {1524, 2}, {1525, 4}, {1526, 4}};
constexpr std::uint16_t kStringFields[] = {16, 378, 388, 925, 928, 939};
constexpr std::uint16_t kBufferFields[] = {46, 716};
constexpr std::uint16_t kTagsField = 337;

struct Recorded {
  std::uint32_t type = 0;
  std::map<std::uint16_t, std::uint64_t> numbers;
  std::map<std::uint16_t, std::u16string> strings;
  std::map<std::uint16_t, std::vector<std::uint8_t>> buffers;
  std::vector<std::uint64_t> tags;
};

Recorded Read(IEvent* event) {
  Recorded out;
  out.type = event->GetEventType();
  for (const auto& [id, width] : kNumberFields) {
    if (const void* value = event->GetFieldPointer(id)) {
      std::uint64_t number = 0;
      std::memcpy(&number, value, width);
      out.numbers[id] = number;
    }
  }
  for (std::uint16_t id : kStringFields) {
    if (const auto* text = static_cast<const UNICODE_STRING*>(event->GetFieldPointer(id))) {
      out.strings[id] = text->Buffer == nullptr ? u"" : std::u16string(text->Buffer, text->Length / 2u);
    }
  }
  for (std::uint16_t id : kBufferFields) {
    if (const auto* buffer = static_cast<const _SIZED_BUFFER*>(event->GetFieldPointer(id))) {
      out.buffers[id].assign(buffer->Buffer, buffer->Buffer + buffer->Length);
    }
  }
  if (auto* const* tags = static_cast<Tags::ITagCollection* const*>(event->GetFieldPointer(kTagsField))) {
    std::uint8_t context[8];
    std::uint32_t length = sizeof context;
    _QV_TAG tag{};
    for (NTSTATUS s = (*tags)->GetFirstTag(0, context, &length, &tag); s == STATUS_SUCCESS;
         s = (*tags)->GetNextTag(context, &length, &tag)) {
      out.tags.push_back(tag.Value);
    }
  }
  return out;
}

// Everything the recording receiver was handed, in order.
struct Seen {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Recorded> events;

  std::vector<Recorded> OfType(std::uint32_t type) {
    std::lock_guard guard(lock);
    std::vector<Recorded> out;
    for (const Recorded& r : events) {
      if (r.type == type) out.push_back(r);
    }
    return out;
  }
  // Waits (a bound of minutes, for a hang only) until `count` events of `type` were recorded.
  std::vector<Recorded> WaitFor(std::uint32_t type, std::size_t count) {
    {
      std::unique_lock guard(lock);
      changed.wait_for(guard, std::chrono::minutes(2), [&] {
        return static_cast<std::size_t>(
                   std::ranges::count_if(events, [&](const Recorded& r) { return r.type == type; })) >= count;
      });
    }
    return OfType(type);
  }
};

Seen* gSeen = nullptr;

class Recorder : public TestComponents::EveryRole {
 public:
  using EveryRole::EveryRole;
  NTSTATUS ProcessEvent2(_EVENTBUS_CONTEXT*, IEvent* event, std::uint64_t) override {
    if (gSeen != nullptr) {
      Recorded recorded = Read(event);
      std::lock_guard guard(gSeen->lock);
      gSeen->events.push_back(std::move(recorded));
      gSeen->changed.notify_all();
    }
    return STATUS_SUCCESS;
  }
};

// The core's own classes and the program's rows of the engine's components; Zero's other classes (it is
// the configuration the core starts with) are stood in for but its bus service, and the recorder has a
// row of its own.
std::span<const Com::ClassTableRow> Classes() {
  static const std::vector<Com::ClassTableRow> rows = [] {
    using namespace ClassIds;
    std::vector<Com::ClassTableRow> built = ZeroClasses::CoreRows();
    for (const Com::ClassTableRow& row : Morvekd::DaemonClassTable()) {
      for (std::uint32_t id :
           {kCorrelatorManager, kConstantEnhancer, kSensorRequestIdEnhancer, kTimeStampEnhancer, kTemplateDfaEnhancer,
            kFilePathNormalizerEnhancer, kStringFormatEnhancer, kTemplateDfaMatcherActor, kDynamicPatternActor,
            kSimpleBlockActor, kSituationalModelUid}) {
        if (row.classId == id) built.push_back(row);
      }
    }
    built.push_back({kRecorderClass, "Recorder", &ActivatableClass<Recorder, 0>::CreateInstance});
    return ZeroClasses::Table(&ActivatableClass<TestComponents::EveryRole, 0>::CreateInstance, built);
  }();
  return rows;
}

using Bytes = std::vector<std::uint8_t>;

// A UTF-16 counted string over its own storage.
struct Text {
  explicit Text(std::u16string text) : value(std::move(text)) {
    string = {static_cast<std::uint16_t>(value.size() * 2), static_cast<std::uint16_t>(value.size() * 2), value.data()};
  }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  std::u16string value;
  UNICODE_STRING string;
};

class EngineOnBus : public ::testing::Test {
 protected:
  void SetUp() override {
    gSeen = &seen_;
    root_.emplace();
    std::filesystem::create_directories(*root_ / "Library/QV");
    vm_ = QVFConfigVM::initWithServices(QVFConfigVM::Services::Default(Classes()));
    ASSERT_TRUE(vm_->startWithTraceLevel(kQvTraceLevelError));
    // The channel processor keeps its channels' records in the registry store.
    ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
    registryStarted_ = true;

    ConfigurationManager::LoadedConfig config;
    ASSERT_EQ(config.Load(ConfigurationManager::EngineOnBusConfig()), STATUS_SUCCESS);
    IComponent* component = nullptr;
    ASSERT_EQ(ConfigurationManager::ConfigurationManager::CreateInstance(nullptr, &component), STATUS_SUCCESS);
    auto* manager = static_cast<ConfigurationManager::ConfigurationManager*>(
        static_cast<ConfigurationManager::IConfigurationManager*>(component));
    char16_t nameText[] = u"EngineOnBus";
    UNICODE_STRING name{22, 24, nameText};
    const NTSTATUS loaded =
        manager->LoadNewConfiguration(reinterpret_cast<_AGENT_CONFIGURATION*>(config.Detach()), &name);
    manager->Release();
    ASSERT_EQ(loaded, STATUS_SUCCESS) << "the bus refused a component of the test configuration";

    void* bus = nullptr;
    ASSERT_EQ(ConfigurationManager::GetEventBusByContext(nullptr, IEventBus::kInterfaceId, &bus), STATUS_SUCCESS);
    bus_ = static_cast<IEventBus*>(bus);
  }
  void TearDown() override {
    if (bus_ != nullptr) bus_->Release();
    if (vm_) vm_->stop();
    if (registryStarted_) (void)QvRegistryFinalize();
    root_.reset();
    gSeen = nullptr;
  }

  // Builds an event of `type` from (field id, value) pairs and throws it on the bus.
  template <typename... Pairs>
  void Throw(_QV_EVENT_TYPE type, Pairs... pairs) {
    IPopulateEvent* populator = nullptr;
    ASSERT_EQ(Events::PopulateEvent::CreatePopulator(nullptr, &populator), STATUS_SUCCESS);
    IEvent* event = nullptr;
    const NTSTATUS built = populator->FastPopulate(type, bus_, &event, pairs..., 0);
    populator->Release();
    ASSERT_EQ(built, STATUS_SUCCESS) << std::hex << type;
    bus_->QVThrow(event);
  }

  // Places `blob` as version 0-1 of `channel` in the base directory and throws its download completion:
  // the channel processor applies it and hands it to the components registered for the channel.
  void DownloadChannelFile(std::uint32_t channel, Bytes blob) {
    const std::uint32_t start = 0, end = 1;
    std::memcpy(blob.data() + 6, &channel, 4);
    std::memcpy(blob.data() + 12, &start, 4);
    std::memcpy(blob.data() + 16, &end, 4);
    char fileName[40];
    std::snprintf(fileName, sizeof fileName, "C-%08u-%08u-%08u.sys", channel, start, end);
    std::ofstream(*root_ / ("Library/QV/" + std::string(fileName)), std::ios::binary)
        .write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
    Bytes digest(SHA256_DIGEST_LENGTH);
    SHA256(blob.data(), blob.size(), digest.data());
    Text name(std::u16string(fileName, fileName + std::strlen(fileName)));
    Text noError(u"");
    _SIZED_BUFFER hash{static_cast<std::uint32_t>(digest.size()), digest.data()};
    const std::uint32_t status = 0, id = 0;
    const std::uint16_t cloudError = 0;
    Throw(kChannelDataDownloadComplete, 15, &name.string, 4, &status, 63, &noError.string, 66, &cloudError, 46, &hash,
          47, &id);
  }

  // A DFA of string input that finds `literal` with `result`.
  static Bytes LiteralDfa(std::u32string literal, std::uint16_t result, std::uint16_t version) {
    DfaTest::SearchOptions options;
    options.version = version;
    options.results = {result};
    return DfaTest::SearchDfa({DfaTest::Literal(literal)}, options);
  }

  void ThrowVolumeMounted(const std::u16string& mountPoint, const std::u16string& volumeName, std::uint32_t unit) {
    Text point(mountPoint), name(volumeName), driver(u"apfs");
    const std::int64_t time = 133000000000000000;
    const std::uint8_t network = 0;
    Throw(kVolumeMounted, 1, &time, 384, &driver.string, 938, &network, 388, &point.string, 378, &name.string, 942,
          &unit);
  }

  void ThrowFileInfoRequest(std::uint64_t pid, const std::u16string& path) {
    Text name(path);
    const std::int64_t time = 133000000000000000;
    const std::uint64_t tid = 1;
    Throw(kFileInfoRequest, 15, &name.string, 1, &time, 2, &pid, 3, &tid);
  }

  Seen seen_;
  std::optional<TemporaryRoot> root_;
  std::shared_ptr<QVFConfigVM> vm_;
  bool registryStarted_ = false;
  IEventBus* bus_ = nullptr;
};

// The six enhancers fill their fields of one event, in the order the program runs them, before the
// recorder sees it; the template DFA enhancer's DFA comes on channel 40 through the channel processor.
TEST_F(EngineOnBus, TheEnhancersFillTheirFieldsOfARoutedEvent) {
  // The normalizer writes the canonical path of an existing file.
  const std::string base = *root_ / "Library";
  const std::u16string library(base.begin(), base.end());
  ThrowVolumeMounted(library + u"/QV/../QV", u"Backup Data", 7);
  DownloadChannelFile(40, DfaTest::StringDfaTable({{1, LiteralDfa(U"Backup", 42, 5)}}));
  ThrowVolumeMounted(library + u"/QV", u"Backup Data", 7);
  ThrowVolumeMounted(library, u"Other", 12345);

  const std::vector<Recorded> seen = seen_.OfType(kVolumeMounted);
  ASSERT_EQ(seen.size(), 3u);
  for (const Recorded& r : seen) {
    EXPECT_EQ(r.strings.at(928), u"quorvantine");
    EXPECT_GT(r.numbers.at(920), 116444736000000000u) << "a time stamp after 1970";
    EXPECT_EQ(r.buffers.at(716).size(), 16u) << "a sensor request id";
    const std::string path(r.strings.at(388).begin(), r.strings.at(388).end());
    const std::string canonical = std::filesystem::canonical(path).string();
    EXPECT_EQ(r.strings.at(925), std::u16string(canonical.begin(), canonical.end()));
  }
  EXPECT_NE(seen[0].buffers.at(716), seen[1].buffers.at(716)) << "each event gets an id of its own";
  // Before the DFA arrives every event gets zeros; then a name holding "Backup" gets its result.
  EXPECT_EQ(seen[0].numbers.at(943), 0u);
  EXPECT_EQ(seen[1].numbers.at(943), 42u);
  EXPECT_EQ(seen[1].numbers.at(382), 0u);
  EXPECT_EQ(seen[1].numbers.at(944), 0u);
  EXPECT_EQ(seen[2].numbers.at(943), 0u);
  EXPECT_EQ(seen[1].strings.at(939), u"unit 0007:Backup Data");
  EXPECT_EQ(seen[2].strings.at(939), u"unit 12345:Other");
}

// A correlator counts the requests of one process: the second one rolls up the count at once, and the
// timer its first one started rolls up the count again when the manual clock reaches it, from the
// timer's own thread, and ends the instance.
TEST_F(EngineOnBus, ACorrelatorRollsUpOnAnEventAndOnItsTimer) {
  // Only the correlator's timer runs on the manual clock: the core's start and stop wait on real time.
  Platform::ManualClock& clock = Testing::ProcessManualClock();
  const Platform::ScopedCurrentClock manual(clock);
  const std::uint64_t expiry = clock.ContinuousTicks() + Platform::TicksFromSeconds(60);
  ThrowFileInfoRequest(77, u"/first");
  ThrowFileInfoRequest(78, u"/other");  // another instance, whose timer falls due with the first one's
  ThrowFileInfoRequest(77, u"/second");

  const std::vector<Bytes> digest{Bytes(32, 0xAB)};
  std::vector<Recorded> rollups = seen_.OfType(kRollup);
  ASSERT_EQ(rollups.size(), 1u);
  EXPECT_EQ(rollups[0].numbers.at(125), 77u) << "the key";
  EXPECT_EQ(rollups[0].strings.at(16), u"/first") << "captured when the instance was made";
  EXPECT_EQ(rollups[0].numbers.at(1028), 2u) << "the count";
  EXPECT_EQ(rollups[0].numbers.at(1029), 1u) << "the state";
  EXPECT_EQ(rollups[0].tags, std::vector<std::uint64_t>{0x11});
  EXPECT_EQ(rollups[0].buffers.at(46), digest[0]);

  // The timer's worker waits for the expiry; nothing more is rolled up before it.
  ASSERT_TRUE(clock.WaitForDeadlineFor(expiry, 60000)) << "no timer waits for the expiry";
  EXPECT_EQ(seen_.OfType(kRollup).size(), 1u);
  clock.Advance(Platform::TicksFromSeconds(60));

  rollups = seen_.WaitFor(kRollup, 3);
  ASSERT_EQ(rollups.size(), 3u);
  std::map<std::uint64_t, Recorded> timed;
  for (std::size_t i = 1; i < rollups.size(); ++i) timed[rollups[i].numbers.at(125)] = rollups[i];
  ASSERT_EQ(timed.count(77), 1u);
  ASSERT_EQ(timed.count(78), 1u);
  EXPECT_EQ(timed[77].numbers.at(1028), 2u);
  EXPECT_EQ(timed[78].numbers.at(1028), 1u);
  EXPECT_EQ(timed[78].strings.at(16), u"/other");
  for (auto& [key, r] : timed) {
    EXPECT_EQ(r.numbers.at(1029), 0u) << "the timer ends the instance";
    EXPECT_EQ(r.tags, std::vector<std::uint64_t>{0x22});
    EXPECT_EQ(r.buffers.at(46), digest[0]);
  }

  // The instance is gone: the next request of the process starts counting anew and rolls up nothing.
  ThrowFileInfoRequest(77, u"/third");
  EXPECT_EQ(seen_.OfType(kRollup).size(), 3u);
}

// The matcher's multimatch table comes on channel 41: a mount point it matches yields one result event
// and the summary; one it does not match yields nothing.
TEST_F(EngineOnBus, TheTemplateDfaMatcherThrowsItsResults) {
  DownloadChannelFile(41, DfaTest::MultimatchTable({{{{1000, 1, 2000, 3}}, LiteralDfa(U"Evil", 1, 3)}}));
  Text point(u"/Volumes/Evil"), quiet(u"/Volumes/Calm");
  const std::int64_t time = 133000000000000000;
  const std::uint8_t network = 0;
  Throw(kVolumeUnmounted, 1, &time, 938, &network, 388, &quiet.string);
  EXPECT_TRUE(seen_.OfType(kMatcherResult).empty());
  Throw(kVolumeUnmounted, 1, &time, 938, &network, 388, &point.string);

  const std::vector<Recorded> results = seen_.OfType(kMatcherResult);
  ASSERT_EQ(results.size(), 2u);
  const std::map<std::uint16_t, std::uint64_t> result{{1525, 1000}, {1522, 1}, {1526, 2000}, {1523, 3}, {1524, 0}};
  const std::map<std::uint16_t, std::uint64_t> summary{{1525, 0}, {1522, 0}, {1526, 0}, {1523, 0}, {1524, 1}};
  for (const auto& [id, value] : result) EXPECT_EQ(results[0].numbers.at(id), value) << id;
  for (const auto& [id, value] : summary) EXPECT_EQ(results[1].numbers.at(id), value) << id;
}

// The dynamic pattern actor, placed on the bus but routed no events, turns the pattern table of channel
// 24 into one pattern-table event per record.
TEST_F(EngineOnBus, TheDynamicPatternActorThrowsThePatternTableOfItsChannel) {
  DownloadChannelFile(24, DfaTest::PatternTable({{7, {0x10001, 0x20002}}, {8, {0x30003}}}));
  const std::vector<Recorded> records = seen_.OfType(kPatternTable);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].numbers.at(74), 7u);
  EXPECT_EQ(records[0].numbers.at(497), 1u);
  EXPECT_EQ(records[0].tags, (std::vector<std::uint64_t>{0x10001, 0x20002}));
  EXPECT_EQ(records[1].numbers.at(74), 8u);
  EXPECT_EQ(records[1].tags, std::vector<std::uint64_t>{0x30003});
}

// The simple block actor denies the operation of a routed event that carries a decision record and
// reports it.
TEST_F(EngineOnBus, TheSimpleBlockActorDeniesAndReports) {
  std::uint8_t record[32] = {0xD0, 2, 32, 0};
  const std::uint64_t handle = Filter::RegisterDecisionRecord(record, sizeof record);
  const std::uint64_t pid = 30, usn = 0;
  Bytes sha256(32, 1), sha1(20, 2), md5(16, 3), fileId(16, 4);
  _SIZED_BUFFER sha256Buffer{32, sha256.data()}, sha1Buffer{20, sha1.data()}, md5Buffer{16, md5.data()},
      fileIdBuffer{16, fileId.data()};
  Text image(u"/Applications/Blocked.app/Contents/MacOS/Blocked");
  Throw(kPreBlockFileContext, 6, &pid, 159, &fileIdBuffer, 46, &sha256Buffer, 50, &sha1Buffer, 51, &md5Buffer, 300,
        &usn, 13, &image.string, 420, &handle);
  Filter::UnregisterDecisionRecord(handle);

  EXPECT_EQ(record[28], 0x3) << "decided and denied";
  std::uint32_t status = 0;
  std::memcpy(&status, record + 8, 4);
  EXPECT_EQ(status, 0xC0000022u);
  const std::vector<Recorded> reports = seen_.OfType(kModuleBlocked);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].numbers.at(6), 30u);
  EXPECT_EQ(reports[0].buffers.at(46), sha256);
}

}  // namespace

// The core actors' rows of the program's class table on the embedded configuration "Zero": the core
// started over those rows (every class not built yet, and the bus bridge, stood in by a recorder) and
// the routes generated from Zero's source deliver each actor its events; what the actors answer
// reaches the bus bridge's receiver slot.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Source/Core/Component/ActivatableClass.h"
#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Component/ComponentManager.h"
#include "Source/Core/EventBus/IEventBus.h"
#include "Source/Core/Events/EventInterfaces.h"
#include "Source/Core/Events/IUidState.h"
#include "Source/Core/Events/PopulateEvent.h"
#include "Source/Core/Filters/DecisionRecords.h"
#include "Source/Core/Startup/QVFConfigVM.h"
#include "Source/Core/Tracing/Trace.h"
#include "Source/Engine/SituationalModel/ResultSet.h"
#include "Source/Morvekd/Program/ClassTable/DaemonClassTable.h"
#include "Tests/Platform/Root/TemporaryRoot.h"
#include "Tests/Source/Core/Component/TestComponents.h"
#include "Tests/Source/Core/Component/ZeroClassTable.h"
#include "Tests/Source/Core/Configuration/ZeroSupport.h"
#include "Tests/Source/Core/Files/TempDir.h"

namespace {

// What reached the stand-ins: the type of every event and its TargetFileName or DomainName text.
struct Seen {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<std::uint32_t, std::u16string>> events;
  std::atomic<int> fileAnswers{0};  // FileInfoMacV3 events seen

  bool WaitFor(std::uint32_t type, const std::u16string& text) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(20), [&] {
      for (const auto& event : events) {
        if (event.first == type && (text.empty() || event.second == text)) return true;
      }
      return false;
    });
  }
};

Seen* gSeen = nullptr;
// The unique-id service Zero hands its event sources.
std::atomic<SituationalModel::IUidState*> gUids{nullptr};

std::u16string TextOf(IEvent* event, std::uint16_t fieldId) {
  const auto* text = static_cast<const UNICODE_STRING*>(event->GetFieldPointer(fieldId));
  if (text == nullptr || text->Buffer == nullptr) return {};
  return std::u16string(text->Buffer, text->Length / 2u);
}

class Recorder : public TestComponents::EveryRole {
 public:
  using EveryRole::EveryRole;
  NTSTATUS ProcessEvent2(_EVENTBUS_CONTEXT*, IEvent* event, std::uint64_t) override {
    std::u16string text = TextOf(event, 15);
    if (text.empty()) text = TextOf(event, 297);
    if (gSeen != nullptr) {
      if (event->GetEventType() == 0x118000E3) ++gSeen->fileAnswers;
      std::lock_guard guard(gSeen->lock);
      gSeen->events.emplace_back(event->GetEventType(), std::move(text));
      gSeen->changed.notify_all();
    }
    return STATUS_SUCCESS;
  }
  NTSTATUS ReceiveInterface(std::uint32_t classId, std::uint32_t interfaceId, void* interface) override {
    if (classId == ClassIds::kSituationalModelUid && interfaceId == SituationalModel::IUidState::kInterfaceId) {
      gUids = static_cast<SituationalModel::IUidState*>(interface);
    }
    return STATUS_SUCCESS;
  }
};

// The program's rows of the actors under test, the core's own classes, recorders for the rest.
std::span<const Com::ClassTableRow> Classes() {
  static const std::vector<Com::ClassTableRow> rows = [] {
    std::vector<Com::ClassTableRow> built = ZeroClasses::CoreRows();
    for (const Com::ClassTableRow& row : Morvekd::DaemonClassTable()) {
      if (row.classId == ClassIds::kFileInfoActor || row.classId == ClassIds::kDnsParsingActor ||
          row.classId == ClassIds::kSimpleBlockActor || row.classId == ClassIds::kConfigurationLoadedActor ||
          row.classId == ClassIds::kHardwareInfoManager || row.classId == ClassIds::kResultSet ||
          row.classId == ClassIds::kSituationalModelUid) {
        built.push_back(row);
      }
    }
    return ZeroClasses::Table(&ActivatableClass<Recorder, 0>::CreateInstance, built);
  }();
  return rows;
}

class CoreActorsOnZero : public ::testing::Test {
 protected:
  void SetUp() override {
    gSeen = &seen_;
    vm_ = QVFConfigVM::initWithServices(QVFConfigVM::Services::Default(Classes()));
    ASSERT_TRUE(vm_->startWithTraceLevel(kQvTraceLevelError));
    void* bus = nullptr;
    ASSERT_EQ(GetEventBusByContext(nullptr, IEventBus::kInterfaceId, &bus), STATUS_SUCCESS);
    bus_ = static_cast<IEventBus*>(bus);
  }
  void TearDown() override {
    if (bus_ != nullptr) bus_->Release();
    if (vm_) vm_->stop();
    gSeen = nullptr;
    gUids = nullptr;
  }

  // Builds an event of `type` from (field id, value) pairs ended by 0 and throws it on the bus.
  template <typename... Pairs>
  void Throw(_QV_EVENT_TYPE type, Pairs... pairs) {
    IPopulateEvent* populator = nullptr;
    ASSERT_EQ(Events::PopulateEvent::CreatePopulator(nullptr, &populator), STATUS_SUCCESS);
    IEvent* event = nullptr;
    ASSERT_EQ(populator->FastPopulate(type, bus_, &event, pairs..., 0), STATUS_SUCCESS);
    populator->Release();
    bus_->QVThrow(event);
  }

  Seen seen_;
  std::shared_ptr<QVFConfigVM> vm_;
  IEventBus* bus_ = nullptr;
};

// The core throws the configuration-loaded event when it activates Zero's bus; the actor answers with
// its three announcements, the agent's built with the hardware-information row.
TEST_F(CoreActorsOnZero, TheLoadedConfigurationIsAnnouncedTowardsTheBusBridge) {
  EXPECT_TRUE(seen_.WaitFor(0x168000AC, u"")) << "no AgentOnlineMacV13";
  EXPECT_TRUE(seen_.WaitFor(0x1180014E, u"")) << "no OsVersionInfoMacV3";
  EXPECT_TRUE(seen_.WaitFor(0x11000159, u"")) << "no HostDomainAndBootInfoMacV2";
}

TEST_F(CoreActorsOnZero, AFileInformationRequestIsAnsweredTowardsTheBusBridge) {
  TempDir dir;
  const std::string path = dir.Write("hello", "hello, world");
  std::u16string name(path.begin(), path.end());
  UNICODE_STRING text{static_cast<std::uint16_t>(name.size() * 2), static_cast<std::uint16_t>(name.size() * 2),
                      name.data()};
  const std::int64_t time = 133000000000000000;
  const std::uint64_t pid = 10, tid = 11;
  Throw(0x120000E2, 15, &text, 1, &time, 2, &pid, 3, &tid);  // FileInfoRequestMacV4
  EXPECT_TRUE(seen_.WaitFor(0x118000E3, name)) << "no FileInfoMacV3 reached the bus bridge";
}

TEST_F(CoreActorsOnZero, ADnsQueryInNetworkDataIsReportedTowardsTheBusBridge) {
  // example.org, type A.
  std::vector<std::uint8_t> query = {0xAB, 0xCD, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 7,    'e',  'x',  'a',  'm',  'p',  'l',  'e',
                                     3,    'o',  'r',  'g',  0,    0x00, 0x01, 0x00, 0x01};
  _SIZED_BUFFER payload{static_cast<std::uint32_t>(query.size()), query.data()};
  const std::uint64_t pid = 20, counts = 0;
  const std::int64_t time = 133000000000000000;
  const std::uint8_t udp = 17, outbound = 1, inContext = 0;
  const std::uint32_t flags = 0, local = 0x0100007F, remote = 0x0100007F;
  const std::uint16_t localPort = 40000, remotePort = 53;
  Throw(0x14800221, 2, &pid, 1, &time, 167, &udp, 166, &flags, 171, &local, 172, &remote, 168, &localPort, 169,
        &remotePort, 170, &outbound, 471, &inContext, 462, &counts, 463, &counts, 857, &payload);
  EXPECT_TRUE(seen_.WaitFor(0x1080017E, u"example.org")) << "no DnsRequestMacV1 reached the bus bridge";
}

// Zero's bus service is the situational model's unique-id service: the disk arbitration source gets
// it, and without a kernel policy it has no unique ids. Result sets are made in Zero's context.
TEST_F(CoreActorsOnZero, TheSituationalModelRowsServeZero) {
  SituationalModel::IUidState* uids = gUids.load();
  ASSERT_NE(uids, nullptr) << "the event source got no unique-id service";
  std::uint64_t uid = 7;
  EXPECT_EQ(uids->GetUidForId(2, 0x10800001, 1, &uid), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(uid, 7u);

  void* populate = nullptr;
  ASSERT_EQ(Com::CreateClassInstance(bus_->GetConfigurationContext(), ClassIds::kResultSet,
                                     SituationalModel::ISmPopulateResultSet::kInterfaceId, &populate),
            STATUS_SUCCESS);
  auto* results = static_cast<SituationalModel::ISmPopulateResultSet*>(populate);
  EXPECT_EQ(results->SetColumnCount(1), STATUS_SUCCESS);
  SituationalModel::_SM_ATTRIBUTE* row = nullptr;
  EXPECT_EQ(results->AllocateRow(&row), STATUS_SUCCESS);
  results->Release();
}

// The program's row of `classId`.
Com::ClassTableRow DaemonRow(std::uint32_t classId) {
  for (const Com::ClassTableRow& row : Morvekd::DaemonClassTable()) {
    if (row.classId == classId) return row;
  }
  ADD_FAILURE() << "no row " << std::hex << classId;
  return {classId, "missing", &Com::ClassNotBuilt};
}

// Zero neither lists nor routes to a simple block actor (a configuration that wants one does): the
// program's row creates it in Zero's configuration context, and it decides a live record of this
// process for an event built on Zero's bus.
TEST_F(CoreActorsOnZero, TheSimpleBlockRowCreatesAnActorThatDeniesOnZerosBus) {
  IComponent* component = nullptr;
  ASSERT_EQ(DaemonRow(ClassIds::kSimpleBlockActor).factory(bus_->GetConfigurationContext(), &component),
            STATUS_SUCCESS);
  void* receiver = nullptr;
  ASSERT_EQ(component->QueryInterface(IEventReceiver::kInterfaceId, &receiver), STATUS_SUCCESS);
  component->Release();
  std::uint8_t record[32] = {0xD0, 1, 32, 0};
  const std::uint64_t handle = Filter::RegisterDecisionRecord(record, sizeof record);
  const std::uint64_t pid = 30;
  // Network data of the kernel may carry a blocking context.
  const std::uint64_t counts = 0;
  const std::int64_t time = 133000000000000000;
  const std::uint8_t tcp = 6, outbound = 1, inContext = 0;
  const std::uint32_t flags = 0, address = 0x0100007F;
  const std::uint16_t port = 443;
  IPopulateEvent* populator = nullptr;
  ASSERT_EQ(Events::PopulateEvent::CreatePopulator(nullptr, &populator), STATUS_SUCCESS);
  IEvent* event = nullptr;
  ASSERT_EQ(populator->FastPopulate(0x14800221, bus_, &event, 2, &pid, 1, &time, 167, &tcp, 166, &flags, 171, &address,
                                    172, &address, 168, &port, 169, &port, 170, &outbound, 471, &inContext, 462,
                                    &counts, 463, &counts, 420, &handle, 0),
            STATUS_SUCCESS);
  populator->Release();
  _EVENTBUS_CONTEXT context{bus_, nullptr};
  EXPECT_EQ(static_cast<IEventReceiver*>(receiver)->ProcessEvent(&context, event, 0), STATUS_SUCCESS);
  Filter::UnregisterDecisionRecord(handle);
  EXPECT_EQ(record[24], 0x3) << "decided and denied";
  event->Release();
  static_cast<IEventReceiver*>(receiver)->Release();
}

// The channel processor is one per process and outlives the configurations that name it: once Zero is
// loaded again (the first configuration retired, its component context freed), a downloaded channel file
// is read and checked (its digest through the hash class) in the context of the configuration now running.
// The daemon never starts the registry store, so keeping the file's record is what fails then.
TEST_F(CoreActorsOnZero, TheChannelProcessorWorksInTheContextOfTheRunningConfiguration) {
  TemporaryRoot root;
  std::filesystem::create_directories(root / "Library/QV");
  std::vector<std::uint8_t> file(20, 0);
  const std::uint32_t magic = 0xAAAAAAAA, channel = 40, start = 0, end = 1;
  const std::uint16_t generic = 2;
  std::memcpy(file.data(), &magic, 4);
  std::memcpy(file.data() + 6, &channel, 4);
  std::memcpy(file.data() + 10, &generic, 2);
  std::memcpy(file.data() + 12, &start, 4);
  std::memcpy(file.data() + 16, &end, 4);
  file.insert(file.end(), {'b', 'o', 'd', 'y'});
  const std::string fileName = "C-00000040-00000000-00000001.sys";
  std::ofstream(root / ("Library/QV/" + fileName), std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  std::vector<std::uint8_t> digest(SHA256_DIGEST_LENGTH);
  SHA256(file.data(), file.size(), digest.data());

  bus_->Release();
  bus_ = nullptr;
  ZeroSupport::LoadZeroAgain();
  void* current = nullptr;
  ASSERT_EQ(GetEventBusByContext(nullptr, IEventBus::kInterfaceId, &current), STATUS_SUCCESS);
  bus_ = static_cast<IEventBus*>(current);

  void* receiver = nullptr;
  ASSERT_EQ(Com::CreateClassInstance(bus_->GetConfigurationContext(), ClassIds::kChannelProcessor,
                                     IEventReceiver::kInterfaceId, &receiver),
            STATUS_SUCCESS);
  std::u16string wide(fileName.begin(), fileName.end());
  UNICODE_STRING name{static_cast<std::uint16_t>(wide.size() * 2), static_cast<std::uint16_t>(wide.size() * 2),
                      wide.data()};
  UNICODE_STRING noError{0, 0, nullptr};
  _SIZED_BUFFER hash{static_cast<std::uint32_t>(digest.size()), digest.data()};
  const std::uint32_t status = 0, id = 0;
  const std::uint16_t cloudError = 0;
  IPopulateEvent* populator = nullptr;
  ASSERT_EQ(Events::PopulateEvent::CreatePopulator(nullptr, &populator), STATUS_SUCCESS);
  IEvent* event = nullptr;
  ASSERT_EQ(populator->FastPopulate(0x108001D2, bus_, &event, 15, &name, 4, &status, 63, &noError, 66, &cloudError, 46,
                                    &hash, 47, &id, 0),
            STATUS_SUCCESS);
  populator->Release();
  _EVENTBUS_CONTEXT context{bus_, nullptr};
  EXPECT_EQ(static_cast<IEventReceiver*>(receiver)->ProcessEvent(&context, event, 0), STATUS_STORE_NOT_STARTED);
  event->Release();
  static_cast<IEventReceiver*>(receiver)->Release();
}

// Sends file-information requests for one file on whatever bus is current, from a thread of its own, until
// it is stopped. Throttled, it keeps at most 32 requests unanswered (waiting at most 50 ms for answers, so
// requests a retired configuration dropped do not stop it); unthrottled, it floods.
class FileRequestSender {
 public:
  FileRequestSender(Seen& seen, const std::string& path, bool throttled)
      : seen_(seen), name_(path.begin(), path.end()), thread_([this, throttled] { Run(throttled); }) {}
  ~FileRequestSender() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int thrown() const { return thrown_.load(); }

 private:
  void Run(bool throttled) {
    UNICODE_STRING text{static_cast<std::uint16_t>(name_.size() * 2), static_cast<std::uint16_t>(name_.size() * 2),
                        name_.data()};
    const std::uint64_t pid = 40, tid = 1;
    const std::int64_t time = 133000000000000000;
    while (!stop_.load()) {
      if (throttled && thrown_.load() - seen_.fileAnswers.load() > 32) {
        std::unique_lock guard(seen_.lock);
        seen_.changed.wait_for(guard, std::chrono::milliseconds(50));
        continue;
      }
      void* current = nullptr;
      if (!NT_SUCCESS(GetEventBusByContext(nullptr, IEventBus::kInterfaceId, &current))) {
        std::this_thread::yield();
        continue;
      }
      auto* bus = static_cast<IEventBus*>(current);
      IPopulateEvent* populator = nullptr;
      if (NT_SUCCESS(Events::PopulateEvent::CreatePopulator(nullptr, &populator))) {
        IEvent* event = nullptr;
        if (NT_SUCCESS(populator->FastPopulate(0x120000E2, bus, &event, 15, &text, 1, &time, 2, &pid, 3, &tid, 0))) {
          bus->QVThrow(event);
          ++thrown_;
        }
        populator->Release();
      }
      bus->Release();
    }
  }

  Seen& seen_;
  std::u16string name_;
  std::atomic<bool> stop_{false};
  std::atomic<int> thrown_{0};
  std::thread thread_;
};

using CoreActorsOnZeroConcurrency = CoreActorsOnZero;

// Zero is loaded again twice while a bus thread keeps sending file-information requests: each
// configuration's file information actor (its worker holding a batch, the bus it answers on retiring)
// goes with its configuration, and the new one answers.
TEST_F(CoreActorsOnZeroConcurrency, ReloadsWhileFileRequestsFlowLeaveTheNewConfigurationAnswering) {
  TempDir dir;
  FileRequestSender sender(seen_, dir.Write("flowing", std::string(200000, 'f')), true);
  // The retiring bus waits for its last holder: the fixture's reference goes first.
  bus_->Release();
  bus_ = nullptr;
  for (int round = 0; round < 2; ++round) {
    ZeroSupport::LoadZeroAgain();

    // The configuration loaded now answers a request of its own.
    const std::string path = dir.Write("after" + std::to_string(round), "reloaded");
    std::u16string wide(path.begin(), path.end());
    UNICODE_STRING text{static_cast<std::uint16_t>(wide.size() * 2), static_cast<std::uint16_t>(wide.size() * 2),
                        wide.data()};
    void* current = nullptr;
    ASSERT_EQ(GetEventBusByContext(nullptr, IEventBus::kInterfaceId, &current), STATUS_SUCCESS);
    bus_ = static_cast<IEventBus*>(current);
    const std::uint64_t pid = 41, tid = 2;
    const std::int64_t time = 133000000000000000;
    Throw(0x120000E2, 15, &text, 1, &time, 2, &pid, 3, &tid);
    bus_->Release();
    bus_ = nullptr;
    EXPECT_TRUE(seen_.WaitFor(0x118000E3, wide)) << "no answer after reload " << round;
  }
  sender.Stop();
  EXPECT_GT(sender.thrown(), 0);
}

// The core is stopped while requests flood in faster than the worker hashes them. The retiring bus waits
// for the worker's reference; the worker must let go once the bus is stopping rather than first serve
// (for nobody) every request it had already taken.
TEST_F(CoreActorsOnZeroConcurrency, AStopUnderAFloodOfFileRequestsComesBackPromptly) {
  TempDir dir;
  // 16 MiB to hash for each request: the worker serves tens a second while thousands arrive.
  FileRequestSender sender(seen_, dir.Write("flooding", std::string(16 << 20, 'f')), false);
  bus_->Release();
  bus_ = nullptr;
  // A backlog: thousands of requests taken and waiting.
  while (sender.thrown() < 3000) std::this_thread::yield();
  auto stopped = std::async(std::launch::async, [&] { vm_->stop(); });
  const bool prompt = stopped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  sender.Stop();
  stopped.wait();
  EXPECT_TRUE(prompt) << "the core took more than 20 s to stop under a flood of requests";
  vm_.reset();
}

}  // namespace

#pragma once
// Channel files built in memory, a bus that records what is thrown, a consumer that records what it is
// told, and a fixture with a started registry store and a component manager under a temporary root.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Source/Core/Channels/ChannelProcessor.h"
#include "Source/Core/Component/ActivatableClass.h"
#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Events/EventInterfaces.h"
#include "Source/Core/Registry/Registry.h"
#include "Source/Core/Sync/Callbacks.h"
#include "Source/Core/Tags/ITagCollection.h"
#include "Tests/Platform/Root/TemporaryRoot.h"
#include "Tests/Source/Core/DaemonManagerTest.h"
#include "Tests/Source/Core/Events/ManifestBus.h"
#include "Tests/Source/Core/Registry/RegistryTestSupport.h"

namespace ChannelTest {

using Bytes = std::vector<std::uint8_t>;

inline void PutLe(Bytes& b, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline Bytes Header(std::uint32_t channel, std::uint16_t type, std::uint32_t start, std::uint32_t end,
                    std::uint32_t magic = 0xAAAAAAAA) {
  Bytes b(20);
  PutLe(b, 0, magic, 4);
  PutLe(b, 6, channel, 4);
  PutLe(b, 10, type, 2);
  PutLe(b, 12, start, 4);
  PutLe(b, 16, end, 4);
  return b;
}

// A generic channel file: header and `body`.
inline Bytes GenericFile(std::uint32_t channel, std::uint32_t start, std::uint32_t end, const std::string& body = "x") {
  Bytes b = Header(channel, 2, start, end);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

struct TagEntry {
  std::vector<std::uint64_t> tags;
  Bytes hash;
};

// A tag channel file laid out as the format has it: header, the add and remove list slots, then per
// list its 12-byte record, its 20-byte entries, their 12-byte tag items, the 8-byte tag values and the
// hashes. Every slot is a link of one chain in ascending order. Offsets of the parts are kept so a test
// can corrupt one.
class TagFile {
 public:
  TagFile(std::uint32_t channel, std::uint32_t start, std::uint32_t end) : bytes_(Header(channel, 1, start, end)) {
    bytes_.resize(36);
    slots_ = {{20, 0}, {28, 0}};
  }

  TagFile& Add(std::vector<TagEntry> entries) { return List(20, std::move(entries)); }
  TagFile& Remove(std::vector<TagEntry> entries) { return List(28, std::move(entries)); }

  // The chained file.
  Bytes Build() const {
    Bytes b = bytes_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> slots = slots_;
    std::sort(slots.begin(), slots.end());
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const std::uint32_t next = i + 1 < slots.size() ? slots[i + 1].first - slots[i].first : 0;
      PutLe(b, slots[i].first, slots[i].second, 4);
      PutLe(b, slots[i].first + 4, next, 4);
    }
    return b;
  }

  // Offsets of the last list's record and of its first entry.
  std::uint32_t lastList = 0;
  std::uint32_t lastEntries = 0;
  std::uint32_t lastItems = 0;

 private:
  std::uint32_t Append(std::size_t size) {
    const auto at = static_cast<std::uint32_t>(bytes_.size());
    bytes_.resize(bytes_.size() + size);
    return at;
  }
  void Slot(std::uint32_t at, std::uint32_t target) {
    for (auto& s : slots_) {
      if (s.first == at) {
        s.second = target;
        return;
      }
    }
    slots_.push_back({at, target});
  }

  TagFile& List(std::uint32_t slot, std::vector<TagEntry> entries) {
    lastList = Append(12);
    Slot(slot, lastList);
    PutLe(bytes_, lastList, entries.size(), 4);
    lastEntries = Append(20 * entries.size());
    Slot(lastList + 4, entries.empty() ? 0 : lastEntries);
    for (std::size_t e = 0; e < entries.size(); ++e) {
      const std::uint32_t entry = lastEntries + static_cast<std::uint32_t>(20 * e);
      const auto& tags = entries[e].tags;
      const std::uint32_t items = Append(12 * tags.size());
      if (e == 0) lastItems = items;
      PutLe(bytes_, entry, tags.size(), 2);
      Slot(entry + 2, tags.empty() ? 0 : items);
      for (std::size_t t = 0; t < tags.size(); ++t) {
        const std::uint32_t item = items + static_cast<std::uint32_t>(12 * t);
        const std::uint32_t value = Append(8);
        PutLe(bytes_, value, tags[t], 8);
        PutLe(bytes_, item, 3, 2);
        PutLe(bytes_, item + 2, 8, 2);
        Slot(item + 4, value);
      }
      const std::uint32_t hash = Append(entries[e].hash.size());
      std::copy(entries[e].hash.begin(), entries[e].hash.end(), bytes_.begin() + hash);
      PutLe(bytes_, entry + 10, entries[e].hash.size(), 2);
      Slot(entry + 12, entries[e].hash.empty() ? 0 : hash);
    }
    return *this;
  }

  Bytes bytes_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> slots_;
};

inline Bytes Sha256(const Bytes& b) {
  Bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(b.data(), b.size(), digest.data());
  return digest;
}

inline Bytes Filled(std::size_t n, std::uint8_t value) { return Bytes(n, value); }

inline std::string FileName(std::uint32_t channel, std::uint32_t start, std::uint32_t end) {
  char text[40];
  std::snprintf(text, sizeof text, "C-%08u-%08u-%08u.sys", channel, start, end);
  return text;
}

// A UTF-16 counted string over its own storage.
using Wide = RegistryTest::Name;

// Interface I on an object the test owns: references are not counted and no other interface is answered.
template <typename I>
class Unowned : public I {
 public:
  std::uint32_t AddRef() override { return 2; }
  std::uint32_t Release() override { return 1; }
  std::uint32_t GetRefCountUnsafe() override { return 1; }
  NTSTATUS QueryInterface(std::uint32_t, void** out) override {
    *out = nullptr;
    return STATUS_NOINTERFACE;
  }
  void* GetConfigurationContext() override { return nullptr; }
};

// A received event with the fields a test gives it (pointers to values in their in-memory form).
class FieldEvent final : public Unowned<IEvent> {
 public:
  explicit FieldEvent(std::uint32_t type) : type_(type) {}
  _QV_EVENT_TYPE GetEventType() override { return type_; }
  void* GetFieldPointer(std::uint16_t id) override {
    const auto found = fields_.find(id);
    return found == fields_.end() ? nullptr : found->second;
  }
  NTSTATUS Marshal() override { return STATUS_SUCCESS; }
  bool IsSyntheticEvent() override { return false; }

  void Set(std::uint16_t id, void* value) { fields_[id] = value; }
  void Drop(std::uint16_t id) { fields_.erase(id); }

 private:
  std::uint32_t type_;
  std::map<std::uint16_t, void*> fields_;
};

// A download-completion event for `name`, announced with `hash`.
class DownloadEvent {
 public:
  DownloadEvent(const std::string& name, const Bytes& hash, std::uint32_t status = 0)
      : name_(name), hash_(hash), status_(status) {
    sized_ = {static_cast<std::uint32_t>(hash_.size()), hash_.data()};
    event.Set(Vuvazariv::kStatusField, &status_);
    event.Set(Vuvazariv::kTargetFileNameField, const_cast<UNICODE_STRING*>(name_.get()));
    event.Set(Vuvazariv::kSha256HashDataField, &sized_);
  }
  FieldEvent event{Vuvazariv::kChannelDataDownloadCompleteEventId};

 private:
  Wide name_;
  Bytes hash_;
  std::uint32_t status_;
  _SIZED_BUFFER sized_{};
};

// One thrown event, read back.
struct Thrown {
  std::uint32_t type = 0;
  std::map<std::uint16_t, std::uint32_t> numbers;  // 352, 353, 354
  Bytes hash;                                      // field 46 or 51
  std::vector<std::uint64_t> tags;                 // field 337
};

// The manifest's metadata; throws are recorded and the event released. Event types needed on the bus
// can be chosen (all by default).
class RecordingBus final : public EventsTest::ManifestBus {
 public:
  void QVThrow(IEvent* event) override {
    Thrown t;
    t.type = event->GetEventType();
    for (std::uint16_t id :
         {Vuvazariv::kChannelIdField, Vuvazariv::kChannelVersionField, Vuvazariv::kChannelVersionRequiredField}) {
      if (auto* v = static_cast<std::uint32_t*>(event->GetFieldPointer(id))) t.numbers[id] = *v;
    }
    for (std::uint16_t id : {Vuvazariv::kSha256HashDataField, Vuvazariv::kMd5HashDataField}) {
      if (auto* v = static_cast<_SIZED_BUFFER*>(event->GetFieldPointer(id)))
        t.hash.assign(v->Buffer, v->Buffer + v->Length);
    }
    if (auto* field = static_cast<Tags::ITagCollection**>(event->GetFieldPointer(Vuvazariv::kTagsField))) {
      std::uint8_t context[8];
      std::uint32_t length = 8;
      _QV_TAG tag{};
      for (NTSTATUS s = (*field)->GetFirstTag(0, context, &length, &tag); s == STATUS_SUCCESS;
           s = (*field)->GetNextTag(context, &length, &tag)) {
        t.tags.push_back(tag.Value);
      }
    }
    event->Release();
    {
      std::lock_guard guard(lock_);
      thrown_.push_back(t);
    }
    // A receiver that runs on the throwing thread.
    if (onThrow) onThrow(t);
  }
  NTSTATUS IsEventNeeded(_QV_EVENT_TYPE type) override {
    return needed_ || type == Vuvazariv::kChannelVersionRequiredEventId ? STATUS_QV_EVENT_NEEDED
                                                                        : STATUS_QV_EVENT_NOT_NEEDED;
  }

  void SetTagEventsNeeded(bool needed) { needed_ = needed; }
  std::function<void(const Thrown&)> onThrow;
  std::vector<Thrown> Take() {
    std::lock_guard guard(lock_);
    return std::exchange(thrown_, {});
  }

 private:
  std::mutex lock_;
  std::vector<Thrown> thrown_;
  bool needed_ = true;
};

// What a consumer was told, one line per call: "file c s-e size" or "uptodate c v".
class Consumer final : public Unowned<IChannelNotification> {
 public:
  NTSTATUS ProcessingChannelFile(IEventBus*, std::uint32_t channel, _CHANNEL_DATA_FILE_HEADER* file,
                                 std::uint64_t size) override {
    Add("file " + std::to_string(channel) + " " + std::to_string(file->StartVersion) + "-" +
        std::to_string(file->EndVersion) + " " + std::to_string(size));
    return STATUS_SUCCESS;
  }
  NTSTATUS ChannelUpToDate(IEventBus*, std::uint32_t channel, std::uint32_t version) override {
    Add("uptodate " + std::to_string(channel) + " " + std::to_string(version));
    if (onUpToDate) onUpToDate();
    return STATUS_SUCCESS;
  }
  std::vector<std::string> Take() {
    std::lock_guard guard(lock_);
    return std::exchange(log_, {});
  }
  std::function<void()> onUpToDate;

 private:
  void Add(std::string line) {
    std::lock_guard guard(lock_);
    log_.push_back(std::move(line));
  }
  std::mutex lock_;
  std::vector<std::string> log_;
};

// A temporary root with the base directory, the named callbacks, a component manager over the daemon's
// classes and, unless a test says otherwise, a started registry store.
class ChannelFixture : public DaemonManagerTest {
 protected:
  void SetUp() override {
    DaemonManagerTest::SetUp();
    root_.emplace();
    std::filesystem::create_directories(Base());
    ASSERT_EQ(InitializeCallbacks(), STATUS_SUCCESS);
    if (startRegistry_) {
      ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
    }
    CreateProcessor();
  }
  void CreateProcessor() {
    ASSERT_EQ(Com::CreateClassInstance(context_, ClassIds::kChannelProcessor, Vuvazariv::ILightning::kInterfaceId,
                                       reinterpret_cast<void**>(&lightning_)),
              STATUS_SUCCESS);
    ASSERT_EQ(lightning_->QueryInterface(IEventReceiver::kInterfaceId, reinterpret_cast<void**>(&receiver_)),
              STATUS_SUCCESS);
    ASSERT_EQ(lightning_->QueryInterface(IChannelNotificationRegistration::kInterfaceId,
                                         reinterpret_cast<void**>(&registration_)),
              STATUS_SUCCESS);
  }
  // Drops the fixture's references: the processor goes with the last one.
  void ReleaseProcessor() {
    for (IComponent* c : std::initializer_list<IComponent*>{registration_, receiver_, lightning_}) {
      if (c != nullptr) c->Release();
    }
    registration_ = nullptr;
    receiver_ = nullptr;
    lightning_ = nullptr;
  }
  void TearDown() override {
    ReleaseProcessor();
    using ProcessorClass = ActivatableClass<Vuvazariv::ChannelProcessor, kActivationSingleton>;
    EXPECT_EQ(ProcessorClass::CurrentSingleton(), nullptr);
    (void)QvRegistryFinalize();
    DestroyCallbacks();
    root_.reset();
    DaemonManagerTest::TearDown();
  }

  std::string Base() const { return *root_ / "Library/QV"; }
  std::string PathOf(const std::string& name) const { return Base() + "/" + name; }

  // Writes `bytes` as `name` in the base directory.
  void Place(const std::string& name, const Bytes& bytes) const {
    std::ofstream(PathOf(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Places the file under its channel file name and hands the download event to the processor.
  NTSTATUS Download(const Bytes& bytes) {
    std::uint32_t channel = 0, start = 0, end = 0;
    std::memcpy(&channel, bytes.data() + 6, 4);
    std::memcpy(&start, bytes.data() + 12, 4);
    std::memcpy(&end, bytes.data() + 16, 4);
    const std::string name = FileName(channel, start, end);
    Place(name, bytes);
    return Deliver(name, Sha256(bytes));
  }
  NTSTATUS Deliver(const std::string& name, const Bytes& hash) {
    DownloadEvent download(name, hash);
    return Process(download.event);
  }
  NTSTATUS Process(IEvent& event) {
    _EVENTBUS_CONTEXT context{&bus_, nullptr};
    return receiver_->ProcessEvent(&context, &event, 0);
  }
  void* Register(std::uint32_t channel, Consumer& consumer) {
    void* handle = nullptr;
    EXPECT_EQ(registration_->RegisterChannelNotification(channel, &consumer, &handle), STATUS_SUCCESS);
    return handle;
  }
  std::uint32_t Active(std::uint32_t channel) {
    std::uint32_t version = 0xFFFFFFFF;
    EXPECT_EQ(lightning_->GetActiveChannelVersion(channel, &version), STATUS_SUCCESS);
    return version;
  }
  std::uint32_t Available(std::uint32_t channel) {
    std::uint32_t version = 0xFFFFFFFF;
    EXPECT_EQ(lightning_->GetAvailableChannelVersion(channel, &version), STATUS_SUCCESS);
    return version;
  }

  bool startRegistry_ = true;
  std::optional<TemporaryRoot> root_;  // set up after the component manager and taken down before it
  RecordingBus bus_;
  Vuvazariv::ILightning* lightning_ = nullptr;
  IEventReceiver* receiver_ = nullptr;
  IChannelNotificationRegistration* registration_ = nullptr;
};

// The version-required event (channel, active, requested) as a recorded throw.
inline bool IsVersionRequired(const Thrown& t, std::uint32_t channel, std::uint32_t active, std::uint32_t requested) {
  return t.type == Vuvazariv::kChannelVersionRequiredEventId && t.numbers.at(352) == channel &&
         t.numbers.at(353) == active && t.numbers.at(354) == requested;
}

}  // namespace ChannelTest

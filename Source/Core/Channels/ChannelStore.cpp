#include "Source/Core/Channels/ChannelStore.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "Source/Core/Strings/TextForms.h"

namespace Vuvazariv {
namespace {

UNICODE_STRING Attribute(const char16_t* name, std::uint16_t chars) {
  return {static_cast<std::uint16_t>(chars * 2), static_cast<std::uint16_t>(chars * 2), const_cast<char16_t*>(name)};
}
const UNICODE_STRING kStartAttribute = Attribute(u"start", 5);
const UNICODE_STRING kEndAttribute = Attribute(u"end", 3);
const UNICODE_STRING kHashAttribute = Attribute(u"hash", 4);

bool Before(const _CHANNEL_RECORD& a, const _CHANNEL_RECORD& b) {
  return a.StartVersion != b.StartVersion ? a.StartVersion < b.StartVersion : a.EndVersion < b.EndVersion;
}

// "{ssssssss-eeeeeeee}" and its terminator.
using RecordName = FixedName<40>;

// One channel's collection, opened for the time of one operation. Closing the collection and the store
// writes the store's file.
class ChannelCollection {
 public:
  explicit ChannelCollection(const _STM_STORAGE_CALLBACKS* callbacks) : callbacks_(callbacks) {}
  ~ChannelCollection() { (void)Close(); }
  ChannelCollection(const ChannelCollection&) = delete;
  ChannelCollection& operator=(const ChannelCollection&) = delete;

  NTSTATUS Open(std::uint32_t channelId) {
    if (!StmCallbacksVersionOk(callbacks_)) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = callbacks_->OpenStore(&GUID_CHANNEL_ROOT_STORE, nullptr, &store_);
    if (!NT_SUCCESS(status)) {
      store_ = nullptr;
      return status;
    }
    const GUID id{channelId, 0, 0, {}};
    status = callbacks_->OpenCollection(store_, 0, &id, &collection_);
    if (!NT_SUCCESS(status)) {
      collection_ = nullptr;
      return status;
    }
    status = callbacks_->OpenPartition(collection_, 0, &partition_);
    if (!NT_SUCCESS(status)) partition_ = nullptr;
    return status;
  }

  // Closes what Open opened, which writes the store's file: the first failure, so that a deletion that
  // did not reach the disk is reported (the deleted records would come back at the next start).
  NTSTATUS Close() {
    NTSTATUS status = STATUS_SUCCESS;
    const auto keepFirst = [&status](NTSTATUS closed) {
      if (NT_SUCCESS(status)) status = closed;
    };
    if (partition_ != nullptr) keepFirst(callbacks_->ClosePartition(std::exchange(partition_, nullptr)));
    if (collection_ != nullptr) keepFirst(callbacks_->CloseCollection(std::exchange(collection_, nullptr)));
    if (store_ != nullptr) keepFirst(callbacks_->CloseStore(std::exchange(store_, nullptr)));
    return status;
  }

  // Reads the three attributes of a stored record; false when one is missing or of another length.
  bool Read(void* record, std::uint32_t channelId, _CHANNEL_RECORD* out) const {
    out->ChannelId = channelId;
    return ReadExactly(record, &kStartAttribute, &out->StartVersion, sizeof out->StartVersion) &&
           ReadExactly(record, &kEndAttribute, &out->EndVersion, sizeof out->EndVersion) &&
           ReadExactly(record, &kHashAttribute, out->Hash, sizeof out->Hash);
  }

  // Calls `visit(record handle, readable, contents)` for every stored record until it returns false;
  // false when the walk was stopped.
  template <typename Visit>
  NTSTATUS ForEach(std::uint32_t channelId, Visit visit, bool* stopped) const {
    *stopped = false;
    void* enumeration = nullptr;
    NTSTATUS status = callbacks_->OpenEnumeration(partition_, nullptr, &enumeration);
    if (!NT_SUCCESS(status)) return status;
    void* record = nullptr;
    for (status = StmFindFirstRecord(callbacks_, enumeration, &record); NT_SUCCESS(status);
         status = callbacks_->FindNextRecord(enumeration, &record)) {
      _CHANNEL_RECORD contents{};
      const bool readable = Read(record, channelId, &contents);
      if (!visit(record, readable, contents)) {
        *stopped = true;
        break;
      }
    }
    (void)callbacks_->CloseEnumeration(enumeration);
    return STATUS_SUCCESS;
  }

  NTSTATUS Write(const _CHANNEL_RECORD& record) const {
    RecordName name;
    NTSTATUS status = TranslateChannelVersionsToUnicodeString(record.StartVersion, record.EndVersion, name.Reset());
    if (!NT_SUCCESS(status)) return status;
    void* handle = nullptr;
    status = callbacks_->CreateRecord(partition_, name.Get(), 0, &handle, nullptr);
    if (!NT_SUCCESS(status)) return status;
    std::uint32_t start = record.StartVersion;
    std::uint32_t end = record.EndVersion;
    std::uint8_t hash[kSha256Size];
    std::memcpy(hash, record.Hash, sizeof hash);
    _STM_DATA_DESCRIPTOR values[] = {{&start, sizeof start, 0, 0}, {&end, sizeof end, 0, 0}, {hash, sizeof hash, 0, 0}};
    const UNICODE_STRING* names[] = {&kStartAttribute, &kEndAttribute, &kHashAttribute};
    for (std::size_t i = 0; i < std::size(values) && NT_SUCCESS(status); ++i) {
      status = callbacks_->WriteAttribute(handle, names[i], &values[i]);
    }
    if (!NT_SUCCESS(status)) {
      (void)callbacks_->DeleteRecord(handle);
      return status;
    }
    return callbacks_->CloseRecord(handle);
  }

  // Deletes the stored record of (start, end); an absent record is no failure.
  NTSTATUS Delete(std::uint32_t start, std::uint32_t end) const {
    RecordName name;
    NTSTATUS status = TranslateChannelVersionsToUnicodeString(start, end, name.Reset());
    if (!NT_SUCCESS(status)) return status;
    void* handle = nullptr;
    status = callbacks_->OpenRecord(partition_, name.Get(), &handle);
    if (status == STATUS_NOT_FOUND) return STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) return status;
    return callbacks_->DeleteRecord(handle);
  }

 private:
  bool ReadExactly(void* record, const UNICODE_STRING* name, void* buffer, std::uint32_t length) const {
    _STM_DATA_DESCRIPTOR value{buffer, length, 0, 0};
    return NT_SUCCESS(callbacks_->ReadAttribute(record, name, &value)) && value.Status == STATUS_SUCCESS &&
           value.DataLength == length;
  }

  const _STM_STORAGE_CALLBACKS* callbacks_;
  void* store_ = nullptr;
  void* collection_ = nullptr;
  void* partition_ = nullptr;
};

}  // namespace

std::uint32_t Channel::AvailableVersion() const { return pathStart_ == 0 ? pathEnd_ : 0; }

NTSTATUS Channel::RecordFor(std::uint32_t version, const _CHANNEL_RECORD** out) const {
  *out = nullptr;
  if (records_.empty() || pathStart_ != 0 || version >= pathEnd_) return STATUS_NOT_FOUND;
  // Path records overlap where a later one starts before the earlier one ends: the latest start that
  // is not above the version is the closest fit.
  for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
    const _CHANNEL_RECORD& r = it->record;
    if (it->onPath && r.StartVersion <= version && r.EndVersion > version) {
      *out = &r;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_NOT_FOUND;
}

NTSTATUS Channel::Insert(const _CHANNEL_RECORD& record) {
  auto at = std::lower_bound(records_.begin(), records_.end(), record,
                             [](const ChannelStoreRecord& a, const _CHANNEL_RECORD& b) { return Before(a.record, b); });
  if (at != records_.end() && !Before(record, at->record)) {
    at->record = record;
  } else {
    try {
      records_.insert(at, ChannelStoreRecord{record, false});
    } catch (const std::bad_alloc&) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  RebuildPath();
  return STATUS_SUCCESS;
}

void Channel::RebuildPath() {
  for (ChannelStoreRecord& r : records_) r.onPath = false;
  pathStart_ = pathEnd_ = 0;
  if (records_.empty()) return;
  ChannelStoreRecord* last = &records_.front();
  last->onPath = true;
  pathStart_ = last->record.StartVersion;
  std::uint32_t reached = last->record.EndVersion;
  for (std::size_t i = 1; i < records_.size(); ++i) {
    ChannelStoreRecord& r = records_[i];
    if (r.record.EndVersion <= reached) continue;
    if (r.record.StartVersion == last->record.StartVersion) {
      last->onPath = false;  // a longer record from the same start replaces it
    } else if (r.record.StartVersion > reached) {
      break;
    }
    r.onPath = true;
    last = &r;
    reached = r.record.EndVersion;
  }
  pathEnd_ = reached;
}

Channel* ChannelStore::Find(std::uint32_t channelId) {
  for (const auto& channel : channels_) {
    if (channel->Id() == channelId) return channel.get();
  }
  return nullptr;
}

NTSTATUS ChannelStore::Load(std::uint32_t channelId, Channel** out) {
  *out = Find(channelId);
  if (*out != nullptr) return STATUS_SUCCESS;
  ChannelCollection collection(callbacks_);
  NTSTATUS status = collection.Open(channelId);
  if (!NT_SUCCESS(status)) return status;

  // Unreadable records go first; each deletion changes the collection, so the walk starts again.
  const auto* callbacks = callbacks_;
  for (bool deleted = true; deleted;) {
    status = collection.ForEach(
        channelId,
        [callbacks](void* record, bool readable, const _CHANNEL_RECORD&) {
          if (readable) return true;
          (void)callbacks->DeleteRecord(record);
          return false;
        },
        &deleted);
    if (!NT_SUCCESS(status)) return status;
  }

  auto channel = std::unique_ptr<Channel>(new (std::nothrow) Channel(channelId));
  if (channel == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS inserted = STATUS_SUCCESS;
  bool stopped = false;
  status = collection.ForEach(
      channelId,
      [&channel, &inserted](void*, bool readable, const _CHANNEL_RECORD& record) {
        if (readable && record.StartVersion < record.EndVersion) inserted = channel->Insert(record);
        return NT_SUCCESS(inserted);
      },
      &stopped);
  if (!NT_SUCCESS(status)) return status;
  if (!NT_SUCCESS(inserted)) return inserted;
  try {
    channels_.push_back(std::move(channel));
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *out = channels_.back().get();
  return STATUS_SUCCESS;
}

NTSTATUS ChannelStore::Keep(Channel& channel, const _CHANNEL_RECORD& record) {
  if (record.StartVersion >= record.EndVersion) return STATUS_INVALID_PARAMETER;
  ChannelCollection collection(callbacks_);
  NTSTATUS status = collection.Open(channel.Id());
  if (!NT_SUCCESS(status)) return status;
  if (!NT_SUCCESS(status = collection.Write(record))) return status;
  return channel.Insert(record);
}

NTSTATUS ChannelStore::PathUpkeep(Channel& channel, std::uint32_t start, std::uint32_t end) {
  ChannelCollection collection(callbacks_);
  NTSTATUS result = collection.Open(channel.Id());
  auto& records = channel.records_;
  for (auto it = records.begin(); it != records.end();) {
    const _CHANNEL_RECORD& r = it->record;
    if (r.StartVersion != end && (r.StartVersion != start || r.EndVersion == end)) {
      ++it;
      continue;
    }
    if (NT_SUCCESS(result)) result = collection.Delete(r.StartVersion, r.EndVersion);
    it = records.erase(it);
  }
  channel.RebuildPath();
  const NTSTATUS closed = collection.Close();
  return NT_SUCCESS(result) ? closed : result;
}

}  // namespace Vuvazariv

#pragma once
// The channel store: for every channel the list of files it knows (one record per file: start and end
// version and the file's SHA-256), kept in memory sorted by start and then end version, and persisted
// through a table of storage operations (the registry store's in this system). A channel is loaded from
// the store on first use; every change rebuilds its path, the chain of records by which version 0 is
// brought to the highest reachable version.
//
// Persisted form: store GUID_CHANNEL_ROOT_STORE; one collection per channel (GUID: the channel id in the
// first field, zeros elsewhere); one record per file named "{ssssssss-eeeeeeee}" (lower-case hex) with
// the attributes "start" (4 bytes), "end" (4 bytes) and "hash" (32 bytes); everything non-volatile.
//
// Not thread-safe: the channel processor serialises every call under its lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "NtCompat/Guid.h"
#include "NtCompat/Status.h"
#include "Source/Core/Channels/ChannelFile.h"
#include "Source/Core/Storage/StorageCallbacks.h"

// {36903B4A-6F88-46C6-A6F6-3A0DE10F42B9}
inline constexpr GUID GUID_CHANNEL_ROOT_STORE = {
    0x36903B4A, 0x6F88, 0x46C6, {0xA6, 0xF6, 0x3A, 0x0D, 0xE1, 0x0F, 0x42, 0xB9}};

struct _CHANNEL_RECORD {
  std::uint32_t ChannelId;
  std::uint32_t StartVersion;
  std::uint32_t EndVersion;
  std::uint8_t Hash[Vuvazariv::kSha256Size];
};
using CHANNEL_RECORD = _CHANNEL_RECORD;

struct _CHANNEL_CONTEXT {
  std::uint32_t ActiveVersion;
  std::uint32_t RequestedVersion;
};
using CHANNEL_CONTEXT = _CHANNEL_CONTEXT;

namespace Vuvazariv {

struct ChannelStoreRecord {
  _CHANNEL_RECORD record;
  bool onPath = false;
};

class Channel {
 public:
  explicit Channel(std::uint32_t id) : id_(id) {}

  std::uint32_t Id() const { return id_; }
  std::uint32_t PathStart() const { return pathStart_; }
  std::uint32_t PathEnd() const { return pathEnd_; }
  const std::vector<ChannelStoreRecord>& Records() const { return records_; }

  // The path end when the path starts at version 0, else 0.
  std::uint32_t AvailableVersion() const;
  // The on-path record that brings `version` further: STATUS_NOT_FOUND when the path does not start
  // at 0 or `version` is at or above its end.
  NTSTATUS RecordFor(std::uint32_t version, const _CHANNEL_RECORD** out) const;

  // Active and requested version; absent until either is first set.
  std::optional<_CHANNEL_CONTEXT> context;

 private:
  friend class ChannelStore;

  // Inserts in order, replacing a record with the same start and end; rebuilds the path.
  NTSTATUS Insert(const _CHANNEL_RECORD& record);
  void RebuildPath();

  std::uint32_t id_;
  std::uint32_t pathStart_ = 0;
  std::uint32_t pathEnd_ = 0;
  std::vector<ChannelStoreRecord> records_;
};

class ChannelStore {
 public:
  explicit ChannelStore(const _STM_STORAGE_CALLBACKS* callbacks) : callbacks_(callbacks) {}

  // The loaded channel, or null.
  Channel* Find(std::uint32_t channelId);
  // The loaded channel, loading it from the store on first use: records whose attributes cannot be read
  // are deleted from the store, every other record with start below end is taken. The store's status
  // on failure (STATUS_STORE_NOT_STARTED while the registry is not started); the channel stays unknown.
  NTSTATUS Load(std::uint32_t channelId, Channel** out);
  // Writes the record to the store (a failed write deletes it again) and inserts it into the channel.
  // STATUS_INVALID_PARAMETER when its start is not below its end.
  NTSTATUS Keep(Channel& channel, const _CHANNEL_RECORD& record);
  // For a newly arrived generic file from `start` to `end`: deletes every record that starts at `end`,
  // and every record that starts at `start` with another end, from the store and from memory. The
  // first failure of a deletion or of writing the store's file, which would bring the records back
  // at the next start.
  NTSTATUS PathUpkeep(Channel& channel, std::uint32_t start, std::uint32_t end);

  // Known channels in the order they were loaded.
  const std::vector<std::unique_ptr<Channel>>& Channels() const { return channels_; }

 private:
  const _STM_STORAGE_CALLBACKS* callbacks_;
  std::vector<std::unique_ptr<Channel>> channels_;
};

}  // namespace Vuvazariv

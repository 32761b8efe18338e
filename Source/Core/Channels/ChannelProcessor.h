#pragma once
// Vuvazariv::ChannelProcessor (class 0x40E, one instance per process): verifies channel files as they
// are downloaded, keeps every channel's known files in the channel store (persisted through the registry
// store), applies a channel's files in version order, tells the components registered for a channel
// about each generic file and about the version reached, and turns tag channel files into add / remove
// module-tags events. It answers IComponent (1000), IEventReceiver (1004), IConfigContextReceiver (1011),
// ILightning (2200) and IChannelNotificationRegistration (2203).
//
// While the registry store is not started (the daemon never starts it) every operation that needs a
// channel's records fails with STATUS_STORE_NOT_STARTED: no record is kept and no file is applied.
//
// Locking. One recursive lock serialises the ILightning operations, event handling and activation.
// Consumers are called through the named callbacks (key 1) while that lock is held, so the order is:
// processor lock -> callback registry lock (held only between calls) -> any lock a consumer's callback
// takes -> registry store lock (taken and released inside each store operation; it calls nothing out).
// Hence a consumer may call back into the processor from its callback on the same thread (the lock is
// recursive), and may register or unregister from it; but it must not call the processor while holding
// a lock that its callback also takes, nor wait in its callback for another thread that needs the
// processor. Register/UnregisterChannelNotification do not take the processor lock; unregistering
// waits for a running call of that registration to return, so it must not be done while holding a lock
// the callback takes.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "NtCompat/ListEntry.h"
#include "NtCompat/Status.h"
#include "Source/Core/Channels/ChannelFile.h"
#include "Source/Core/Channels/ChannelStore.h"
#include "Source/Core/Channels/ILightning.h"
#include "Source/Core/Component/QVComponent.h"
#include "Source/Core/Sync/Callbacks.h"

namespace Vuvazariv {

inline constexpr std::uint32_t kChannelDataDownloadCompleteEventId = 0x108001D2;
inline constexpr std::uint32_t kChannelProcessorRundownEventId = 0x10800550;
inline constexpr std::uint32_t kChannelVersionRequiredEventId = 0x108001D1;
inline constexpr std::uint32_t kAddModuleTagsEventId = 0x108001A2;
inline constexpr std::uint32_t kRemoveModuleTagsEventId = 0x108001D3;
inline constexpr std::uint32_t kAddMd5ModuleTagsEventId = 0x108001A6;
inline constexpr std::uint32_t kRemoveMd5ModuleTagsEventId = 0x108001A7;

// Fields read and written.
inline constexpr std::uint16_t kStatusField = 4;
inline constexpr std::uint16_t kTargetFileNameField = 15;
inline constexpr std::uint16_t kSha256HashDataField = 46;
inline constexpr std::uint16_t kMd5HashDataField = 51;
inline constexpr std::uint16_t kTagsField = 337;
inline constexpr std::uint16_t kChannelIdField = 352;
inline constexpr std::uint16_t kChannelVersionField = 353;
inline constexpr std::uint16_t kChannelVersionRequiredField = 354;
inline constexpr std::uint16_t kChannelRundownReasonField = 1813;

// Rundown reasons with a meaning of their own: one channel; every channel, once.
inline constexpr std::uint16_t kRundownOneChannel = 1;
inline constexpr std::uint16_t kRundownFirstFull = 3;

// The cleaned-up files of a channel are at least this old.
inline constexpr std::uint32_t kChannelFileCleanUpAgeSeconds = 86400;

enum class ModuleHashKind { None, Sha256, Md5 };
// The module hash kind of a tag channel; None for a channel that carries no tags.
ModuleHashKind TagChannelHashKind(std::uint32_t channel);

// What the named callbacks of key 1 are activated with.
inline constexpr std::uint16_t kChannelNotificationProcessingFile = 1;
inline constexpr std::uint16_t kChannelNotificationUpToDate = 2;
struct _CHANNEL_NOTIFICATION {
  std::uint32_t ChannelId;
  std::uint16_t Kind;
  _CHANNEL_DATA_FILE_HEADER* File;
  std::uint64_t FileSize;
  std::uint32_t Version;
  IEventBus* Bus;
};

class ChannelProcessor
    : public QVComponent<IEventReceiver, ILightning, IChannelNotificationRegistration, IConfigContextReceiver> {
 public:
  explicit ChannelProcessor(void* context);
  ~ChannelProcessor() override;

  // The class-table factory: the first call creates the instance, later ones add a reference to it.
  static NTSTATUS CreateInstance(void* context, IComponent** out);

  // The context set last (the creation context until then).
  void* GetConfigurationContext() override;
  // IConfigContextReceiver: a bus whose configuration names the processor hands it its context when the
  // configuration is committed, so the processor, which outlives configurations, never keeps (and
  // creates its helpers in) the context of a configuration that was retired and freed.
  void SetConfigContext(void* context) override;

  // IEventReceiver: download completions and rundowns; every other type is ignored.
  NTSTATUS ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t parameter) override;

  // ILightning
  NTSTATUS GetAvailableChannelVersion(std::uint32_t channel, std::uint32_t* version) override;
  NTSTATUS SetRequestedChannelVersion(std::uint32_t channel, std::uint32_t version) override;
  // 0 for a channel that is not known or has no active version yet.
  NTSTATUS GetActiveChannelVersion(std::uint32_t channel, std::uint32_t* version) override;
  NTSTATUS ActivateChannel(IEventBus* bus, std::uint32_t channel, std::uint32_t* versionReached) override;

  // IChannelNotificationRegistration. The processor keeps no reference on `notification`: its owner
  // unregisters before it goes away.
  NTSTATUS RegisterChannelNotification(std::uint32_t channel, IChannelNotification* notification,
                                       void** handle) override;
  NTSTATUS UnregisterChannelNotification(void* handle) override;

 private:
  NTSTATUS HandleDownload(IEventBus* bus, IEvent* event);
  NTSTATUS HandleRundown(IEventBus* bus, IEvent* event);
  // Applies the channel's files from its active version on; `arrived` is a file just downloaded, used
  // when it is the one a record asks for. The caller holds the lock.
  NTSTATUS Activate(IEventBus* bus, Channel& channel, const ChannelFile* arrived, std::uint32_t* versionReached);
  NTSTATUS ApplyTagFile(IEventBus* bus, const ChannelFile& file);
  NTSTATUS ThrowTagList(IEventBus* bus, ModuleHashKind kind, const TagList& list, bool add);
  // STATUS_NOT_FOUND for a channel without context.
  NTSTATUS ThrowVersionRequired(IEventBus* bus, const Channel& channel);
  NTSTATUS ThrowEvent(IEventBus* bus, std::uint32_t type, ...);
  void Notify(const _CHANNEL_NOTIFICATION& notification);

  std::recursive_mutex lock_;
  ChannelStore store_;               // guarded by lock_
  bool firstRundownPending_ = true;  // guarded by lock_
  std::atomic<void*> configContext_;
};

}  // namespace Vuvazariv

#pragma once
// Classification::FileClassifier (class 0x3F8): a process-wide configurable receiver that turns its
// configuration blob of hash-to-tag entries into add-module-tags events (0x108001A2).
//
// It acts only when a configuration has been loaded (the ConfigurationLoaded family); every other event,
// its own tag events included, is ignored, so a tag event routed back to it cannot start the walk again.
//
// Building and throwing each event goes through an IModuleTagEventSink: the event bus implements it by
// making a tag set from the entry's tags, building the event with field 46 (hash) and field 337 (tag
// collection) through the populator, and throwing it on the bus of the configuration context.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>

#include "NtCompat/Status.h"

namespace Classification {

inline constexpr std::uint32_t kFileClassifierClassId = 0x3F8;
inline constexpr std::uint32_t kAddModuleTagsEventId = 0x108001A2;
inline constexpr std::uint16_t kConfigurationLoadedBaseId = 0x0AA;

// One entry of the configuration, ready to be thrown.
struct ModuleTagEntry {
  const std::uint8_t* tagValues;  // the entry's 10-byte tag-values record, every pointer checked
  std::span<const std::uint64_t> tags;
  std::span<const std::uint8_t> hash;
};

struct IModuleTagEventSink {
  // Builds and throws one add-module-tags event on the bus of `configurationContext`.
  virtual NTSTATUS ThrowAddModuleTags(void* configurationContext, const ModuleTagEntry& entry) = 0;

 protected:
  ~IModuleTagEventSink() = default;
};

class FileClassifier final {
 public:
  static constexpr std::uint32_t kComponentInterfaceId = 1000;
  static constexpr std::uint32_t kConfigurableInterfaceId = 1001;
  static constexpr std::uint32_t kEventReceiverInterfaceId = 1004;
  static constexpr std::uint32_t kConfigContextInterfaceId = 1011;

  // The first creation makes the instance; later ones return it with a reference added.
  static NTSTATUS CreateInstance(void* configurationContext, std::uint32_t iid, void** out);

  std::uint32_t AddRef();
  std::uint32_t Release();
  NTSTATUS QueryInterface(std::uint32_t iid, void** out);
  void* GetConfigurationContext();

  void SetConfigContext(void* context);
  // Runs the configuration when `eventType` is a configuration-loaded event; ignores every other.
  NTSTATUS ProcessEvent(void* busContext, std::uint32_t eventType, std::uint32_t flags);
  // Holds `blob` (which must outlive the configuration) once it validates; a failure drops the held blob.
  NTSTATUS SetConfiguration(const std::uint8_t* blob, std::uint64_t length);

  // Throws one event per entry, in order; the first failure stops the walk and is returned.
  NTSTATUS ProcessConfiguration();

  // Where the events go; without a sink ProcessConfiguration answers STATUS_NOT_IMPLEMENTED.
  void SetEventSink(IModuleTagEventSink* sink);

 private:
  explicit FileClassifier(void* context) : context_(context) {}
  ~FileClassifier() = default;

  std::atomic<std::uint32_t> references_{1};
  std::mutex mutex_;  // guards everything below
  void* context_;
  IModuleTagEventSink* sink_ = nullptr;
  const std::uint8_t* blob_ = nullptr;
  std::uint64_t length_ = 0;
};

}  // namespace Classification

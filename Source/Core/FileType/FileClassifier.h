#pragma once
// Classification::FileClassifier (class 0x3F8): a process-wide configurable receiver that turns its
// configuration blob of hash-to-tag entries into add-module-tags events (0x108001A2).
//
// It acts only when a configuration has been loaded (the ConfigurationLoaded family); every other event,
// its own tag events included, is ignored, so a tag event routed back to it cannot start the walk again.
//
// For each entry it creates a tag set (class 0x40D, through the component model of its configuration
// context), fills it from the entry's tag values and produces the tag collection. The bus side goes
// through an IClassifierBus: reading a delivered event's type, and building the add-module-tags event
// (field 46 the hash, field 337 the tag collection) and throwing it on the bus. Unless one is installed
// (tests do), the classifier uses the bus that delivers the configuration-loaded event, through
// EventBusClassifierBus.

#include <cstdint>
#include <mutex>
#include <span>

#include "NtCompat/Status.h"
#include "Source/Core/Component/Interfaces.h"
#include "Source/Core/Component/QVComponent.h"
#include "Source/Core/Tags/ITagSet.h"

namespace Classification {

inline constexpr std::uint32_t kAddModuleTagsEventId = 0x108001A2;
inline constexpr std::uint16_t kConfigurationLoadedBaseId = 0x0AA;

struct IClassifierBus {
  virtual std::uint32_t EventTypeOf(IEvent* event) = 0;
  // Builds and throws one add-module-tags event on the bus of `configurationContext`; the event takes
  // its own reference on `tags`.
  virtual NTSTATUS ThrowAddModuleTags(void* configurationContext, std::span<const std::uint8_t> hash,
                                      Tags::ITagCollection* tags) = 0;

 protected:
  ~IClassifierBus() = default;
};

// The bus every classifier created from now on uses (null: the delivering event bus).
void SetClassifierBus(IClassifierBus* bus);

// The bus side over a real event bus: the event's own type, and an add-module-tags event built with the
// populator (class 0x3F9, interface 1010) of the configuration context and thrown with QVThrow.
class EventBusClassifierBus final : public IClassifierBus {
 public:
  explicit EventBusClassifierBus(IEventBus* bus) : bus_(bus) {}
  std::uint32_t EventTypeOf(IEvent* event) override;
  NTSTATUS ThrowAddModuleTags(void* configurationContext, std::span<const std::uint8_t> hash,
                              Tags::ITagCollection* tags) override;

 private:
  IEventBus* bus_;
};

// How the classifier makes its tag sets; by default the component model's class 0x40D, interface 2100.
using TagSetFactory = NTSTATUS (*)(void* configurationContext, Tags::ITagSet** out);
void SetTagSetFactory(TagSetFactory factory);

class FileClassifier : public QVComponent<IConfigurable, IEventReceiver, IConfigContextReceiver> {
 public:
  explicit FileClassifier(void* context);

  // The class-table factory: the first creation makes the instance, later ones add a reference to it.
  static NTSTATUS CreateInstance(void* context, IComponent** out);

  void SetConfigContext(void* context) override;
  NTSTATUS ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t parameter) override;
  // Holds `data` (which lives as long as its configuration) once it validates; a failure drops the
  // held blob.
  NTSTATUS SetConfiguration(const std::uint8_t* data, std::uint64_t size) override;

  // Throws one event per entry, in order; the first failure stops the walk and is returned. Without a
  // bus: STATUS_NOT_IMPLEMENTED.
  NTSTATUS ProcessConfiguration();

  void SetBus(IClassifierBus* bus);

 private:
  NTSTATUS ProcessConfiguration(IClassifierBus* bus);

  std::mutex mutex_;  // guards everything below
  void* configContext_;
  IClassifierBus* bus_;
  const std::uint8_t* blob_ = nullptr;
};

}  // namespace Classification

#include "Source/Core/Events/ConfigurationLoaded.h"

#include <cstring>
#include <new>

#include "Source/Core/Events/EventTime.h"
#include "Source/Core/Memory/Pool.h"

namespace Events {

namespace {
constexpr std::uint32_t kNameTag = PoolTag("QVcl");
}

ConfigurationLoaded::ConfigurationLoaded(void* context, _QV_EVENT_TYPE type, std::uint32_t configurationVersion,
                                         std::uint32_t configIdBase, std::uint32_t configIdBuild,
                                         std::uint32_t configIdPlatform, const UNICODE_STRING* name)
    : Event(context, type),
      contextTimeStamp_(CurrentFileTime()),
      targetFileName_(name != nullptr ? *name : UNICODE_STRING{0, 0, nullptr}),
      configurationVersion_(configurationVersion),
      configIdBase_(configIdBase),
      configIdBuild_(configIdBuild),
      configIdPlatform_(configIdPlatform) {}

ConfigurationLoaded::~ConfigurationLoaded() { FreePool(ownedName_, kNameTag); }

NTSTATUS ConfigurationLoaded::Create(void* context, _QV_EVENT_TYPE type, std::uint32_t configurationVersion,
                                     std::uint32_t configIdBase, std::uint32_t configIdBuild,
                                     std::uint32_t configIdPlatform, const UNICODE_STRING* name, IEvent** event) {
  if (event == nullptr) return STATUS_INVALID_PARAMETER;
  *event = nullptr;
  if (name != nullptr && name->Length != 0 && name->Buffer == nullptr) return STATUS_INVALID_PARAMETER;
  auto* created = new (std::nothrow)
      ConfigurationLoaded(context, type, configurationVersion, configIdBase, configIdBuild, configIdPlatform, name);
  if (created == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *event = created;
  return STATUS_SUCCESS;
}

void* ConfigurationLoaded::GetOwnFieldPointer(std::uint16_t fieldId) {
  switch (fieldId) {
    case kContextTimeStampField:
      return &contextTimeStamp_;
    case kTargetFileNameField:
      return &targetFileName_;
    case kConfigurationVersionField:
      return &configurationVersion_;
    case kConfigIdBaseField:
      return &configIdBase_;
    case kConfigIdBuildField:
      return &configIdBuild_;
    case kConfigIdPlatformField:
      return &configIdPlatform_;
    default:
      return nullptr;
  }
}

NTSTATUS ConfigurationLoaded::Marshal() {
  if (ownedName_ != nullptr || targetFileName_.Length == 0) return STATUS_SUCCESS;
  // One code unit more, so the copy is terminated like every string an event keeps.
  const std::size_t bytes = std::size_t{targetFileName_.Length} + sizeof(char16_t);
  auto* copy = static_cast<char16_t*>(AllocatePool(PagedPool, bytes, kNameTag));
  if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(copy, targetFileName_.Buffer, targetFileName_.Length);
  copy[targetFileName_.Length / sizeof(char16_t)] = u'\0';
  ownedName_ = copy;
  targetFileName_.Buffer = copy;
  targetFileName_.MaximumLength = static_cast<std::uint16_t>(bytes <= 0xFFFF ? bytes : targetFileName_.Length);
  return STATUS_SUCCESS;
}

}  // namespace Events

#pragma once
// The event the configuration manager throws once a configuration is loaded: a time stamp taken at
// construction, the configuration's name and its four version numbers as fields of its own; fields added
// later go to the field list. The name is borrowed from the creator until Marshal copies it.

#include <cstdint>

#include "NtCompat/UnicodeString.h"
#include "Source/Core/Events/Event.h"

namespace Events {

class ConfigurationLoaded final : public Event {
 public:
  // The two types the configuration manager throws: configuration loaded, user-mode configuration loaded.
  static constexpr _QV_EVENT_TYPE kEventType = 0x108000AA;
  static constexpr _QV_EVENT_TYPE kUserModeEventType = 0x1080038D;
  static constexpr std::uint16_t kContextTimeStampField = 1;
  static constexpr std::uint16_t kTargetFileNameField = 15;
  static constexpr std::uint16_t kConfigurationVersionField = 49;
  static constexpr std::uint16_t kConfigIdBaseField = 127;
  static constexpr std::uint16_t kConfigIdBuildField = 128;
  static constexpr std::uint16_t kConfigIdPlatformField = 129;

  // A new event with one reference, as IEvent. `name` may be null (an empty name).
  static NTSTATUS Create(void* context, _QV_EVENT_TYPE type, std::uint32_t configurationVersion,
                         std::uint32_t configIdBase, std::uint32_t configIdBuild, std::uint32_t configIdPlatform,
                         const UNICODE_STRING* name, IEvent** event);

  NTSTATUS Marshal() override;
  bool IsSyntheticEvent() override { return false; }

 private:
  ConfigurationLoaded(void* context, _QV_EVENT_TYPE type, std::uint32_t configurationVersion,
                      std::uint32_t configIdBase, std::uint32_t configIdBuild, std::uint32_t configIdPlatform,
                      const UNICODE_STRING* name);
  ~ConfigurationLoaded() override;

  void* GetOwnFieldPointer(std::uint16_t fieldId) override;

  std::uint64_t contextTimeStamp_;
  UNICODE_STRING targetFileName_;
  std::uint32_t configurationVersion_;
  std::uint32_t configIdBase_;
  std::uint32_t configIdBuild_;
  std::uint32_t configIdPlatform_;
  char16_t* ownedName_ = nullptr;  // the copy made by Marshal
};

}  // namespace Events

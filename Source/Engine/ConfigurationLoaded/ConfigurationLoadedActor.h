#pragma once
// Actors::ConfigurationLoadedActor (class 0x040003EE): announces the sensor whenever a configuration
// has been loaded. Each ConfigurationLoaded event (any version) gives, in this order, AgentOnlineMacV13
// (the agent and the machine), OsVersionInfoMacV3 (the kernel's version and the OS version file) and
// HostDomainAndBootInfoMacV2 (the directory-service domain and the boot arguments). Each is built on
// its own: a failure leaves out that event, or only the field concerned; no error event exists.
//
// A queued receiver: several bus workers deliver to it at once, so everything read for an event (the
// domain strings included) lives in that call; the actor keeps nothing per event.

#include <cstdint>
#include <string>

#include "NtCompat/Status.h"
#include "Source/Core/Component/QVComponent.h"
#include "Source/Core/Events/EventInterfaces.h"
#include "Source/Core/HardwareInfo/HardwareInfoManager.h"
#include "Source/Engine/ConfigurationLoaded/HostInformation.h"

namespace Actors {

class ConfigurationLoadedActor : public QVComponent<IEventReceiver> {
 public:
  static constexpr std::uint16_t kConfigurationLoadedBaseId = 170;
  static constexpr _QV_EVENT_TYPE kAgentOnlineType = 0x168000AC;            // AgentOnlineMacV13
  static constexpr _QV_EVENT_TYPE kOsVersionInfoType = 0x1180014E;          // OsVersionInfoMacV3
  static constexpr _QV_EVENT_TYPE kHostDomainAndBootInfoType = 0x11000159;  // HostDomainAndBootInfoMacV2

  // The sensor's version.
  static constexpr const char16_t* kAgentVersion = u"5.34.11501.0";
  // Grouping tags longer than this are left out.
  static constexpr std::uint32_t kMaxGroupingTagsBytes = 256;

  struct Fields {
    static constexpr std::uint16_t kContextTimeStamp = 1;
    static constexpr std::uint16_t kTargetFileName = 15;
    static constexpr std::uint16_t kConfigurationVersion = 49;
    static constexpr std::uint16_t kAgentVersion = 55;
    static constexpr std::uint16_t kComputerName = 56;
    static constexpr std::uint16_t kConfigIdBase = 127;
    static constexpr std::uint16_t kConfigIdBuild = 128;
    static constexpr std::uint16_t kConfigIdPlatform = 129;
    static constexpr std::uint16_t kBootArgs = 148;
    static constexpr std::uint16_t kMajorVersion = 178;
    static constexpr std::uint16_t kMinorVersion = 179;
    static constexpr std::uint16_t kOsVersionString = 220;
    static constexpr std::uint16_t kOsVersionFileName = 221;
    static constexpr std::uint16_t kOsVersionFileData = 222;
    static constexpr std::uint16_t kMachineDomain = 225;
    static constexpr std::uint16_t kMachineDn = 323;
    static constexpr std::uint16_t kSiteName = 324;
    static constexpr std::uint16_t kDcName = 325;
    static constexpr std::uint16_t kAgentLoadFlags = 421;
    static constexpr std::uint16_t kAgentLocalTime = 422;
    static constexpr std::uint16_t kBiosManufacturer = 423;  // 423-430: the SMBIOS identity strings
    static constexpr std::uint16_t kCpuFeaturesMask = 891;
    static constexpr std::uint16_t kChassisType = 908;
    static constexpr std::uint16_t kCpuVendor = 1177;
    static constexpr std::uint16_t kCpuSignature = 1404;
    static constexpr std::uint16_t kSystemSerialNumber = 1405;
    static constexpr std::uint16_t kSystemSku = 1406;
    static constexpr std::uint16_t kMicrocodeSignature = 1407;
    static constexpr std::uint16_t kNorthBridgeDeviceId = 1447;
    static constexpr std::uint16_t kNorthBridgeVendorId = 1448;
    static constexpr std::uint16_t kSouthBridgeDeviceId = 1449;
    static constexpr std::uint16_t kSouthBridgeVendorId = 1450;
    static constexpr std::uint16_t kSensorGroupingTags = 1619;
  };

  explicit ConfigurationLoadedActor(void* context) : QVComponent(context) {}

  // Configuration-loaded events run the three announcements; others are ignored.
  NTSTATUS ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t parameter) override;

  // Each throws its event on `bus`; the status says why nothing was thrown.
  NTSTATUS DoAgentOnline(IEventBus* bus, IEvent* event);
  NTSTATUS DoOsVersionInfo(IEventBus* bus);
  NTSTATUS DoHostDomainAndBootInfo(IEventBus* bus);

  // For tests: the hardware information to ask in place of the component manager's (a reference is
  // added), and the boot-arguments file in place of the kernel's command line (empty: the kernel's).
  void UseForTesting(HardwareInfo::IHardwareProperty* hardware, std::string bootArgsFile);
  ~ConfigurationLoadedActor() override;

  // The class-table factory (construct only).
  static NTSTATUS CreateInstance(void* context, IComponent** out);

 private:
  HardwareInfo::IHardwareProperty* AcquireHardware();

  HardwareInfo::IHardwareProperty* testHardware_ = nullptr;
  std::string bootArgsFile_;  // empty: the kernel's command line under the root
};

}  // namespace Actors

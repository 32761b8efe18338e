#include "Source/Engine/ConfigurationLoaded/ConfigurationLoadedActor.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "NtCompat/SizedBuffer.h"
#include "NtCompat/UnicodeString.h"
#include "Platform/Root/Root.h"
#include "Source/Core/Component/ActivatableClass.h"
#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Component/ComponentManager.h"
#include "Source/Core/Events/EventBuilder.h"
#include "Source/Core/Strings/Utf.h"
#include "Source/StorageManager/SimpleStoreValue.h"

namespace Actors {
namespace {

using F = ConfigurationLoadedActor::Fields;
using namespace HardwareInfo;

// A counted UTF-16 string that owns its text.
class WideText {
 public:
  WideText() = default;
  explicit WideText(std::u16string text) : text_(std::move(text)) {}
  WideText(const WideText&) = delete;
  WideText& operator=(const WideText&) = delete;
  // The UTF-16 form of UTF-8 `bytes`; nullopt when they are not UTF-8 or too long for a counted string.
  static std::optional<std::u16string> FromUtf8(const char* bytes, std::size_t length) {
    std::size_t units = 0;
    if (!NT_SUCCESS(QvUtf8ToUtf16(bytes, length, nullptr, 0, &units)) ||
        units * sizeof(char16_t) > UNICODE_STRING_MAX_BYTES) {
      return std::nullopt;
    }
    std::u16string text(units, u'\0');
    if (units != 0 && !NT_SUCCESS(QvUtf8ToUtf16(bytes, length, text.data(), units, &units))) return std::nullopt;
    return text;
  }
  const UNICODE_STRING* get() {
    const auto bytes = static_cast<std::uint16_t>(text_.size() * sizeof(char16_t));
    string_ = UNICODE_STRING{bytes, bytes, text_.empty() ? nullptr : text_.data()};
    return &string_;
  }

 private:
  std::u16string text_;
  UNICODE_STRING string_{};
};

std::u16string Utf8OrEmpty(const std::string& text) {
  return WideText::FromUtf8(text.data(), text.size()).value_or(std::u16string());
}

// A fixed-size hardware property; nullopt on failure or a size mismatch.
template <typename T>
std::optional<T> Property(IHardwareProperty* hardware, std::uint32_t key) {
  void* value = nullptr;
  std::uint64_t size = sizeof(T);
  if (hardware->GetHardwareProperty(key, &value, &size) != STATUS_SUCCESS || value == nullptr) return std::nullopt;
  return *static_cast<const T*>(value);
}

// The grouping tags of the simple store as text, when they are 1 to 256 bytes of UTF-8.
std::optional<std::u16string> GroupingTags() {
  std::u16string keyText = u"groupingTags";
  const UNICODE_STRING key{static_cast<std::uint16_t>(keyText.size() * 2),
                           static_cast<std::uint16_t>(keyText.size() * 2), keyText.data()};
  std::array<char, ConfigurationLoadedActor::kMaxGroupingTagsBytes + 1> buffer{};
  std::uint32_t size = buffer.size();
  if (!NT_SUCCESS(Utils::GetSimpleStoreValue(&key, buffer.data(), &size))) return std::nullopt;
  if (size == 0 || size > ConfigurationLoadedActor::kMaxGroupingTagsBytes) return std::nullopt;
  return WideText::FromUtf8(buffer.data(), size);
}

}  // namespace

NTSTATUS ConfigurationLoadedActor::CreateInstance(void* context, IComponent** out) {
  return ActivatableClass<ConfigurationLoadedActor, kActivationOrdinary>::CreateInstance(context, out);
}

ConfigurationLoadedActor::~ConfigurationLoadedActor() {
  if (testHardware_ != nullptr) testHardware_->Release();
}

void ConfigurationLoadedActor::UseForTesting(IHardwareProperty* hardware, std::string bootArgsFile) {
  if (hardware != nullptr) hardware->AddRef();
  if (testHardware_ != nullptr) testHardware_->Release();
  testHardware_ = hardware;
  bootArgsFile_ = std::move(bootArgsFile);
}

IHardwareProperty* ConfigurationLoadedActor::AcquireHardware() {
  if (testHardware_ != nullptr) {
    testHardware_->AddRef();
    return testHardware_;
  }
  void* hardware = nullptr;
  if (!NT_SUCCESS(Com::CreateClassInstance(GetConfigurationContext(), ClassIds::kHardwareInfoManager,
                                           IHardwareProperty::kInterfaceId, &hardware))) {
    return nullptr;
  }
  return static_cast<IHardwareProperty*>(hardware);
}

NTSTATUS ConfigurationLoadedActor::ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t) {
  if (event == nullptr || context == nullptr || context->Bus == nullptr) return STATUS_SUCCESS;
  if ((event->GetEventType() & 0xFFF) != kConfigurationLoadedBaseId) return STATUS_SUCCESS;
  (void)DoAgentOnline(context->Bus, event);
  (void)DoOsVersionInfo(context->Bus);
  (void)DoHostDomainAndBootInfo(context->Bus);
  return STATUS_SUCCESS;
}

NTSTATUS ConfigurationLoadedActor::DoAgentOnline(IEventBus* bus, IEvent* event) {
  for (std::uint16_t required : {F::kContextTimeStamp, F::kConfigurationVersion, F::kConfigIdBase, F::kConfigIdBuild,
                                 F::kConfigIdPlatform, F::kTargetFileName}) {
    if (event->GetFieldPointer(required) == nullptr) return STATUS_INVALID_PARAMETER;
  }

  char host[256] = {};
  WideText computerName(gethostname(host, sizeof host - 1) == 0 ? Utf8OrEmpty(host) : std::u16string());

  IHardwareProperty* hardware = AcquireHardware();
  if (hardware == nullptr) return STATUS_UNSUCCESSFUL;

  // The identity strings, in the order of fields 423-430, then serial number and SKU.
  constexpr std::uint32_t kStringKeys[] = {
      kBiosManufacturer, kBiosVersion,     kBiosReleaseDate,     kSystemManufacturer, kSystemProductName,
      kMoboManufacturer, kMoboProductName, kChassisManufacturer, kSystemSerialNumber, kSystemSku};
  constexpr std::size_t kStringCount = std::size(kStringKeys);
  std::array<void*, kStringCount> values{};
  std::array<_QV_HW_PROPERTY, kStringCount> requests{};
  for (std::size_t i = 0; i < kStringCount; ++i) {
    requests[i] = _QV_HW_PROPERTY{kStringKeys[i], &values[i], sizeof(UNICODE_STRING), 0};
  }
  (void)hardware->GetHardwareProperties(kStringCount, requests.data());
  const auto stringAt = [&](std::size_t i) -> const UNICODE_STRING* {
    const auto* text = static_cast<const UNICODE_STRING*>(values[i]);
    return requests[i].Status == STATUS_SUCCESS && text != nullptr && text->Buffer != nullptr ? text : nullptr;
  };
  const std::optional<std::uint8_t> chassisType = Property<std::uint8_t>(hardware, kChassisType);
  const std::uint64_t featureMask = Property<std::uint64_t>(hardware, kCpuFeaturesMask).value_or(0xCAFEBABEDEADBEEF);
  const std::uint32_t signature = Property<std::uint32_t>(hardware, kCpuSignature).value_or(0xFFFFFFFF);
  const std::uint64_t microcode =
      Property<std::uint64_t>(hardware, kMicrocodeSignature).value_or(kMicrocodeSignatureUnread);
  const auto vendor = Property<std::uint32_t>(hardware, kCpuVendor);
  const std::uint8_t cpuVendor = vendor ? static_cast<std::uint8_t>(*vendor & 0xFF) : 0xFF;
  std::optional<std::array<std::uint16_t, 4>> chipset;
  if (const auto data = Property<std::array<std::uint16_t, 4>>(hardware, kChipsetData); data && (*data)[1] != 0xFFFF) {
    chipset = data;
  }

  const std::optional<std::u16string> tags = GroupingTags();
  WideText tagText(tags.value_or(std::u16string()));
  WideText agentVersion{std::u16string(kAgentVersion)};
  const std::uint32_t loadFlags = 0;

  Events::EventBuilder online(GetConfigurationContext(), bus, kAgentOnlineType);
  online.Copy(event, F::kContextTimeStamp)
      .Copy(event, F::kConfigurationVersion)
      .Copy(event, F::kConfigIdBase)
      .Copy(event, F::kConfigIdBuild)
      .Copy(event, F::kConfigIdPlatform)
      .Copy(event, F::kTargetFileName)
      .Set(F::kAgentVersion, agentVersion.get())
      .Set(F::kComputerName, computerName.get())
      .Set(F::kAgentLoadFlags, &loadFlags)
      .Set(F::kAgentLocalTime, event->GetFieldPointer(F::kContextTimeStamp));
  for (std::size_t i = 0; i < 8; ++i) {
    if (const UNICODE_STRING* text = stringAt(i))
      online.Set(static_cast<std::uint16_t>(F::kBiosManufacturer + i), text);
  }
  online.Set(F::kCpuFeaturesMask, &featureMask);
  if (chassisType) online.Set(F::kChassisType, &*chassisType);
  online.Set(F::kCpuVendor, &cpuVendor).Set(F::kCpuSignature, &signature);
  if (const UNICODE_STRING* serial = stringAt(8)) online.Set(F::kSystemSerialNumber, serial);
  if (const UNICODE_STRING* sku = stringAt(9)) online.Set(F::kSystemSku, sku);
  online.Set(F::kMicrocodeSignature, &microcode);
  if (chipset) {
    online.Set(F::kNorthBridgeVendorId, &(*chipset)[0])
        .Set(F::kNorthBridgeDeviceId, &(*chipset)[1])
        .Set(F::kSouthBridgeVendorId, &(*chipset)[2])
        .Set(F::kSouthBridgeDeviceId, &(*chipset)[3]);
  }
  if (tags && !tags->empty()) online.Set(F::kSensorGroupingTags, tagText.get());
  const NTSTATUS status = online.Throw();
  hardware->Release();
  return status;
}

NTSTATUS ConfigurationLoadedActor::DoOsVersionInfo(IEventBus* bus) {
  struct utsname names {};
  if (uname(&names) != 0) return STATUS_UNSUCCESSFUL;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  HostInformation::ParseRelease(names.release, &major, &minor);
  const auto version = WideText::FromUtf8(names.version, strnlen(names.version, sizeof names.version));
  if (!version) return STATUS_UNSUCCESSFUL;
  WideText versionText(*version);
  WideText agentVersion{std::u16string(kAgentVersion)};

  std::vector<std::uint8_t> file;
  const bool fileRead = NT_SUCCESS(
      HostInformation::LoadOsVersionFileIntoBuffer(Platform::SystemPath(HostInformation::kOsVersionFile), &file));
  WideText fileName(Utf8OrEmpty(HostInformation::kOsVersionFile));
  const _SIZED_BUFFER fileData{static_cast<std::uint32_t>(file.size()), file.data()};

  Events::EventBuilder info(GetConfigurationContext(), bus, kOsVersionInfoType);
  info.Set(F::kOsVersionString, versionText.get())
      .Set(F::kMajorVersion, &major)
      .Set(F::kMinorVersion, &minor)
      .Set(F::kAgentVersion, agentVersion.get());
  if (fileRead) info.Set(F::kOsVersionFileName, fileName.get()).Set(F::kOsVersionFileData, &fileData);
  return info.Throw();
}

NTSTATUS ConfigurationLoadedActor::DoHostDomainAndBootInfo(IEventBus* bus) {
  std::string bootArgs;
  NTSTATUS status = HostInformation::GetBootArgs(
      bootArgsFile_.empty() ? Platform::SystemPath(HostInformation::kBootArgsFile) : bootArgsFile_, &bootArgs);
  if (!NT_SUCCESS(status)) return status;
  const auto bootText = WideText::FromUtf8(bootArgs.data(), bootArgs.size());
  if (!bootText) return STATUS_UNSUCCESSFUL;
  WideText boot(*bootText);

  const HostInformation::DomainInfo read =
      HostInformation::GetDomainInfo(Platform::SystemPath(HostInformation::kActiveDirectoryFolder));
  WideText machineDomain(Utf8OrEmpty(read.machineDomain));
  WideText machineAccount(Utf8OrEmpty(read.machineAccount));
  WideText trustDomain(Utf8OrEmpty(read.trustDomain));
  WideText domain(Utf8OrEmpty(read.domain));

  Events::EventBuilder info(GetConfigurationContext(), bus, kHostDomainAndBootInfoType);
  info.Set(F::kMachineDomain, machineDomain.get())
      .Set(F::kBootArgs, boot.get())
      .Set(F::kMachineDn, machineAccount.get())
      .Set(F::kSiteName, trustDomain.get())
      .Set(F::kDcName, domain.get());
  return info.Throw();
}

}  // namespace Actors

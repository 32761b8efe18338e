#pragma once
// HardwareInfo::HardwareInfoManager (class 0x41B): the process's one hardware-information manager,
// created at core start and closed at core stop. Its initialisation collects, once, what the sensor
// knows of the machine (SMBIOS identity, CPUID vendor, signature and features; TPM, chipset and memory
// are not available on this platform) and serves it through IHardwareProperty as a table of 34
// numbered properties. The values are written before any component can ask and read without a lock.

#include <cstdint>
#include <optional>
#include <string>

#include "NtCompat/Status.h"
#include "Source/Core/Component/ComponentBase.h"
#include "Source/Core/Component/InterfaceIds.h"
#include "Source/Core/Component/Interfaces.h"
#include "Source/Core/HardwareInfo/CpuFeatures.h"
#include "Source/Core/HardwareInfo/Smbios.h"

// One request of GetHardwareProperties.
struct _QV_HW_PROPERTY {
  std::uint32_t Key;
  void** Value;        // receives the pointer to the value
  std::uint64_t Size;  // in: the size the caller expects; out: the property's size
  NTSTATUS Status;
};

namespace HardwareInfo {

// An unknown property key.
inline constexpr NTSTATUS STATUS_QV_UNKNOWN_HARDWARE_PROPERTY = QvStatus(0xE0040012);

// Property keys.
enum HardwareProperty : std::uint32_t {
  kNoProperty = 0x00,
  kSystemUuid = 0x01,
  kChassisManufacturer = 0x02,
  kMoboManufacturer = 0x03,
  kMoboProductName = 0x04,
  kSystemManufacturer = 0x05,
  kSystemProductName = 0x06,
  kBiosReleaseDate = 0x07,
  kBiosVersion = 0x08,
  kBiosManufacturer = 0x09,
  kHypervisorPresent = 0x0A,
  kEfiEnabled = 0x0B,
  kVtEnabled = 0x0C,
  kAvxEnabled = 0x0D,
  kShadowVmcsEnabled = 0x0E,
  kEptEnabled = 0x0F,
  kSgxEnabled = 0x10,
  kMpxEnabled = 0x11,
  kSecureBootEnabled = 0x12,
  kCpuVendor = 0x13,
  kCpuFeaturesMask = 0x14,
  kChassisType = 0x15,
  kSystemSerialNumber = 0x16,
  kSystemSku = 0x17,
  kCpuSignature = 0x18,
  kMicrocodeSignature = 0x19,
  kPerProcessorDataArray = 0x1A,
  kChipsetData = 0x1B,
  kMemoryTotal = 0x1C,
  kTpmType = 0x1D,
  kTpmFirmwareVersion = 0x1E,
  kTpmSpecification = 0x1F,
  kTpmManufacturer = 0x20,
  kTpmProductName = 0x21,
};
inline constexpr std::uint32_t kPropertyCount = 34;
inline constexpr std::uint64_t kMicrocodeSignatureUnread = 0xDEADBEEFBAADCAFE;

struct IHardwareProperty : IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kHardwareProperty;
  // The property's value pointer in `*value` (null for an unknown key, which gives
  // STATUS_QV_UNKNOWN_HARDWARE_PROPERTY). STATUS_INFO_LENGTH_MISMATCH, with the property's size in
  // `*size`, when the caller expected another size.
  virtual NTSTATUS GetHardwareProperty(std::uint32_t key, void** value, std::uint64_t* size) = 0;
  // Each request in order, its status stored in it; the last failing status if any failed, else the
  // last request's; STATUS_QV_UNKNOWN_HARDWARE_PROPERTY for no request.
  virtual NTSTATUS GetHardwareProperties(std::uint32_t count, _QV_HW_PROPERTY* requests) = 0;
};

// Where Initialize collects from: the machine's own sources by default; tests give fixtures.
struct HardwareSources {
  // The SMBIOS tables, or nothing when the firmware exposes none.
  std::optional<SmbiosTables> (*smbios)() = nullptr;
  CpuidFunction cpuid = nullptr;

  static HardwareSources Machine();
};

class HardwareInfoManager final : public IHardwareProperty, public virtual CoreComponent {
 public:
  std::uint32_t AddRef() override { return AddRefImpl(); }
  std::uint32_t Release() override { return ReleaseImpl(); }
  std::uint32_t GetRefCountUnsafe() override { return RefCountImpl(); }
  void* GetConfigurationContext() override { return ContextImpl(); }
  // Answers 1000 and 24000; any other id STATUS_NOINTERFACE.
  NTSTATUS QueryInterface(std::uint32_t iid, void** out) override;

  NTSTATUS GetHardwareProperty(std::uint32_t key, void** value, std::uint64_t* size) override;
  NTSTATUS GetHardwareProperties(std::uint32_t count, _QV_HW_PROPERTY* requests) override;

  // The process's manager, or null (no reference added).
  static HardwareInfoManager* Instance();
  // The class-table factory of 0x41B: the process's manager with a reference added;
  // STATUS_UNSUCCESSFUL while there is none.
  static NTSTATUS CreateInstance(void* context, IComponent** out);

  // The sources the next creation collects from (the machine's by default). For tests.
  static void UseSources(const HardwareSources& sources);

 private:
  friend NTSTATUS CreateHardwareInfoManager(HardwareInfoManager** out);
  HardwareInfoManager();
  ~HardwareInfoManager() override;
  // Always succeeds: a source that fails leaves its defaults.
  NTSTATUS Initialize();
};

// Creates and initialises the process's manager and hands out its one reference. STATUS_UNSUCCESSFUL
// while a manager exists, STATUS_INSUFFICIENT_RESOURCES without memory.
NTSTATUS CreateHardwareInfoManager(HardwareInfoManager** out);
// Forgets the process's manager and releases the reference `manager` holds; null does nothing.
void CloseHardwareInfoManager(HardwareInfoManager* manager);

// Stand-ins of the platform services this platform does not have: each reports STATUS_NOT_SUPPORTED.
NTSTATUS TpmOsInitialize();
NTSTATUS CollectChipsetData(std::uint64_t* data);
NTSTATUS GetSystemMemory(std::uint64_t* bytes);

}  // namespace HardwareInfo

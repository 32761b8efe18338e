#include "Source/Core/HardwareInfo/HardwareInfoManager.h"

#include <array>
#include <mutex>
#include <new>

#include "NtCompat/UnicodeString.h"
#include "Platform/Root/Root.h"
#include "Source/Core/Strings/Utf.h"

namespace HardwareInfo {

namespace {

std::mutex gInstanceLock;
HardwareInfoManager* gInstance = nullptr;
HardwareSources gSources = HardwareSources::Machine();

std::optional<SmbiosTables> MachineSmbios() { return ReadSmbiosTables(Platform::SystemPath(kSystemSmbiosFolder)); }

// A record of per-processor data that stands for "no data".
constexpr std::size_t kPerProcessorRecordSize = 112;

// The process-wide property values: written by Initialize before any component can ask, read without a
// lock afterwards.
struct Values {
  std::array<std::uint8_t, 16> systemUuid{};
  UNICODE_STRING chassisManufacturer{}, moboManufacturer{}, moboProductName{}, systemManufacturer{},
      systemProductName{}, biosReleaseDate{}, biosVersion{}, biosManufacturer{}, systemSerialNumber{}, systemSku{};
  std::uint8_t hypervisorPresent = 0, efiEnabled = 0, vtEnabled = 0, avxEnabled = 0, shadowVmcsEnabled = 0,
               eptEnabled = 0, sgxEnabled = 0, mpxEnabled = 0, secureBootEnabled = 0;
  std::int32_t cpuVendor = kCpuVendorOther;
  std::uint64_t cpuFeaturesMask = 0;
  std::uint8_t chassisType = 0;
  std::int32_t cpuSignature = -1;
  std::uint64_t microcodeSignature = kMicrocodeSignatureUnread;
  std::array<std::uint8_t, kPerProcessorRecordSize> perProcessorRecord{};
  void* perProcessorDataArray = nullptr;
  std::uint64_t chipsetData = ~std::uint64_t{0};
  std::uint64_t memoryTotal = 0;
  std::uint32_t tpmType = 0;
  const UNICODE_STRING* tpmFirmwareVersion = nullptr;
  const UNICODE_STRING* tpmSpecification = nullptr;
  const UNICODE_STRING* tpmManufacturer = nullptr;
  const UNICODE_STRING* tpmProductName = nullptr;
};

Values gValues;

struct Entry {
  std::uint64_t key;
  void* value;
  std::uint64_t size;
};

// The property table, in its stored order (0x0B before 0x0A, 0x17 before 0x16): look-ups search keys.
const std::array<Entry, kPropertyCount> kDataTable = {{
    {kNoProperty, nullptr, 0},
    {kSystemUuid, &gValues.systemUuid, 16},
    {kChassisManufacturer, &gValues.chassisManufacturer, sizeof(UNICODE_STRING)},
    {kMoboManufacturer, &gValues.moboManufacturer, sizeof(UNICODE_STRING)},
    {kMoboProductName, &gValues.moboProductName, sizeof(UNICODE_STRING)},
    {kSystemManufacturer, &gValues.systemManufacturer, sizeof(UNICODE_STRING)},
    {kSystemProductName, &gValues.systemProductName, sizeof(UNICODE_STRING)},
    {kBiosReleaseDate, &gValues.biosReleaseDate, sizeof(UNICODE_STRING)},
    {kBiosVersion, &gValues.biosVersion, sizeof(UNICODE_STRING)},
    {kBiosManufacturer, &gValues.biosManufacturer, sizeof(UNICODE_STRING)},
    {kEfiEnabled, &gValues.efiEnabled, 1},
    {kHypervisorPresent, &gValues.hypervisorPresent, 1},
    {kVtEnabled, &gValues.vtEnabled, 1},
    {kAvxEnabled, &gValues.avxEnabled, 1},
    {kShadowVmcsEnabled, &gValues.shadowVmcsEnabled, 1},
    {kEptEnabled, &gValues.eptEnabled, 1},
    {kSgxEnabled, &gValues.sgxEnabled, 1},
    {kMpxEnabled, &gValues.mpxEnabled, 1},
    {kSecureBootEnabled, &gValues.secureBootEnabled, 1},
    {kCpuVendor, &gValues.cpuVendor, 4},
    {kCpuFeaturesMask, &gValues.cpuFeaturesMask, 8},
    {kChassisType, &gValues.chassisType, 1},
    {kSystemSku, &gValues.systemSku, sizeof(UNICODE_STRING)},
    {kSystemSerialNumber, &gValues.systemSerialNumber, sizeof(UNICODE_STRING)},
    {kCpuSignature, &gValues.cpuSignature, 4},
    {kMicrocodeSignature, &gValues.microcodeSignature, 8},
    {kPerProcessorDataArray, &gValues.perProcessorDataArray, 8},
    {kChipsetData, &gValues.chipsetData, 8},
    {kMemoryTotal, &gValues.memoryTotal, 8},
    {kTpmType, &gValues.tpmType, 4},
    {kTpmFirmwareVersion, &gValues.tpmFirmwareVersion, 8},
    {kTpmSpecification, &gValues.tpmSpecification, 8},
    {kTpmManufacturer, &gValues.tpmManufacturer, 8},
    {kTpmProductName, &gValues.tpmProductName, 8},
}};

UNICODE_STRING* const kStrings[] = {
    &gValues.chassisManufacturer, &gValues.moboManufacturer, &gValues.moboProductName, &gValues.systemManufacturer,
    &gValues.systemProductName,   &gValues.biosReleaseDate,  &gValues.biosVersion,     &gValues.biosManufacturer,
    &gValues.systemSerialNumber,  &gValues.systemSku,
};

void FreeStrings() {
  for (UNICODE_STRING* string : kStrings) {
    delete[] string->Buffer;
    *string = UNICODE_STRING{};
  }
}

// The counted UTF-16 form of `text`; an empty string with no buffer when it is absent, not UTF-8, too
// long for a counted string, or no memory is left.
void SetString(UNICODE_STRING* target, const std::optional<std::string>& text) {
  *target = UNICODE_STRING{};
  if (!text || text->empty()) return;
  std::size_t units = 0;
  if (!NT_SUCCESS(QvUtf8ToUtf16(text->data(), text->size(), nullptr, 0, &units)) || units == 0 ||
      units * sizeof(char16_t) > UNICODE_STRING_MAX_BYTES) {
    return;
  }
  auto* buffer = new (std::nothrow) char16_t[units];
  if (buffer == nullptr) return;
  if (!NT_SUCCESS(QvUtf8ToUtf16(text->data(), text->size(), buffer, units, &units))) {
    delete[] buffer;
    return;
  }
  const auto bytes = static_cast<std::uint16_t>(units * sizeof(char16_t));
  *target = UNICODE_STRING{bytes, bytes, buffer};
}

void ExtractSmbios(const std::optional<SmbiosTables>& tables) {
  std::uint32_t length = 0;
  if (GetSmbiosTables(tables, nullptr, &length) != STATUS_BUFFER_TOO_SMALL || length == 0) return;
  std::vector<std::uint8_t> table;
  try {
    table.resize(length);
  } catch (const std::bad_alloc&) {
    return;
  }
  if (!NT_SUCCESS(GetSmbiosTables(tables, table.data(), &length))) return;
  table.resize(length);
  const SmbiosIdentity identity = ExtractSmbiosData(table);
  SetString(&gValues.biosManufacturer, identity.biosVendor);
  SetString(&gValues.biosVersion, identity.biosVersion);
  SetString(&gValues.biosReleaseDate, identity.biosReleaseDate);
  SetString(&gValues.systemManufacturer, identity.systemManufacturer);
  SetString(&gValues.systemProductName, identity.systemProductName);
  SetString(&gValues.systemSerialNumber, identity.systemSerialNumber);
  SetString(&gValues.systemSku, identity.systemSku);
  if (identity.systemUuid) gValues.systemUuid = *identity.systemUuid;
  SetString(&gValues.moboManufacturer, identity.boardManufacturer);
  SetString(&gValues.moboProductName, identity.boardProduct);
  SetString(&gValues.chassisManufacturer, identity.chassisManufacturer);
  if (identity.chassisType) gValues.chassisType = *identity.chassisType;
}

std::uint8_t Bit(std::uint64_t mask, int bit) { return static_cast<std::uint8_t>(mask >> bit & 1); }

}  // namespace

HardwareSources HardwareSources::Machine() { return HardwareSources{&MachineSmbios, &MachineCpuid}; }

NTSTATUS TpmOsInitialize() { return STATUS_NOT_SUPPORTED; }
NTSTATUS CollectChipsetData(std::uint64_t*) { return STATUS_NOT_SUPPORTED; }
NTSTATUS GetSystemMemory(std::uint64_t*) { return STATUS_NOT_SUPPORTED; }

HardwareInfoManager::HardwareInfoManager() : CoreComponent(nullptr) {}

HardwareInfoManager::~HardwareInfoManager() {
  std::lock_guard guard(gInstanceLock);
  if (gInstance == this) gInstance = nullptr;
  // The values are the process's: a manager created since this one was closed owns them now.
  if (gInstance == nullptr) FreeStrings();
}

NTSTATUS HardwareInfoManager::QueryInterface(std::uint32_t iid, void** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  if (iid != IComponent::kInterfaceId && iid != IHardwareProperty::kInterfaceId) return STATUS_NOINTERFACE;
  *out = static_cast<IHardwareProperty*>(this);
  AddRefImpl();
  return STATUS_SUCCESS;
}

NTSTATUS HardwareInfoManager::GetHardwareProperty(std::uint32_t key, void** value, std::uint64_t* size) {
  if (value == nullptr || size == nullptr) return STATUS_INVALID_PARAMETER;
  *value = nullptr;
  for (const Entry& entry : kDataTable) {
    if (entry.key != key) continue;
    *value = entry.value;
    if (*size == entry.size) return STATUS_SUCCESS;
    *size = entry.size;
    return STATUS_INFO_LENGTH_MISMATCH;
  }
  return STATUS_QV_UNKNOWN_HARDWARE_PROPERTY;
}

NTSTATUS HardwareInfoManager::GetHardwareProperties(std::uint32_t count, _QV_HW_PROPERTY* requests) {
  if (count == 0 || requests == nullptr) return STATUS_QV_UNKNOWN_HARDWARE_PROPERTY;
  NTSTATUS lastFailure = STATUS_SUCCESS;
  NTSTATUS last = STATUS_SUCCESS;
  for (std::uint32_t i = 0; i < count; ++i) {
    _QV_HW_PROPERTY& request = requests[i];
    void* ignored = nullptr;
    last = GetHardwareProperty(request.Key, request.Value != nullptr ? request.Value : &ignored, &request.Size);
    request.Status = last;
    if (!NT_SUCCESS(last)) lastFailure = last;
  }
  return NT_SUCCESS(lastFailure) ? last : lastFailure;
}

NTSTATUS HardwareInfoManager::Initialize() {
  FreeStrings();
  gValues = Values{};
  gValues.perProcessorDataArray = gValues.perProcessorRecord.data();

  if (gSources.smbios != nullptr) ExtractSmbios(gSources.smbios());

  (void)TpmOsInitialize();  // no TPM access on this platform: its properties stay empty

  if (gSources.cpuid != nullptr) {
    const CpuInfo cpu = CollectCpuInfo(gSources.cpuid);
    gValues.cpuVendor = cpu.vendor;
    gValues.cpuSignature = cpu.signature;
    gValues.cpuFeaturesMask = cpu.featureMask;
    gValues.hypervisorPresent = Bit(cpu.featureMask, kMaskHypervisor);
    gValues.vtEnabled = Bit(cpu.featureMask, kMaskVmx);
    gValues.avxEnabled = Bit(cpu.featureMask, kMaskAvx);
    gValues.shadowVmcsEnabled = Bit(cpu.featureMask, kMaskShadowVmcs);
    gValues.eptEnabled = Bit(cpu.featureMask, kMaskEpt);
    gValues.sgxEnabled = Bit(cpu.featureMask, kMaskSgx);
    gValues.mpxEnabled = Bit(cpu.featureMask, kMaskMpx);
  }

  // Neither is available here: chipset data stays all ones, memory 0.
  if (!NT_SUCCESS(CollectChipsetData(&gValues.chipsetData))) gValues.chipsetData = ~std::uint64_t{0};
  if (!NT_SUCCESS(GetSystemMemory(&gValues.memoryTotal))) gValues.memoryTotal = 0;
  return STATUS_SUCCESS;
}

void HardwareInfoManager::UseSources(const HardwareSources& sources) {
  std::lock_guard guard(gInstanceLock);
  gSources = sources;
}

HardwareInfoManager* HardwareInfoManager::Instance() {
  std::lock_guard guard(gInstanceLock);
  return gInstance;
}

NTSTATUS HardwareInfoManager::CreateInstance(void*, IComponent** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  std::lock_guard guard(gInstanceLock);
  *out = nullptr;
  if (gInstance == nullptr) return STATUS_UNSUCCESSFUL;
  gInstance->AddRef();
  *out = gInstance;
  return STATUS_SUCCESS;
}

NTSTATUS CreateHardwareInfoManager(HardwareInfoManager** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  std::lock_guard guard(gInstanceLock);
  if (gInstance != nullptr) return STATUS_UNSUCCESSFUL;
  auto* manager = new (std::nothrow) HardwareInfoManager();
  if (manager == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  gInstance = manager;
  (void)manager->Initialize();  // always succeeds: a source that fails leaves its defaults
  *out = manager;
  return STATUS_SUCCESS;
}

void CloseHardwareInfoManager(HardwareInfoManager* manager) {
  if (manager == nullptr) return;
  {
    std::lock_guard guard(gInstanceLock);
    if (gInstance == manager) gInstance = nullptr;
  }
  manager->Release();
}

}  // namespace HardwareInfo

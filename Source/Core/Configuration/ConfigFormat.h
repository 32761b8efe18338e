#pragma once
// Byte layout of a configuration blob: the header, the root record and the fixed sizes of every record
// the root links to. All integers are little-endian; every pointer is an 8-byte link of the blob's
// relocation chain.

#include <cstdint>

namespace ConfigurationManager {

inline constexpr std::uint32_t kConfigMagic = 0xEFBEADDE;  // bytes DE AD BE EF
inline constexpr std::uint32_t kConfigFormatVersion = 10;
inline constexpr std::uint32_t kConfigHeaderSize = 26;
inline constexpr std::uint32_t kConfigRootLinkOffset = 26;
inline constexpr std::uint32_t kConfigMinimumLength = 34;  // the header and its link

// Header fields.
inline constexpr std::uint32_t kHeaderMagic = 0;
inline constexpr std::uint32_t kHeaderVersion = 4;
inline constexpr std::uint32_t kHeaderBaseId = 8;
inline constexpr std::uint32_t kHeaderBuildId = 12;
inline constexpr std::uint32_t kHeaderPlatformId = 16;
inline constexpr std::uint32_t kHeaderSize = 20;
inline constexpr std::uint32_t kHeaderConfigurationCount = 24;

// Root record fields.
inline constexpr std::uint32_t kRootRecordSize = 130;
inline constexpr std::uint32_t kRootTotalClassCount = 0;
inline constexpr std::uint32_t kRootModuleCount = 2;
inline constexpr std::uint32_t kRootModules = 4;
inline constexpr std::uint32_t kRootSecondListCount = 12;
inline constexpr std::uint32_t kRootSecondList = 14;
inline constexpr std::uint32_t kRootSingletonCount = 22;
inline constexpr std::uint32_t kRootSingletons = 24;
inline constexpr std::uint32_t kRootBusServiceCount = 32;  // the bus description starts here
inline constexpr std::uint32_t kRootBusServices = 34;
inline constexpr std::uint32_t kRootSourceCount = 42;
inline constexpr std::uint32_t kRootSources = 44;
inline constexpr std::uint32_t kRootReceiverCount = 52;
inline constexpr std::uint32_t kRootReceivers = 54;
inline constexpr std::uint32_t kRootFilterCount = 62;
inline constexpr std::uint32_t kRootFilters = 64;
inline constexpr std::uint32_t kRootSlotCount = 72;
inline constexpr std::uint32_t kRootSlots = 74;
inline constexpr std::uint32_t kRootProgramCount = 82;
inline constexpr std::uint32_t kRootPrograms = 84;
inline constexpr std::uint32_t kRootRoutedTypeCount = 92;
inline constexpr std::uint32_t kRootRoutedTypes = 94;
inline constexpr std::uint32_t kRootRoutes = 102;
inline constexpr std::uint32_t kRootFieldTableWords = 110;  // the manifest starts here
inline constexpr std::uint32_t kRootFieldTable = 112;
inline constexpr std::uint32_t kRootEventEntryCount = 120;
inline constexpr std::uint32_t kRootEventEntries = 122;

// Entry sizes.
inline constexpr std::uint32_t kCountedTextSize = 10;
inline constexpr std::uint32_t kModuleRecordSize = 32;
inline constexpr std::uint32_t kClassEntrySize = 16;
inline constexpr std::uint32_t kConfigurableEntrySize = 26;
inline constexpr std::uint32_t kBusServiceEntrySize = 8;
inline constexpr std::uint32_t kSlotEntrySize = 10;
inline constexpr std::uint32_t kRouteSize = 14;
inline constexpr std::uint32_t kProgramEntrySize = 26;
inline constexpr std::uint32_t kInstructionSize = 4;
inline constexpr std::uint32_t kFieldTableEntryWords = 3;
inline constexpr std::uint32_t kEventEntrySize = 16;
inline constexpr std::uint32_t kFieldListEntrySize = 6;

// A module of this kind is skipped by the component manager.
inline constexpr std::uint16_t kSkippedModuleKind = 2;

// Dispatch instruction operations (low 16 bits; the operand is the high 16 bits).
enum DispatchOperation : std::uint16_t {
  kDispatchEnd = 0,
  kDispatchNow = 1,
  kDispatchQueued = 2,
  kDispatchRunProgram = 3,
};

// Programs may run programs (operation 3) this deep, counting the program a route names as 1.
inline constexpr std::uint32_t kMaxProgramNesting = 16;

// Communication record of the cloud communication singleton.
inline constexpr std::uint32_t kCommunicationRecordSize = 44;
inline constexpr std::uint32_t kCertificateEntrySize = 14;
inline constexpr std::uint32_t kDnsFallbackEntrySize = 20;

}  // namespace ConfigurationManager

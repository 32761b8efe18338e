#pragma once
// Class ids of every component the daemon can create. The high byte is the category (0x00 core,
// 0x01 event source, 0x02 filter, 0x04 actor, 0x08 enhancer); bit 31 marks a private class, which only
// the holder of the component manager's capability may create. Class ids and interface ids are separate
// number spaces.

#include <cstdint>

namespace ClassIds {

inline constexpr std::uint32_t kCategoryCore = 0x00000000;
inline constexpr std::uint32_t kCategoryEventSource = 0x01000000;
inline constexpr std::uint32_t kCategoryFilter = 0x02000000;
inline constexpr std::uint32_t kCategoryActor = 0x04000000;
inline constexpr std::uint32_t kCategoryEnhancer = 0x08000000;
inline constexpr std::uint32_t kPrivateClass = 0x80000000;

constexpr bool IsPrivateClass(std::uint32_t classId) { return (classId & kPrivateClass) != 0; }

inline constexpr std::uint32_t kConfigurationManager = 0x000003EB;  // 1003
inline constexpr std::uint32_t kEventBus = 0x000003EC;              // 1004
inline constexpr std::uint32_t kErrorManager = 0x000003FC;          // 1020
inline constexpr std::uint32_t kPopulateEvent = 0x000003F9;         // 1017
inline constexpr std::uint32_t kResultSet = 0x000003F4;             // 1012
inline constexpr std::uint32_t kDeterministicFilter = 0x020003E9;
inline constexpr std::uint32_t kSituationalModelUid = 0x800003FD;
inline constexpr std::uint32_t kBusBridge = 0x0000041F;
inline constexpr std::uint32_t kCloudCommunication = 0x00000444;
inline constexpr std::uint32_t kLfoDownloadActor = 0x040003EF;
inline constexpr std::uint32_t kLfoUploadActor = 0x040003FC;
inline constexpr std::uint32_t kSimpleBlockActor = 0x04000418;
inline constexpr std::uint32_t kWorkQueuePassive = 0x00000431;  // 1073
inline constexpr std::uint32_t kWorkQueueTest = 0x00000433;     // 1075
inline constexpr std::uint32_t kRemoteResponseActor = 0x0000043A;
inline constexpr std::uint32_t kConstantEnhancer = 0x080003EA;
inline constexpr std::uint32_t kStringFormatEnhancer = 0x080003F2;
inline constexpr std::uint32_t kFilePathNormalizerEnhancer = 0x080003F0;
inline constexpr std::uint32_t kSensorRequestIdEnhancer = 0x080003EC;
inline constexpr std::uint32_t kTimeStampEnhancer = 0x080003EE;
inline constexpr std::uint32_t kTemplateDfaEnhancer = 0x080003EF;
inline constexpr std::uint32_t kFileInfoActor = 0x040003FB;  // 1019
inline constexpr std::uint32_t kCorrelatorManager = 0x00000402;
inline constexpr std::uint32_t kFileType = 0x00000411;            // 1041
inline constexpr std::uint32_t kTagSet = 0x0000040D;              // 1037
inline constexpr std::uint32_t kBlockAndWaitFilter = 0x00000412;  // 1042
inline constexpr std::uint32_t kFileClassifier = 0x000003F8;      // 1016
inline constexpr std::uint32_t kFirewallActor = 0x04000431;
inline constexpr std::uint32_t kUserInfoActor = 0x0400040C;
inline constexpr std::uint32_t kDiagnosticsActor = 0x04000402;
inline constexpr std::uint32_t kTemplateDfaMatcherActor = 0x04000442;
inline constexpr std::uint32_t kDynamicPatternActor = 0x04000422;
inline constexpr std::uint32_t kHardwareInfoManager = 0x0000041B;  // 1051
inline constexpr std::uint32_t kConfigState = 0x0000041D;          // 1053
inline constexpr std::uint32_t kQuarantineActor = 0x04000427;
inline constexpr std::uint32_t kNetworkAwarenessActor = 0x0400042C;
inline constexpr std::uint32_t kStorageManager = 0x800003EA;
inline constexpr std::uint32_t kSignInfoActor = 0x040003F7;
inline constexpr std::uint32_t kHash = 0x0000040A;              // 1034
inline constexpr std::uint32_t kChannelProcessor = 0x0000040E;  // 1038
inline constexpr std::uint32_t kDiskArbitrationEventSource = 0x01000404;
inline constexpr std::uint32_t kUpdateActor = 0x04000426;
inline constexpr std::uint32_t kIOKitEventSource = 0x010003F8;
inline constexpr std::uint32_t kFileHash = 0x000003F2;  // 1010
inline constexpr std::uint32_t kDnsParsingActor = 0x0400041E;
inline constexpr std::uint32_t kConfigurationLoadedActor = 0x040003EE;

}  // namespace ClassIds

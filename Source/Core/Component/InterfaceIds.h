#pragma once
// Interface ids of the component model. Interface ids and class ids are separate number spaces.

#include <cstdint>

namespace InterfaceIds {

inline constexpr std::uint32_t kComponent = 1000;
inline constexpr std::uint32_t kConfigurable = 1001;
inline constexpr std::uint32_t kEventBus = 1002;
inline constexpr std::uint32_t kFilter = 1003;
inline constexpr std::uint32_t kEventReceiver = 1004;
inline constexpr std::uint32_t kEventSource = 1005;
inline constexpr std::uint32_t kComponentManager = 1006;
inline constexpr std::uint32_t kConfigurationManager = 1007;
inline constexpr std::uint32_t kEvent = 1008;
inline constexpr std::uint32_t kInterfaceReceiver = 1009;
inline constexpr std::uint32_t kPopulateEvent = 1010;
inline constexpr std::uint32_t kConfigContextReceiver = 1011;
inline constexpr std::uint32_t kConfigurable2 = 1012;
inline constexpr std::uint32_t kPhaseNotification = 1014;
inline constexpr std::uint32_t kEventReceiver2 = 1015;
inline constexpr std::uint32_t kModuleInformation = 1016;
inline constexpr std::uint32_t kEnhanceEvent = 1017;
inline constexpr std::uint32_t kUidState = 2000;
inline constexpr std::uint32_t kTagSet = 2100;
inline constexpr std::uint32_t kLightning = 2200;
inline constexpr std::uint32_t kChannelNotification = 2202;
inline constexpr std::uint32_t kChannelNotificationRegistration = 2203;
inline constexpr std::uint32_t kStorage = 3001;
inline constexpr std::uint32_t kStore = 3002;
inline constexpr std::uint32_t kCollection = 3003;
inline constexpr std::uint32_t kRecord = 3004;
inline constexpr std::uint32_t kEnumeration = 3005;
inline constexpr std::uint32_t kEventBusPrivate = 4097;
inline constexpr std::uint32_t kHashAlgorithm2 = 7001;
inline constexpr std::uint32_t kErrorManager = 12000;
inline constexpr std::uint32_t kHardwareProperty = 24000;
inline constexpr std::uint32_t kCorrelatorQuery = 33000;
inline constexpr std::uint32_t kWorkQueue = 34000;

}  // namespace InterfaceIds

#include "Source/Morvekd/Program/ClassTable/DaemonClassTable.h"

#include <iterator>

#include "Source/Actors/Bridge/BusBridge.h"
#include "Source/Actors/Diagnostics/DiagnosticsActor.h"
#include "Source/Actors/Firewall/FirewallActor.h"
#include "Source/Actors/LFO/Download/LFODownloadActor.h"
#include "Source/Actors/LFO/Upload/LFOUploadActor.h"
#include "Source/Actors/NetworkAwareness/NetworkAwarenessActor.h"
#include "Source/Actors/RemoteResponse/RemoteResponseActor.h"
#include "Source/Actors/SignInfo/SignInfoActor.h"
#include "Source/Actors/UserIdentity/UserInfoActor.h"
#include "Source/Communications/CloudCommunication/CloudCommunication.h"
#include "Source/Core/Channels/ChannelProcessor.h"
#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/ConfigState/ConfigState.h"
#include "Source/Core/Configuration/ConfigurationManagerClass.h"
#include "Source/Core/Error/ErrorManager.h"
#include "Source/Core/EventBus/EventBus.h"
#include "Source/Core/Events/PopulateEvent.h"
#include "Source/Core/FileType/FileClassifier.h"
#include "Source/Core/FileType/FileType.h"
#include "Source/Core/Filters/BlockAndWaitFilter.h"
#include "Source/Core/Filters/DeterministicFilter.h"
#include "Source/Core/HardwareInfo/HardwareInfoManager.h"
#include "Source/Core/Identifiers/FileHash.h"
#include "Source/Core/Identifiers/Hash.h"
#include "Source/Core/Storage/StorageManagerClass.h"
#include "Source/Core/Tags/TagSet.h"
#include "Source/Core/WorkQueue/WorkQueuePassive.h"
#include "Source/Core/WorkQueue/WorkQueueTest.h"
#include "Source/Engine/Actors/DynamicPattern/DynamicPatternActor.h"
#include "Source/Engine/Actors/TemplateDfaMatcher/TemplateDfaMatcherActor.h"
#include "Source/Engine/ConfigurationLoaded/ConfigurationLoadedActor.h"
#include "Source/Engine/Correlators/CorrelatorManager.h"
#include "Source/Engine/DnsParsing/DnsParsingActor.h"
#include "Source/Engine/Enhancers/SimpleEnhancers.h"
#include "Source/Engine/Enhancers/StringFormatEnhancer.h"
#include "Source/Engine/Enhancers/TemplateDfaEnhancer.h"
#include "Source/Engine/FileInfo/FileInfoActor.h"
#include "Source/Engine/Quarantine/QuarantineActor.h"
#include "Source/Engine/SimpleBlock/SimpleBlockActor.h"
#include "Source/Engine/SituationalModel/ResultSet.h"
#include "Source/Engine/SituationalModel/Uid.h"
#include "Source/Engine/Update/UpdateActor.h"
#include "Source/EventSources/DiskArbitration/DiskArbitrationEventSource.h"
#include "Source/EventSources/IOKit/IOKitEventSource.h"
#include "Source/Events/ObjectLayer/SwiftComponent.h"

namespace Morvekd {

namespace {

using namespace ClassIds;

// Activation kinds, where the class uses ActivatableClass, are noted per row. A class that is not built
// yet keeps &Com::ClassNotBuilt (STATUS_NOT_IMPLEMENTED).
constexpr Com::ClassTableRow kClassTable[] = {
    {kConfigurationManager, "ConfigurationManager::ConfigurationManager",
     &ConfigurationManager::ConfigurationManager::CreateInstance},
    {kEventBus, "EventBus::EventBus", &EventBus::EventBus::CreateInstance},
    {kErrorManager, "Error::ErrorManager", &Error::ErrorManager::CreateInstance},
    {kPopulateEvent, "Events::PopulateEvent", &Events::PopulateEvent::Create},
    {kResultSet, "SituationalModel::ResultSet", &SituationalModel::ResultSet::CreateInstance},
    {kDeterministicFilter, "Filter::DeterministicFilter", &Filter::DeterministicFilter::CreateInstance},
    {kSituationalModelUid, "SituationalModel::Uid", &SituationalModel::Uid::CreateInstance},  // 6
    {kBusBridge, "SwiftComponent::EventSourceReceiver<BusBridge>",
     SwiftComponent::kAdapterFactory<SwiftComponent::EventSourceReceiver<BusBridge>, kActivationSingleton>},
    {kCloudCommunication, "SwiftComponent::ConfigurableEventSourceReceiver<CloudCommunication>",
     SwiftComponent::kAdapterFactory<
         SwiftComponent::ConfigurableEventSourceReceiver<Communications::CloudCommunication>,
         kActivationSingleton>},  // 6
    {kLfoDownloadActor, "SwiftComponent::EventReceiver<LFODownloadActor>",
     SwiftComponent::kAdapterFactory<SwiftComponent::EventReceiver<LFO::LFODownloadActor>,
                                     kActivationOrdinaryInitialize>},  // 3
    {kLfoUploadActor, "SwiftComponent::EventReceiver<LFOUploadActor>",
     SwiftComponent::kAdapterFactory<SwiftComponent::EventReceiver<LFOUploadActor>, kActivationOrdinaryInitialize>},
    {kSimpleBlockActor, "Actors::SimpleBlockActor", &Actors::SimpleBlockActor::CreateInstance},
    {kWorkQueuePassive, "WorkQueue::WorkQueuePassive", &WorkQueue::WorkQueuePassive::CreateInstance},  // 7
    {kWorkQueueTest, "WorkQueue::WorkQueueTest", &WorkQueue::WorkQueueTest::CreateInstance},           // 4
    {kRemoteResponseActor, "SwiftComponent::EventSourceReceiver<RemoteResponseActor>",
     SwiftComponent::kAdapterFactory<SwiftComponent::EventSourceReceiver<RemoteResponseActor>,
                                     kActivationSingleton>},  // 6
    {kConstantEnhancer, "Enhancer::ConstantEnhancer", &Enhancer::CreateEnhancer<Enhancer::ConstantEnhancer>},
    {kStringFormatEnhancer, "Enhancer::StringFormatEnhancer",
     &Enhancer::CreateEnhancer<Enhancer::StringFormatEnhancer>},
    {kFilePathNormalizerEnhancer, "Enhancer::FilePathNormalizerEnhancer",
     &Enhancer::CreateEnhancer<Enhancer::FilePathNormalizerEnhancer>},  // 0
    {kSensorRequestIdEnhancer, "Enhancer::SensorRequestIdEnhancer",
     &Enhancer::CreateEnhancer<Enhancer::SensorRequestIdEnhancer>},
    {kTimeStampEnhancer, "Enhancer::TimeStampEnhancer", &Enhancer::CreateEnhancer<Enhancer::TimeStampEnhancer>},
    {kTemplateDfaEnhancer, "Enhancer::TemplateDfaEnhancer",
     &Enhancer::CreateEnhancer<Enhancer::TemplateDfaEnhancer>},                                               // 2
    {kFileInfoActor, "Actors::FileInfoActor", &Actors::FileInfoActor::CreateInstance},                        // 3
    {kCorrelatorManager, "Correlators::CorrelatorManager", &Correlators::CorrelatorManager::CreateInstance},  // 6
    {kFileType, "Utils::FileType", &Utils::FileType::CreateInstance},
    {kTagSet, "Tags::TagSet", &Tags::TagSet::CreateInstance},
    {kBlockAndWaitFilter, "Filter::BlockAndWaitFilter", &Filter::BlockAndWaitFilter::CreateInstance},
    {kFileClassifier, "Classification::FileClassifier", &Classification::FileClassifier::CreateInstance},
    {kFirewallActor, "Actors::FirewallActor", &Actors::FirewallActor::CreateInstance},  // 3
    {kUserInfoActor, "SwiftComponent::EventReceiver<UserInfoActor>",
     SwiftComponent::kAdapterFactory<SwiftComponent::EventReceiver<UserInfoActor>, kActivationOrdinaryInitialize>},
    {kDiagnosticsActor, "SwiftComponent::EventReceiver<DiagnosticsActor>",
     SwiftComponent::kAdapterFactory<SwiftComponent::EventReceiver<DiagnosticsActor>, kActivationOrdinaryInitialize>},
    {kTemplateDfaMatcherActor, "Actors::TemplateDfaMatcherActor",
     &Actors::TemplateDfaMatcherActor::CreateInstance},  // 2
    {kDynamicPatternActor, "Actors::DynamicPatternActor", &Actors::DynamicPatternActor::CreateInstance},
    {kHardwareInfoManager, "HardwareInfo::HardwareInfoManager", &HardwareInfo::HardwareInfoManager::CreateInstance},
    {kConfigState, "ConfigState::ConfigState", &ConfigState::ConfigState::CreateInstance},  // 4
    {kQuarantineActor, "Actors::QuarantineActor", &Actors::QuarantineActor::CreateInstance},
    {kNetworkAwarenessActor, "SwiftComponent::EventReceiver<NetworkAwarenessActor>",
     SwiftComponent::kAdapterFactory<SwiftComponent::EventReceiver<NetworkAwarenessActor>,
                                     kActivationOrdinaryInitialize>},
    {kStorageManager, "StorageManager", &StorageManager::CloneInstance},
    {kSignInfoActor, "SwiftComponent::EventReceiver<SignInfoActor>",
     SwiftComponent::kAdapterFactory<SwiftComponent::EventReceiver<SignInfoActor>,
                                     kActivationOrdinaryInitialize>},                                  // 3
    {kHash, "Crypto::Hash", &Crypto::HashClass::CreateInstance},                                       // 1
    {kChannelProcessor, "Vuvazariv::ChannelProcessor", &Vuvazariv::ChannelProcessor::CreateInstance},  // 6
    {kDiskArbitrationEventSource, "SwiftComponent::EventSource<DiskArbitrationEventSource>",
     SwiftComponent::kAdapterFactory<SwiftComponent::EventSource<DiskArbitrationEventSource>,
                                     kActivationOrdinaryInitialize>},             // 3
    {kUpdateActor, "Actors::UpdateActor", &Actors::UpdateActor::CreateInstance},  // 4
    {kIOKitEventSource, "SwiftComponent::EventSource<IOKitEventSource>",
     SwiftComponent::kAdapterFactory<SwiftComponent::EventSource<IOKitEventSource>,
                                     kActivationOrdinaryInitialize>},  // 3
    {kFileHash, "Utils::FileHash", &Utils::FileHash::CreateInstance},
    {kDnsParsingActor, "Actors::DnsParsingActor", &Actors::DnsParsingActor::CreateInstance},  // 3
    {kConfigurationLoadedActor, "Actors::ConfigurationLoadedActor",
     &Actors::ConfigurationLoadedActor::CreateInstance},  // 0
};

static_assert(std::size(kClassTable) == 46);

}  // namespace

std::span<const Com::ClassTableRow> DaemonClassTable() { return kClassTable; }

}  // namespace Morvekd

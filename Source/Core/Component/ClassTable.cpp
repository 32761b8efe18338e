#include "Source/Core/Component/ClassTable.h"

#include <algorithm>
#include <iterator>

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
#include "Source/Core/Identifiers/FileHash.h"
#include "Source/Core/Identifiers/Hash.h"
#include "Source/Core/Storage/StorageManagerClass.h"
#include "Source/Core/Tags/TagSet.h"
#include "Source/Core/WorkQueue/WorkQueuePassive.h"
#include "Source/Core/WorkQueue/WorkQueueTest.h"

namespace Com {

NTSTATUS ClassNotBuilt(void*, IComponent** out) {
  if (out != nullptr) *out = nullptr;
  return STATUS_NOT_IMPLEMENTED;
}

namespace {

using namespace ClassIds;

// Activation kinds, where the class uses ActivatableClass, are noted per row.
// Not constant: the rows of object-layer adapters take the factory their library binds.
ClassTableRow kClassTable[] = {
    {kConfigurationManager, "ConfigurationManager::ConfigurationManager",
     &ConfigurationManager::ConfigurationManager::CreateInstance},
    {kEventBus, "EventBus::EventBus", &EventBus::EventBus::CreateInstance},
    {kErrorManager, "Error::ErrorManager", &Error::ErrorManager::CreateInstance},
    {kPopulateEvent, "Events::PopulateEvent", &Events::PopulateEvent::Create},
    {kResultSet, "SituationalModel::ResultSet", &ClassNotBuilt},
    {kDeterministicFilter, "Filter::DeterministicFilter", &Filter::DeterministicFilter::CreateInstance},
    {kSituationalModelUid, "SituationalModel::Uid", &ClassNotBuilt},                                               // 6
    {kBusBridge, "SwiftComponent::EventSourceReceiver<BusBridge>", &ClassNotBuilt},                                // 6
    {kCloudCommunication, "SwiftComponent::ConfigurableEventSourceReceiver<CloudCommunication>", &ClassNotBuilt},  // 6
    {kLfoDownloadActor, "SwiftComponent::EventReceiver<LFODownloadActor>", &ClassNotBuilt},                        // 3
    {kLfoUploadActor, "SwiftComponent::EventReceiver<LFOUploadActor>", &ClassNotBuilt},                            // 3
    {kSimpleBlockActor, "Actors::SimpleBlockActor", &ClassNotBuilt},
    {kWorkQueuePassive, "WorkQueue::WorkQueuePassive", &WorkQueue::WorkQueuePassive::CreateInstance},    // 7
    {kWorkQueueTest, "WorkQueue::WorkQueueTest", &WorkQueue::WorkQueueTest::CreateInstance},             // 4
    {kRemoteResponseActor, "SwiftComponent::EventSourceReceiver<RemoteResponseActor>", &ClassNotBuilt},  // 6
    {kConstantEnhancer, "Enhancer::ConstantEnhancer", &ClassNotBuilt},
    {kStringFormatEnhancer, "Enhancer::StringFormatEnhancer", &ClassNotBuilt},
    {kFilePathNormalizerEnhancer, "Enhancer::FilePathNormalizerEnhancer", &ClassNotBuilt},  // 0
    {kSensorRequestIdEnhancer, "Enhancer::SensorRequestIdEnhancer", &ClassNotBuilt},
    {kTimeStampEnhancer, "Enhancer::TimeStampEnhancer", &ClassNotBuilt},
    {kTemplateDfaEnhancer, "Enhancer::TemplateDfaEnhancer", &ClassNotBuilt},  // 2
    {kFileInfoActor, "Actors::FileInfoActor", &ClassNotBuilt},                // 3
    {kCorrelatorManager, "Correlators::CorrelatorManager", &ClassNotBuilt},
    {kFileType, "Utils::FileType", &Utils::FileType::CreateInstance},
    {kTagSet, "Tags::TagSet", &Tags::TagSet::CreateInstance},
    {kBlockAndWaitFilter, "Filter::BlockAndWaitFilter", &Filter::BlockAndWaitFilter::CreateInstance},
    {kFileClassifier, "Classification::FileClassifier", &Classification::FileClassifier::CreateInstance},
    {kFirewallActor, "Actors::FirewallActor", &ClassNotBuilt},                               // 3
    {kUserInfoActor, "SwiftComponent::EventReceiver<UserInfoActor>", &ClassNotBuilt},        // 3
    {kDiagnosticsActor, "SwiftComponent::EventReceiver<DiagnosticsActor>", &ClassNotBuilt},  // 3
    {kTemplateDfaMatcherActor, "Actors::TemplateDfaMatcherActor", &ClassNotBuilt},           // 2
    {kDynamicPatternActor, "Actors::DynamicPatternActor", &ClassNotBuilt},
    {kHardwareInfoManager, "HardwareInfo::HardwareInfoManager", &ClassNotBuilt},
    {kConfigState, "ConfigState::ConfigState", &ConfigState::ConfigState::CreateInstance},  // 4
    {kQuarantineActor, "Actors::QuarantineActor", &ClassNotBuilt},
    {kNetworkAwarenessActor, "SwiftComponent::EventReceiver<NetworkAwarenessActor>", &ClassNotBuilt},  // 3
    {kStorageManager, "StorageManager", &StorageManager::CloneInstance},
    {kSignInfoActor, "SwiftComponent::EventReceiver<SignInfoActor>", &ClassNotBuilt},                          // 3
    {kHash, "Crypto::Hash", &Crypto::HashClass::CreateInstance},                                               // 1
    {kChannelProcessor, "Vuvazariv::ChannelProcessor", &Vuvazariv::ChannelProcessor::CreateInstance},          // 6
    {kDiskArbitrationEventSource, "SwiftComponent::EventSource<DiskArbitrationEventSource>", &ClassNotBuilt},  // 3
    {kUpdateActor, "Actors::UpdateActor", &ClassNotBuilt},                                                     // 4
    {kIOKitEventSource, "SwiftComponent::EventSource<IOKitEventSource>", &ClassNotBuilt},                      // 3
    {kFileHash, "Utils::FileHash", &Utils::FileHash::CreateInstance},
    {kDnsParsingActor, "Actors::DnsParsingActor", &ClassNotBuilt},                    // 3
    {kConfigurationLoadedActor, "Actors::ConfigurationLoadedActor", &ClassNotBuilt},  // 0
};

static_assert(std::size(kClassTable) == 46);

}  // namespace

std::span<const ClassTableRow> DaemonClassTable() { return kClassTable; }

bool BindClassFactory(std::uint32_t classId, ClassFactory factory) {
  // The adapters that host object-layer components: their classes live above the core.
  static constexpr std::uint32_t kBoundClasses[] = {
      kBusBridge,        kCloudCommunication, kLfoDownloadActor,      kLfoUploadActor, kRemoteResponseActor,
      kUserInfoActor,    kDiagnosticsActor,   kNetworkAwarenessActor, kSignInfoActor,  kDiskArbitrationEventSource,
      kIOKitEventSource,
  };
  if (std::find(std::begin(kBoundClasses), std::end(kBoundClasses), classId) == std::end(kBoundClasses)) return false;
  for (ClassTableRow& row : kClassTable) {
    if (row.classId == classId) row.factory = factory != nullptr ? factory : &ClassNotBuilt;
  }
  return true;
}

}  // namespace Com

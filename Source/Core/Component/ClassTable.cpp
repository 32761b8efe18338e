#include "Source/Core/Component/ClassTable.h"

#include "Source/Core/Component/BoundClass.h"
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
constexpr ClassTableRow kClassTable[] = {
    {kConfigurationManager, "ConfigurationManager::ConfigurationManager",
     &ConfigurationManager::ConfigurationManager::CreateInstance},
    {kEventBus, "EventBus::EventBus", &EventBus::EventBus::CreateInstance},
    {kErrorManager, "Error::ErrorManager", &Error::ErrorManager::CreateInstance},
    {kPopulateEvent, "Events::PopulateEvent", &Events::PopulateEvent::Create},
    {kResultSet, "SituationalModel::ResultSet", &ClassNotBuilt},
    {kDeterministicFilter, "Filter::DeterministicFilter", &Filter::DeterministicFilter::CreateInstance},
    {kSituationalModelUid, "SituationalModel::Uid", &ClassNotBuilt},                                          // 6
    {kBusBridge, "SwiftComponent::EventSourceReceiver<BusBridge>", &BoundClass<kBusBridge>::CreateInstance},  // 6
    {kCloudCommunication, "SwiftComponent::ConfigurableEventSourceReceiver<CloudCommunication>",
     &BoundClass<kCloudCommunication>::CreateInstance},  // 6
    {kLfoDownloadActor, "SwiftComponent::EventReceiver<LFODownloadActor>",
     &BoundClass<kLfoDownloadActor>::CreateInstance},  // 3
    {kLfoUploadActor, "SwiftComponent::EventReceiver<LFOUploadActor>",
     &BoundClass<kLfoUploadActor>::CreateInstance},  // 3
    {kSimpleBlockActor, "Actors::SimpleBlockActor", &ClassNotBuilt},
    {kWorkQueuePassive, "WorkQueue::WorkQueuePassive", &WorkQueue::WorkQueuePassive::CreateInstance},  // 7
    {kWorkQueueTest, "WorkQueue::WorkQueueTest", &WorkQueue::WorkQueueTest::CreateInstance},           // 4
    {kRemoteResponseActor, "SwiftComponent::EventSourceReceiver<RemoteResponseActor>",
     &BoundClass<kRemoteResponseActor>::CreateInstance},  // 6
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
    {kFirewallActor, "Actors::FirewallActor", &ClassNotBuilt},                                                      // 3
    {kUserInfoActor, "SwiftComponent::EventReceiver<UserInfoActor>", &BoundClass<kUserInfoActor>::CreateInstance},  // 3
    {kDiagnosticsActor, "SwiftComponent::EventReceiver<DiagnosticsActor>",
     &BoundClass<kDiagnosticsActor>::CreateInstance},                               // 3
    {kTemplateDfaMatcherActor, "Actors::TemplateDfaMatcherActor", &ClassNotBuilt},  // 2
    {kDynamicPatternActor, "Actors::DynamicPatternActor", &ClassNotBuilt},
    {kHardwareInfoManager, "HardwareInfo::HardwareInfoManager", &ClassNotBuilt},
    {kConfigState, "ConfigState::ConfigState", &ConfigState::ConfigState::CreateInstance},  // 4
    {kQuarantineActor, "Actors::QuarantineActor", &ClassNotBuilt},
    {kNetworkAwarenessActor, "SwiftComponent::EventReceiver<NetworkAwarenessActor>",
     &BoundClass<kNetworkAwarenessActor>::CreateInstance},  // 3
    {kStorageManager, "StorageManager", &ClassNotBuilt},
    {kSignInfoActor, "SwiftComponent::EventReceiver<SignInfoActor>", &BoundClass<kSignInfoActor>::CreateInstance},  // 3
    {kHash, "Crypto::Hash", &Crypto::HashClass::CreateInstance},                                                    // 1
    {kChannelProcessor, "Vuvazariv::ChannelProcessor", &ClassNotBuilt},
    {kDiskArbitrationEventSource, "SwiftComponent::EventSource<DiskArbitrationEventSource>",
     &BoundClass<kDiskArbitrationEventSource>::CreateInstance},  // 3
    {kUpdateActor, "Actors::UpdateActor", &ClassNotBuilt},       // 4
    {kIOKitEventSource, "SwiftComponent::EventSource<IOKitEventSource>",
     &BoundClass<kIOKitEventSource>::CreateInstance},  // 3
    {kFileHash, "Utils::FileHash", &Utils::FileHash::CreateInstance},
    {kDnsParsingActor, "Actors::DnsParsingActor", &ClassNotBuilt},                    // 3
    {kConfigurationLoadedActor, "Actors::ConfigurationLoadedActor", &ClassNotBuilt},  // 0
};

static_assert(std::size(kClassTable) == 46);

}  // namespace

std::span<const ClassTableRow> DaemonClassTable() { return kClassTable; }

bool BindClassFactory(std::uint32_t classId, ClassFactory factory) {
  struct BoundRow {
    std::uint32_t classId;
    std::atomic<ClassFactory>* factory;
  };
  static const BoundRow kBoundRows[] = {
      {kBusBridge, &BoundClass<kBusBridge>::factory},
      {kCloudCommunication, &BoundClass<kCloudCommunication>::factory},
      {kLfoDownloadActor, &BoundClass<kLfoDownloadActor>::factory},
      {kLfoUploadActor, &BoundClass<kLfoUploadActor>::factory},
      {kRemoteResponseActor, &BoundClass<kRemoteResponseActor>::factory},
      {kUserInfoActor, &BoundClass<kUserInfoActor>::factory},
      {kDiagnosticsActor, &BoundClass<kDiagnosticsActor>::factory},
      {kNetworkAwarenessActor, &BoundClass<kNetworkAwarenessActor>::factory},
      {kSignInfoActor, &BoundClass<kSignInfoActor>::factory},
      {kDiskArbitrationEventSource, &BoundClass<kDiskArbitrationEventSource>::factory},
      {kIOKitEventSource, &BoundClass<kIOKitEventSource>::factory},
  };
  for (const BoundRow& row : kBoundRows) {
    if (row.classId != classId) continue;
    row.factory->store(factory, std::memory_order_release);
    return true;
  }
  return false;
}

}  // namespace Com

#include "Source/Actors/LFO/Upload/LFOUploadActor.h"

#include <mutex>

#include "CoreUtils/Log.h"
#include "Events/Typed/EventClasses.h"
#include "Source/Communications/CloudCommunication/CloudCommunication.h"
#include "Source/Events/ObjectLayer/QVFEventBus.h"
#include "Source/Morvekd/AgentInfo/AgentInfo.h"

namespace {

std::mutex gSourceLock;
LFOUploadActor::ConfigurationSource gSource;

std::shared_ptr<const QVCommsConfiguration> CurrentConfiguration() {
  {
    std::lock_guard lock(gSourceLock);
    if (gSource) return gSource();
  }
  const auto cloud = Communications::CloudCommunication::shared();
  if (cloud == nullptr || cloud->context() == nullptr) return nullptr;
  return cloud->context()->config();
}

}  // namespace

void LFOUploadActor::useConfigurationSource(ConfigurationSource source) {
  std::lock_guard lock(gSourceLock);
  gSource = std::move(source);
}

std::shared_ptr<LFOUploadActor> LFOUploadActor::initWithContext(void* context) {
  return initWithContext(context, LFO::LFOUploadManager::make());
}

std::shared_ptr<LFOUploadActor> LFOUploadActor::initWithContext(void* context,
                                                                std::shared_ptr<LFO::LFOUploadManager> manager) {
  if (manager == nullptr) return nullptr;
  return std::make_shared<LFOUploadActor>(Key{}, context, std::move(manager));
}

LFOUploadActor::~LFOUploadActor() { manager->stop(); }

void LFOUploadActor::processEvent(const std::shared_ptr<QVEvent>& event, const std::shared_ptr<QVFEventBus>& bus,
                                  std::uint32_t) {
  if (event == nullptr || !event->eventClass().isSubclassOf(QVEventLfoUploadDataMacV1::kClass)) return;
  handleEvent(static_cast<const QVEventLfoUploadDataMacV1&>(*event), bus);
}

void LFOUploadActor::handleEvent(const QVEventLfoUploadDataMacV1& event, const std::shared_ptr<QVFEventBus>& bus) {
  Log::info("Received LFO Upload Data Event");
  auto config = CurrentConfiguration();
  if (config == nullptr) return;  // no communications configuration yet: dropped, no result event
  AgentInfo& agent = AgentInfo::shared();
  LFO::LFOUploadClientContext context{.config = std::move(config),
                                      .customerID = agent.customerID(),
                                      .agentID = agent.agentID(),
                                      .platformID = LFO::LFOUploadClientContext::kPlatformID};
  auto request = LFO::LFOUploadRequest::init(event, std::move(context));
  if (!request) return;
  manager->upload(
      std::move(*request), std::chrono::seconds(0),
      [bus](LFO::LFOUploadEnding ending) {
        Log::info([&] { return "Upload complete, result:" + LFO::Describe(ending); });
        auto resultEvent = LFO::toEvent(ending);
        if (resultEvent == nullptr) return;
        Log::info([&] { return "Throwing result event:" + std::string(resultEvent->eventClass().name); });
        if (bus != nullptr) bus->throwEvent(resultEvent);
      },
      [bus] { return bus != nullptr && bus->isStopping(); });
}

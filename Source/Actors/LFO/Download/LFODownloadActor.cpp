#include "Source/Actors/LFO/Download/LFODownloadActor.h"

#include <cstdio>

#include "CoreUtils/Log.h"
#include "Events/Typed/EventClasses.h"
#include "Platform/Root/Root.h"
#include "Source/Communications/CloudCommunication/CloudCommunication.h"
#include "Source/Morvekd/AgentInfo/AgentInfo.h"

namespace LFO {

namespace {

std::string EventText(const QVEvent& event) {
  char id[16];
  std::snprintf(id, sizeof id, "0x%08X", event.eventId());
  return std::string(event.eventClass().name) + "(" + id + ")";
}

}  // namespace

std::shared_ptr<LFODownloadActor> LFODownloadActor::initWithContext(void* context) {
  return initWithManager(context, LFODownloadManager::init(), &LFODownloadActor::daemonClientContext);
}

std::shared_ptr<LFODownloadActor> LFODownloadActor::initWithManager(void* context,
                                                                    std::shared_ptr<LFODownloadManager> manager,
                                                                    ContextProvider provider) {
  if (manager == nullptr || !provider) return nullptr;
  return std::make_shared<LFODownloadActor>(Key{}, context, std::move(manager), std::move(provider));
}

LFODownloadActor::~LFODownloadActor() { manager_->stop(); }

std::optional<LFOClientContext> LFODownloadActor::daemonClientContext() {
  const auto cloud = Communications::CloudCommunication::shared();
  if (cloud == nullptr || cloud->context() == nullptr) return std::nullopt;
  auto config = cloud->context()->config();
  if (config == nullptr) return std::nullopt;
  return LFOClientContext{std::move(config), AgentInfo::shared().agentID(),
                          Platform::SystemPath(AgentInfo::installationPath)};
}

void LFODownloadActor::processEvent(const std::shared_ptr<QVEvent>& event, const std::shared_ptr<QVFEventBus>& bus,
                                    std::uint32_t) {
  if (event == nullptr || !event->eventClass().isSubclassOf(QVEventLFODownloadMac::kClass)) return;
  handleLFODownloadEvent(static_cast<const QVEventLFODownloadMac&>(*event), bus);
}

void LFODownloadActor::handleLFODownloadEvent(const QVEventLFODownloadMac& event,
                                              const std::shared_ptr<QVFEventBus>& bus) {
  Log::info([&] { return "Received LFO Download Event: " + EventText(event); });
  auto context = contextProvider_();
  if (!context) return;
  manager_->download(
      LFODownloadRequest::init(event, std::move(*context)),
      [bus](const LFODownloadRequest& request, const LFODownloadTaskResult& result) {
        Log::info([&] {
          return "Download complete for request=" + request.description() + " result=" + result.description();
        });
        auto completion = QVEvent::downloadCompletionEventWithCompletionEventId(
            request.completionEventId, request.targetFileName,
            QVUInt32Number::numberWithValue(static_cast<std::uint32_t>(result.status)), result.errorText,
            QVUInt16Number::numberWithValue(result.cloudErrorCode), request.plaintextSHA256,
            QVUInt32Number::numberWithValue(request.downloadId.value_or(0)), request.universalFields);
        if (completion == nullptr) {
          // A completion id that names no completion class: nobody can be answered.
          char id[16];
          std::snprintf(id, sizeof id, "0x%08X", request.completionEventId);
          Log::error(
              [&] { return std::string("No completion event of type ") + id + " for " + request.description(); });
          return;
        }
        Log::info([&] { return "Throwing downloadComplete: " + EventText(*completion); });
        if (bus != nullptr) bus->throwEvent(completion);
      },
      [bus] { return bus != nullptr && bus->isStopping(); });
}

}  // namespace LFO

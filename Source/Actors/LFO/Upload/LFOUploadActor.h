#pragma once
// The bus component that turns an upload request (LfoUploadDataMacV1, from the cloud through the bus
// bridge or from the remote-response actor's file get) into a large-file upload, and throws the
// upload's result event (LfoUploadDataCompleteMacV3, LfoUploadDataUnneededMacV2 or
// LfoUploadDataFailedMacV1) on the bus once it has ended. Hosted by SwiftComponent::EventReceiver
// (class 0x040003FC). processEvent only schedules work; the upload runs on the manager's queue and the
// streams' queues, and the result event is thrown from there, however long after.
//
// An upload ends when the bus that delivered its request stops, or when the actor goes (its manager is
// stopped): the bus is not held up by attempts and retries that run out their time-outs. An upload
// ended so still has its result (Failed, stopped) thrown on the bus that delivered it: the bus decides
// whether a stopping bus takes it. A request past the manager's bounds is answered at once as Failed,
// refused.

#include <functional>
#include <memory>

#include "Source/Actors/LFO/Upload/LFOUploadManager.h"
#include "Source/Events/ObjectLayer/QVFComponent.h"

class QVEventLfoUploadDataMacV1;

class LFOUploadActor : public QVFComponent, public QVFEventReceiverProtocol {
  struct Key {};

 public:
  // Where the actor finds the communications configuration: the process's cloud communication unless
  // a test names another source (an empty function restores it).
  using ConfigurationSource = std::function<std::shared_ptr<const QVCommsConfiguration>()>;
  static void useConfigurationSource(ConfigurationSource source);

  LFOUploadActor(Key, void* context, std::shared_ptr<LFO::LFOUploadManager> manager)
      : QVFComponent(context), manager(std::move(manager)) {}
  ~LFOUploadActor() override;
  static std::shared_ptr<LFOUploadActor> initWithContext(void* context);
  static std::shared_ptr<LFOUploadActor> initWithContext(void* context, std::shared_ptr<LFO::LFOUploadManager> manager);

  void processEvent(const std::shared_ptr<QVEvent>& event, const std::shared_ptr<QVFEventBus>& bus,
                    std::uint32_t parameter) override;
  void handleEvent(const QVEventLfoUploadDataMacV1& event, const std::shared_ptr<QVFEventBus>& bus);

  const std::shared_ptr<LFO::LFOUploadManager> manager;
};

#pragma once
// The bus's receiver of download requests (class 0x040003EF, hosted by SwiftComponent::EventReceiver):
// each QVEventLFODownloadMac of any version becomes a request for its own manager, and the outcome is
// answered with the completion event whose type the request names, carrying the request's id and
// cloud request id, thrown on the bus that delivered the request. Requests that arrive before the cloud
// communication has a configuration are dropped without an answer.
//
// A download ends when the bus that delivered its request stops, or when the actor goes (its manager is
// stopped): the bus is not held up by attempts that run out their time-outs. A download ended so is
// still answered, as cancelled, on the bus that delivered it: the bus decides whether a stopping bus
// takes the answer. A request past the manager's bounds is answered at once as refused.

#include <functional>
#include <memory>
#include <optional>

#include "Source/Actors/LFO/Download/LFOClientContext.h"
#include "Source/Actors/LFO/Download/LFODownloadManager.h"
#include "Source/Events/ObjectLayer/QVFComponent.h"

class QVEventLFODownloadMac;

namespace LFO {

class LFODownloadActor : public QVFComponent, public QVFEventReceiverProtocol {
  struct Key {};

 public:
  // The client context of the running daemon, or none while the cloud communication has no
  // configuration.
  using ContextProvider = std::function<std::optional<LFOClientContext>()>;

  LFODownloadActor(Key, void* context, std::shared_ptr<LFODownloadManager> manager, ContextProvider provider)
      : QVFComponent(context), manager_(std::move(manager)), contextProvider_(std::move(provider)) {}
  ~LFODownloadActor() override;
  // On the process's cloud communication and agent identity.
  static std::shared_ptr<LFODownloadActor> initWithContext(void* context);
  static std::shared_ptr<LFODownloadActor> initWithManager(void* context, std::shared_ptr<LFODownloadManager> manager,
                                                           ContextProvider provider);

  // The daemon's context: the cloud communication's configuration, the agent id and the install
  // directory under the root prefix.
  static std::optional<LFOClientContext> daemonClientContext();

  void processEvent(const std::shared_ptr<QVEvent>& event, const std::shared_ptr<QVFEventBus>& bus,
                    std::uint32_t parameter) override;
  void handleLFODownloadEvent(const QVEventLFODownloadMac& event, const std::shared_ptr<QVFEventBus>& bus);

  const std::shared_ptr<LFODownloadManager>& manager() const { return manager_; }

 private:
  std::shared_ptr<LFODownloadManager> manager_;
  ContextProvider contextProvider_;
};

}  // namespace LFO

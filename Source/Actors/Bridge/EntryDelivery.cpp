#include "Source/Actors/Bridge/EntryDelivery.h"

#include "Source/Events/ObjectLayer/QVPackagedEvent.h"

EntryOutcome DeliverEntry(std::span<const std::uint8_t> entry, const std::shared_ptr<QVFEventBus>& bus) {
  if (entry.empty()) return EntryOutcome::empty;
  if (bus == nullptr) return EntryOutcome::noBus;
  const std::shared_ptr<QVPackagedEvent> packaged = QVPackagedEvent::initWithBytes(entry, bus);
  if (packaged == nullptr || packaged->coreEvent() == nullptr) return EntryOutcome::malformed;
  // The packaged event keeps its own reference until it goes; the throw takes one of its own.
  IEvent* event = packaged->coreEvent();
  event->AddRef();
  // A reload retires the configuration whose bus this was after it made the next one current: the
  // event goes to the current bus instead of being dropped by one that takes no new throws.
  std::shared_ptr<QVFEventBus> target = bus;
  while (!target->throwCoreEventUnlessRetiring(event)) {
    std::shared_ptr<QVFEventBus> current = QVFEventBus::shared();
    if (current == nullptr || current->busComponent() == target->busComponent()) {
      event->Release();
      return EntryOutcome::noBus;
    }
    target = std::move(current);
  }
  return EntryOutcome::thrown;
}

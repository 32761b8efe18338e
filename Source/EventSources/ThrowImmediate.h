#pragma once
// What both sources' handlers do: while the source still exists, build the event and throw it at
// once on the bus of the source's configuration context; nothing when either is missing.

#include <memory>

#include "Source/Events/ObjectLayer/QVFComponent.h"

namespace EventSources {

template <class Source, class MakeEvent>
void ThrowImmediate(const std::weak_ptr<Source>& weakSource, MakeEvent&& makeEvent) {
  const std::shared_ptr<Source> source = weakSource.lock();
  if (!source) return;
  auto event = makeEvent();
  if (!event) return;
  if (auto bus = QVFEventBus::initWithConfigurationContext(source->configurationContext())) bus->throwImmediate(event);
}

}  // namespace EventSources

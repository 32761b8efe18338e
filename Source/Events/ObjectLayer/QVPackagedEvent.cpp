#include "Source/Events/ObjectLayer/QVPackagedEvent.h"

#include "Source/Core/PackagedEvent/PackagedEvent.h"

static_assert(QVPackagedEvent::maxSize() == kPackagedEventMaxBytes);

QVPackagedEvent::~QVPackagedEvent() { setCoreEvent(nullptr); }

void QVPackagedEvent::setCoreEvent(IEvent* event) {
  IEvent* previous = coreEvent_;
  coreEvent_ = event;
  if (previous != nullptr) previous->Release();
}

std::shared_ptr<QVPackagedEvent> QVPackagedEvent::initWithEvent(std::shared_ptr<QVEvent> event) {
  auto packaged = std::make_shared<QVPackagedEvent>(Key{});
  packaged->event_ = std::move(event);
  return packaged;
}

std::shared_ptr<QVPackagedEvent> QVPackagedEvent::initWithBytes(std::span<const std::uint8_t> bytes,
                                                                const std::shared_ptr<QVFEventBus>& bus) {
  if (bus == nullptr || bytes.size() > maxSize()) return nullptr;
  auto packaged = std::make_shared<QVPackagedEvent>(Key{});
  IEvent* core = nullptr;
  if (!NT_SUCCESS(UnpackageEvent(bus->busComponent(), bytes.data(), static_cast<std::uint32_t>(bytes.size()), &core)) ||
      core == nullptr) {
    return nullptr;
  }
  packaged->coreEvent_ = core;
  return packaged;
}

std::vector<std::uint8_t> QVPackagedEvent::data(const std::shared_ptr<QVFEventBus>& bus) const {
  IEvent* core = event_ != nullptr ? event_->event() : nullptr;
  if (core == nullptr || bus == nullptr) return {};
  _PACKAGED_EVENT* buffer = nullptr;
  std::uint32_t size = 0;
  if (!NT_SUCCESS(PackageEvent(bus->busComponent(), core, &buffer, &size)) || buffer == nullptr) {
    PackageEventFree(buffer);
    return {};
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer);
  std::vector<std::uint8_t> copy(bytes, bytes + size);
  PackageEventFree(buffer);
  return copy;
}

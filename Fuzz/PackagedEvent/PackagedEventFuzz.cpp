// Packaged events from outside, unpackaged against the generated manifest. A buffer that unpackages
// must package again into a buffer of the same size that unpackages into an event packaging to the
// very same bytes: the records are checked whole, so nothing is lost or invented on the way.

#include <cstdint>
#include <cstring>

#include "Source/Core/PackagedEvent/PackagedEvent.h"
#include "Tests/Source/Core/Events/ManifestBus.h"

namespace {

EventsTest::ManifestBus& Bus() {
  static auto* bus = new EventsTest::ManifestBus();
  return *bus;
}

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0x20000) return 0;
  IEvent* event = nullptr;
  const NTSTATUS status = UnpackageEvent(&Bus(), data, static_cast<std::uint32_t>(size), &event);
  if (!NT_SUCCESS(status)) {
    Check(event == nullptr);
    return 0;
  }
  Check(event != nullptr);
  _PACKAGED_EVENT* first = nullptr;
  std::uint32_t firstSize = 0;
  Check(PackageEvent(&Bus(), event, &first, &firstSize) == STATUS_SUCCESS);
  Check(firstSize == size);
  event->Release();

  IEvent* again = nullptr;
  Check(UnpackageEvent(&Bus(), first, firstSize, &again) == STATUS_SUCCESS);
  _PACKAGED_EVENT* second = nullptr;
  std::uint32_t secondSize = 0;
  Check(PackageEvent(&Bus(), again, &second, &secondSize) == STATUS_SUCCESS);
  Check(secondSize == firstSize && std::memcmp(first, second, firstSize) == 0);
  again->Release();
  PackageEventFree(first);
  PackageEventFree(second);
  return 0;
}

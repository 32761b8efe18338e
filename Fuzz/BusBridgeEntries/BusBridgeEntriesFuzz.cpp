// Entries of the bus-bridge queue from outside: the input is read as a file of entries (the simulator's
// feed format) and each entry, and the whole input as one entry, goes through the bridge's entry
// delivery against the generated manifest. An entry that is thrown must be one packaged event filling
// it exactly (it packages again into as many bytes); anything else is thrown never and counted never.

#include <atomic>
#include <cstdint>

#include "Platform/KernelSim/EntryFile.h"
#include "Source/Actors/Bridge/EntryDelivery.h"
#include "Source/Core/PackagedEvent/PackagedEvent.h"
#include "Tests/Source/Core/Events/ManifestBus.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

struct Harness {
  EventsTest::ManifestBus bus;
  std::shared_ptr<QVFEventBus> handle;
  std::size_t expectedSize = 0;
  int thrown = 0;

  Harness() {
    bus.onThrow = [this](IEvent* event) {
      ++thrown;
      _PACKAGED_EVENT* buffer = nullptr;
      std::uint32_t size = 0;
      Check(PackageEvent(&bus, event, &buffer, &size) == STATUS_SUCCESS);
      Check(size == expectedSize);
      PackageEventFree(buffer);
      event->Release();
    };
    handle = QVFEventBus::initWithBusComponent(&bus);
  }

  void Deliver(std::span<const std::uint8_t> entry) {
    expectedSize = entry.size();
    thrown = 0;
    const EntryOutcome outcome = DeliverEntry(entry, handle);
    Check((outcome == EntryOutcome::thrown) == (thrown == 1));
    Check(outcome != EntryOutcome::empty || entry.empty());
    Check(outcome != EntryOutcome::noBus);
  }
};

Harness& TheHarness() {
  static auto* harness = new Harness();
  return *harness;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0x30000) return 0;
  Harness& harness = TheHarness();
  const std::span<const std::uint8_t> input(data, size);
  if (auto entries = Platform::KernelSim::ParseEntries(input)) {
    for (const auto& entry : *entries) harness.Deliver(entry);
  }
  harness.Deliver(input);
  return 0;
}

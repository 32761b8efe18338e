// The bus's dispatch tables built from configuration blobs from outside, validated or not: building
// must stay inside the blob and refuse what it cannot use, and every index the tables hand out must lie
// inside them.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Source/Core/Configuration/ConfigurationManager.h"
#include "Source/Core/EventBus/DispatchTables.h"

namespace {

using namespace ConfigurationManager;

void Check(bool condition) {
  if (!condition) std::abort();
}

void BuildAndWalk(const std::uint8_t* blob, std::size_t size) {
  const ConfigReader reader(blob, size);
  RootRecord root;
  if (!NT_SUCCESS(reader.ReadRoot(&root))) return;
  EventBus::DispatchTables tables;
  if (!NT_SUCCESS(tables.Build(reader, root))) return;
  // A throw trusts the indexes the tables hand out: every step of a program, every target a delivery
  // names and every step a run-step entry names must exist.
  for (std::uint32_t k = 0; k < tables.StepCount(); ++k) {
    for (bool result : {false, true}) {
      const EventBus::DispatchList& list = tables.Step(k).ListFor(result);
      for (std::uint32_t e = 0; e < list.count; ++e) {
        const EventBus::DispatchEntry& entry = list.entries[e];
        if (entry.kind == EventBus::kEntryDeliverNow || entry.kind == EventBus::kEntryDeliverQueued) {
          Check(entry.argument < tables.TargetCount());
        } else if (entry.kind == EventBus::kEntryRunStep) {
          Check(entry.argument < tables.StepCount());
        }
      }
    }
  }
  for (std::uint32_t i = 0; i < root.routedTypeCount; ++i) {
    EventRoute route;
    Check(NT_SUCCESS(reader.ReadRoute(root, i, &route)));
    const EventBus::EventTypeRecord* record = tables.Find(root.RoutedType(i));
    // A route that names no step is not needed; one that names any is, even when its steps are missing.
    Check((record != nullptr) == (route.programCount != 0));
    if (record == nullptr) continue;
    Check(record->cursorDepth >= 1 && record->cursorDepth <= tables.MaxCursorDepth());
    Check(record->stepCount <= route.programCount);
    for (std::uint32_t s = 0; s < record->stepCount; ++s) Check(record->steps[s] < tables.StepCount());
  }
  for (std::uint32_t t = 0; t < tables.TargetCount(); ++t) (void)tables.Target(t).parameter;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Unvalidated: the readers' bounds alone must keep the build inside the bytes.
  {
    auto copy = std::make_unique<std::uint8_t[]>(size == 0 ? 1 : size);
    if (size != 0) std::memcpy(copy.get(), data, size);
    BuildAndWalk(copy.get(), size);
  }
  // Validated and relocated.
  auto copy = std::make_unique<std::uint8_t[]>(size == 0 ? 1 : size);
  if (size != 0) std::memcpy(copy.get(), data, size);
  if (NT_SUCCESS(ValidateAndFixUpConfig(copy.get(), size))) BuildAndWalk(copy.get(), size);
  return 0;
}

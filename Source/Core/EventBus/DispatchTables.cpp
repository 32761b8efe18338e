#include "Source/Core/EventBus/DispatchTables.h"

#include <algorithm>
#include <new>

namespace EventBus {

namespace {

using namespace ConfigurationManager;

// Deeper nesting of run-step entries than this is refused when the tables are built.
constexpr std::uint16_t kMaxNesting = 64;

enum Mark : std::uint8_t { kUnvisited = 0, kOnPath = 1, kDone = 2 };

template <typename T>
std::unique_ptr<T[]> NewArray(std::size_t count) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[count == 0 ? 1 : count]());
}

}  // namespace

// Cursors a step may open: 1 for its own, plus the deepest step it runs. 0 for a cycle or a nesting
// beyond kMaxNesting (the tables are then refused).
std::uint16_t DispatchTables::NestingOf(std::uint32_t step, std::uint8_t* marks, std::uint16_t* depths) const {
  if (marks[step] == kDone) return depths[step];
  if (marks[step] == kOnPath) return 0;
  marks[step] = kOnPath;
  std::uint16_t deepest = 0;
  for (const DispatchList& list : steps_[step].lists) {
    for (std::uint32_t i = 0; i < list.count; ++i) {
      const DispatchEntry& e = list.entries[i];
      if (e.kind != kEntryRunStep || e.argument >= stepCount_) continue;
      const std::uint16_t inner = NestingOf(e.argument, marks, depths);
      if (inner == 0) return 0;
      deepest = std::max(deepest, inner);
    }
  }
  if (deepest >= kMaxNesting) return 0;
  marks[step] = kDone;
  depths[step] = static_cast<std::uint16_t>(deepest + 1);
  return depths[step];
}

NTSTATUS DispatchTables::Build(const ConfigReader& reader, const RootRecord& root) {
  if (root.slotCount == 0) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = STATUS_SUCCESS;
  index_ = kNoTypes;  // nothing is found until the new index is whole

  // Dispatch targets.
  targetCount_ = root.slotCount;
  targets_ = NewArray<DispatchTarget>(targetCount_);
  if (!targets_) return STATUS_INSUFFICIENT_RESOURCES;
  for (std::uint32_t i = 0; i < targetCount_; ++i) {
    ReceiverSlot slot;
    if (!NT_SUCCESS(status = reader.ReadSlot(root, i, &slot))) return status;
    targets_[i] = {slot.receiverIndex, slot.parameter};
  }

  // Steps and their lists: first count the entries, then copy them into one array.
  stepCount_ = root.programCount;
  steps_ = NewArray<DispatchStep>(stepCount_);
  if (!steps_) return STATUS_INSUFFICIENT_RESOURCES;
  std::uint64_t entryCount = 0;
  for (std::uint32_t k = 0; k < stepCount_; ++k) {
    DispatchProgram program;
    if (!NT_SUCCESS(status = reader.ReadProgram(root, k, &program))) return status;
    entryCount += program.whenTrue.count + program.whenFalse.count;
  }
  entries_ = NewArray<DispatchEntry>(entryCount);
  if (!entries_) return STATUS_INSUFFICIENT_RESOURCES;
  DispatchEntry* next = entries_.get();
  for (std::uint32_t k = 0; k < stepCount_; ++k) {
    DispatchProgram program;
    (void)reader.ReadProgram(root, k, &program);
    steps_[k].filterIndex = program.filterIndex;
    const InstructionList* sources[2] = {&program.whenFalse, &program.whenTrue};
    for (int which = 0; which < 2; ++which) {
      const InstructionList& source = *sources[which];
      steps_[k].lists[which] = {source.count, next};
      for (std::uint32_t i = 0; i < source.count; ++i) {
        const std::uint32_t instruction = source.At(i);
        *next++ = {InstructionOperation(instruction), InstructionOperand(instruction)};
      }
    }
  }

  // Entries that name a target or a step that does not exist do nothing when dispatched.
  for (std::uint64_t i = 0; i < entryCount; ++i) {
    DispatchEntry& entry = entries_[i];
    const bool namesTarget = entry.kind == kEntryDeliverNow || entry.kind == kEntryDeliverQueued;
    if ((namesTarget && entry.argument >= targetCount_) ||
        (entry.kind == kEntryRunStep && entry.argument >= stepCount_))
      entry.kind = kEntryIgnored;
  }

  // Event types with their step lists.
  typeCount_ = root.routedTypeCount;
  types_ = NewArray<std::uint32_t>(typeCount_);
  records_ = NewArray<EventTypeRecord>(typeCount_);
  if (!types_ || !records_) return STATUS_INSUFFICIENT_RESOURCES;
  std::uint64_t stepIndexCount = 0;
  for (std::uint32_t i = 0; i < typeCount_; ++i) {
    EventRoute route;
    if (!NT_SUCCESS(status = reader.ReadRoute(root, i, &route))) return status;
    types_[i] = root.RoutedType(i);
    if (i > 0 && types_[i] <= types_[i - 1]) return STATUS_INVALID_PARAMETER;  // binary search needs order
    stepIndexCount += route.programCount;
  }
  stepIndices_ = NewArray<std::uint16_t>(stepIndexCount);
  auto marks = NewArray<std::uint8_t>(stepCount_);
  auto depths = NewArray<std::uint16_t>(stepCount_);
  if (!stepIndices_ || !marks || !depths) return STATUS_INSUFFICIENT_RESOURCES;
  std::uint16_t* nextIndex = stepIndices_.get();
  maxCursorDepth_ = 0;
  for (std::uint32_t i = 0; i < typeCount_; ++i) {
    EventRoute route;
    (void)reader.ReadRoute(root, i, &route);
    EventTypeRecord& record = records_[i];
    record.stepCount = 0;
    record.steps = nextIndex;
    std::uint16_t depth = 0;
    bool ended = false;
    for (std::uint32_t s = 0; s < route.programCount; ++s) {
      const std::uint16_t step = route.Program(s);
      *nextIndex++ = step;
      // A missing step ends the dispatch when reached, like a missing filter: the program stops short
      // of it. The steps after it are still checked, so that the same blobs are refused.
      if (step >= stepCount_) {
        ended = true;
        continue;
      }
      if (!ended) ++record.stepCount;
      const std::uint16_t nesting = NestingOf(step, marks.get(), depths.get());
      if (nesting == 0) return STATUS_INVALID_PARAMETER;
      depth = std::max(depth, nesting);
    }
    // A type whose steps are all missing still needs its base cursor.
    record.cursorDepth = route.programCount == 0 ? 0 : std::max<std::uint16_t>(depth, 1);
    maxCursorDepth_ = std::max<std::uint32_t>(maxCursorDepth_, record.cursorDepth);
  }
  return BuildIndex();
}

NTSTATUS DispatchTables::BuildIndex() {
  std::uint32_t bits = 1;
  while ((std::uint64_t{1} << bits) < 2 * std::uint64_t{typeCount_}) ++bits;
  const std::uint32_t slots = std::uint32_t{1} << bits;
  indexStorage_ = NewArray<TypeSlot>(slots);
  if (!indexStorage_) return STATUS_INSUFFICIENT_RESOURCES;
  TypeSlot* index = indexStorage_.get();
  for (std::uint32_t i = 0; i < slots; ++i) index[i] = {0, nullptr};
  const std::uint32_t shift = 32 - bits;
  const std::uint32_t mask = slots - 1;
  for (std::uint32_t i = 0; i < typeCount_; ++i) {
    if (records_[i].cursorDepth == 0) continue;  // a route without steps: the type is not needed
    std::uint32_t at = (types_[i] * kHashMultiplier) >> shift;
    while (index[at].record != nullptr) at = (at + 1) & mask;
    index[at] = {types_[i], &records_[i]};
  }
  index_ = index;
  hashShift_ = shift;
  hashMask_ = mask;
  return STATUS_SUCCESS;
}

}  // namespace EventBus

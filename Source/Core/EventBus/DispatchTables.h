#pragma once
// The dispatch tables of a bus in native form, built once from a relocated configuration blob and
// read-only afterwards: event types with their programs, program steps with their two dispatch lists,
// and dispatch targets. Built so that dispatch never reads outside them: the cursor depth comes from
// the nesting of run-step entries (not from the stored word), and every index into the tables is
// settled once, here, so that a throw need not check it again: an entry naming a target or step that
// does not exist becomes kEntryIgnored, and a program ends before its first missing step (reaching it
// would end the dispatch). Indexes into the bus's components (filters, receivers) are still checked
// where they are used: finalization empties those while a dispatch may go on.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "NtCompat/Status.h"
#include "Source/Core/Configuration/ConfigReader.h"

namespace EventBus {

enum EntryKind : std::uint16_t {
  kEntryStop = 0,
  kEntryDeliverNow = 1,
  kEntryDeliverQueued = 2,
  kEntryRunStep = 3,
  kEntryIgnored = 4,  // any other kind does nothing either
};

struct DispatchEntry {
  std::uint16_t kind;
  std::uint16_t argument;
};

struct DispatchList {
  std::uint32_t count = 0;
  const DispatchEntry* entries = nullptr;
};

struct DispatchStep {
  std::uint16_t filterIndex = 0;
  DispatchList lists[2];  // [0] when the filter answers 0, [1] when it answers non-zero

  const DispatchList& ListFor(bool result) const { return lists[result ? 1 : 0]; }
};

struct DispatchTarget {
  std::uint16_t receiverIndex = 0;
  std::uint64_t parameter = 0;
};

// One event type's program: the steps it runs in order, and how many cursors they may open (the
// step's own cursor counts as 1; 0 only for a route that names no step).
struct EventTypeRecord {
  std::uint16_t cursorDepth = 0;
  std::uint16_t stepCount = 0;
  const std::uint16_t* steps = nullptr;
};

class DispatchTables {
 public:
  // Builds the tables from the bus description of `root`. STATUS_INVALID_PARAMETER without dispatch
  // targets; STATUS_UNSUCCESSFUL for records outside the blob; STATUS_INSUFFICIENT_RESOURCES.
  NTSTATUS Build(const ConfigurationManager::ConfigReader& reader, const ConfigurationManager::RootRecord& root);

  // The record of an event type, or null when the type is not routed or its route names no step.
  // Inline: every throw asks. An open-addressed index at most half full, so a probe ends at an empty
  // slot.
  const EventTypeRecord* Find(std::uint32_t eventType) const {
    for (std::uint32_t at = (eventType * kHashMultiplier) >> hashShift_;; at = (at + 1) & hashMask_) {
      const TypeSlot& slot = index_[at];
      if (slot.record == nullptr) return nullptr;
      if (slot.type == eventType) return slot.record;
    }
  }

  std::uint32_t TypeCount() const { return typeCount_; }
  std::uint32_t StepCount() const { return stepCount_; }
  std::uint32_t TargetCount() const { return targetCount_; }
  const DispatchStep& Step(std::uint32_t index) const { return steps_[index]; }
  const DispatchTarget& Target(std::uint32_t index) const { return targets_[index]; }
  // The largest cursor depth of any event type that has a program (0 when none has).
  std::uint32_t MaxCursorDepth() const { return maxCursorDepth_; }

 private:
  std::uint16_t NestingOf(std::uint32_t step, std::uint8_t* marks, std::uint16_t* depths) const;

  struct TypeSlot {
    std::uint32_t type;
    const EventTypeRecord* record;  // null: empty
  };
  static constexpr std::uint32_t kHashMultiplier = 0x9E3779B1u;  // Fibonacci hashing: the top bits
  NTSTATUS BuildIndex();

  std::unique_ptr<std::uint32_t[]> types_;
  static constexpr TypeSlot kNoTypes[2] = {};  // the index until one is built: nothing routed

  std::unique_ptr<TypeSlot[]> indexStorage_;
  const TypeSlot* index_ = kNoTypes;
  std::uint32_t hashShift_ = 31;
  std::uint32_t hashMask_ = 0;
  std::unique_ptr<EventTypeRecord[]> records_;
  std::unique_ptr<std::uint16_t[]> stepIndices_;
  std::unique_ptr<DispatchStep[]> steps_;
  std::unique_ptr<DispatchEntry[]> entries_;
  std::unique_ptr<DispatchTarget[]> targets_;
  std::uint32_t typeCount_ = 0;
  std::uint32_t stepCount_ = 0;
  std::uint32_t targetCount_ = 0;
  std::uint32_t maxCursorDepth_ = 0;
};

}  // namespace EventBus

#include "Source/Engine/Correlators/StateTransition.h"

#include "Source/Engine/Correlators/BusProcessing.h"
#include "Source/Engine/Correlators/ConfigLayout.h"
#include "Source/Engine/Correlators/CorrelatorStatus.h"
#include "Source/Engine/Correlators/Rollup.h"
#include "Source/Engine/Correlators/Timer.h"

namespace Correlators {

using namespace Layout;

inline const std::uint8_t* StateTransition::Cell(std::uint16_t state) {
  const ResolvedSpec* resolved = context_.Resolved;
  const std::uint16_t inputs =
      resolved != nullptr ? resolved->InputsPerState() : LoadU16(context_.Spec + kSpecInputsPerState);
  if (context_.Input >= inputs) return nullptr;
  // The index is 16 bits wide; the validator refuses matrices in which it could wrap.
  const auto index = static_cast<std::uint16_t>(inputs * state + context_.Input);
  const std::uint16_t cells = resolved != nullptr ? resolved->CellCount() : LoadU16(context_.Spec + kSpecCellCount);
  if (index >= cells) return nullptr;
  const std::uint8_t* matrix =
      resolved != nullptr ? resolved->Matrix() : context_.Image->Resolve(context_.Spec + kSpecMatrix, cells, kCellSize);
  return matrix == nullptr ? nullptr : matrix + std::size_t{index} * kCellSize;
}

bool StateTransition::IsThisZeroTransition(std::uint16_t state) {
  if (state != 0) return false;
  const std::uint8_t* cell = Cell(0);
  return cell != nullptr && LoadU16(cell + kCellNextState) == 0 && LoadU16(cell + kCellActionList) == kNone;
}

NTSTATUS StateTransition::Activate(_QV_CORRELATOR_INSTANCE* instance) {
  const std::uint8_t* cell = Cell(instance->State);
  if (cell == nullptr) return STATUS_INVALID_PARAMETER;
  // Written only when it changes: other threads' bucket searches read the instance's first line.
  if (const std::uint16_t next = LoadU16(cell + kCellNextState); next != instance->State) instance->State = next;
  const std::uint16_t listIndex = LoadU16(cell + kCellActionList);
  if (listIndex == kNone) return STATUS_SUCCESS;
  if (const ResolvedSpec* resolved = context_.Resolved; resolved != nullptr && resolved->HasDecodedLists()) {
    if (listIndex >= resolved->ActionListCount()) return STATUS_INVALID_PARAMETER;
    const ResolvedSpec::DecodedList list = resolved->Decoded(listIndex);
    if (!list.Valid) return STATUS_INVALID_PARAMETER;
    for (std::uint16_t a = 0; a < list.Count; ++a) {
      const DecodedAction& action = list.Actions[a];
      // The arithmetic kinds here, as ProcessAction does them: the usual lists are only these.
      if (action.Kind == kActionAdd || action.Kind == kActionSubtract || action.Kind == kActionSet) {
        if (action.Accumulator >= instance->AccumulatorCount) return STATUS_INVALID_PARAMETER;
        std::uint64_t& value = instance->Accumulators[action.Accumulator];
        if (value < action.GuardLow || value > action.GuardHigh) continue;  // a guard skips the action
        value = action.Kind == kActionAdd ? value + action.Operand
                                          : (action.Kind == kActionSubtract ? value - action.Operand : action.Operand);
        continue;
      }
      const NTSTATUS status = ProcessAction(action, instance);
      if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
  }
  const std::uint16_t listCount = LoadU16(context_.Spec + kSpecActionListCount);
  const std::uint8_t* lists = context_.Resolved != nullptr
                                  ? context_.Resolved->ActionLists()
                                  : context_.Image->Resolve(context_.Spec + kSpecActionLists, listCount, kListSize);
  if (lists == nullptr || listIndex >= listCount) return STATUS_INVALID_PARAMETER;
  const std::uint8_t* list = lists + std::size_t{listIndex} * kListSize;
  const std::uint16_t count = LoadU16(list + kListCount);
  const std::uint8_t* actions = context_.Resolved != nullptr ? context_.Resolved->Actions(listIndex)
                                                             : context_.Image->Resolve(list + kListActions, count, kActionSize);
  if (actions == nullptr) return STATUS_INVALID_PARAMETER;
  for (std::uint16_t a = 0; a < count; ++a) {
    const NTSTATUS status = ProcessAction(actions + std::size_t{a} * kActionSize, instance);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS StateTransition::ProcessAction(const DecodedAction& action, _QV_CORRELATOR_INSTANCE* instance) {
  const std::uint16_t kind = action.Kind;
  const std::uint64_t operand = action.Operand;
  // The accumulator count depends on the lookup that created the instance, so the index is checked
  // here: an action that reads or writes the accumulator, or guards on it, needs it to exist.
  const bool usesAccumulator = action.UsesAccumulator;
  const std::uint16_t index = action.Accumulator;
  if (usesAccumulator && index >= instance->AccumulatorCount) return STATUS_INVALID_PARAMETER;
  if (usesAccumulator) {
    const std::uint64_t value = instance->Accumulators[index];
    if (value < action.GuardLow) return kStatusGuardBelow;
    if (value > action.GuardHigh) return kStatusGuardAbove;
  }
  std::uint64_t* accumulator = usesAccumulator ? &instance->Accumulators[index] : nullptr;
  switch (kind) {
    case kActionAdd:
      *accumulator += operand;
      return STATUS_SUCCESS;
    case kActionSetState:
      if (const auto state = static_cast<std::uint16_t>(operand); state != instance->State) instance->State = state;
      return STATUS_SUCCESS;
    case kActionRollup: {
      const std::uint16_t count = LoadU16(context_.Spec + kSpecRollupCount);
      const std::uint8_t* rollups = context_.Image->Resolve(context_.Spec + kSpecRollups, count, kRollupSize);
      if (rollups == nullptr || operand >= count) return STATUS_INVALID_PARAMETER;
      return Rollup(context_).ProcessRollup(rollups + operand * kRollupSize, instance);
    }
    case kActionCapture:
      return Capture(operand, instance);
    case kActionStartTimer:
      return StartTimer(operand, instance);
    case kActionCancelTimer:
      if (context_.Timers == nullptr) return STATUS_INVALID_PARAMETER;
      return context_.Timers->Delete(instance, static_cast<std::uint16_t>(operand));
    case kActionSet:
      *accumulator = operand;
      return STATUS_SUCCESS;
    case kActionCopyField:
      return CopyField(operand, accumulator);
    case kActionSubtract:
      *accumulator -= operand;
      return STATUS_SUCCESS;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

NTSTATUS StateTransition::Capture(std::uint64_t slot, _QV_CORRELATOR_INSTANCE* instance) {
  // A timer expiration has no event to capture from.
  if (context_.Event == nullptr || slot >= instance->CaptureSlotCount) return STATUS_INVALID_PARAMETER;
  const bool recapture = (LoadU16(context_.Spec + kSpecFlags) & kSpecFlagRecapture) != 0;
  if (instance->CaptureSlots[slot] != nullptr && !recapture) return STATUS_SUCCESS;
  const std::uint8_t* lookups =
      context_.Image->Resolve(context_.Spec + kSpecLookups, LoadU16(context_.Spec + kSpecLookupCount), kLookupSize);
  if (lookups == nullptr || context_.LookupIndex >= LoadU16(context_.Spec + kSpecLookupCount)) return STATUS_INVALID_PARAMETER;
  const std::uint8_t* lookup = lookups + std::size_t{context_.LookupIndex} * kLookupSize;
  const std::uint16_t count = LoadU16(lookup + kLookupCaptureFieldCount);
  const std::uint8_t* fields = context_.Image->Resolve(lookup + kLookupCaptureFields, count, 2);
  if (fields == nullptr) return STATUS_INVALID_PARAMETER;
  _QV_CORRELATOR_TUPLE* tuple = nullptr;
  const NTSTATUS status =
      BusProcessing::CreateAndInitializeTupleByEvent(nullptr, context_.Bus, context_.Event, 0, count, fields, &tuple);
  if (!NT_SUCCESS(status)) return status;
  QvTupleFree(nullptr, instance->CaptureSlots[slot]);
  instance->CaptureSlots[slot] = tuple;
  return STATUS_SUCCESS;
}

NTSTATUS StateTransition::CopyField(std::uint64_t fieldId, std::uint64_t* accumulator) {
  if (context_.Event == nullptr || fieldId > 0xFFFF) return STATUS_INVALID_PARAMETER;
  const auto id = static_cast<std::uint16_t>(fieldId);
  const _FIELD_DATA* metadata = context_.Bus->GetFieldData(id);
  if (metadata == nullptr) return kStatusFieldUnusable;
  const void* data = context_.Event->GetFieldPointer(id);
  if (data == nullptr) return STATUS_INVALID_PARAMETER;
  switch (context_.Bus->GetBaseFieldTypeSize(metadata->FieldType)) {
    case 1:
      *accumulator = *static_cast<const std::uint8_t*>(data);
      return STATUS_SUCCESS;
    case 2:
      *accumulator = LoadU16(static_cast<const std::uint8_t*>(data));
      return STATUS_SUCCESS;
    case 4:
      *accumulator = LoadU32(static_cast<const std::uint8_t*>(data));
      return STATUS_SUCCESS;
    case 8:
      *accumulator = LoadU64(static_cast<const std::uint8_t*>(data));
      return STATUS_SUCCESS;
    default:
      return kStatusFieldUnusable;
  }
}

NTSTATUS StateTransition::StartTimer(std::uint64_t index, _QV_CORRELATOR_INSTANCE* instance) {
  const std::uint16_t count = LoadU16(context_.Spec + kSpecTimerCount);
  const std::uint8_t* timers = context_.Image->Resolve(context_.Spec + kSpecTimers, count, kTimerSize);
  if (timers == nullptr || index >= count || context_.Timers == nullptr) return STATUS_INVALID_PARAMETER;
  const std::uint8_t* spec = timers + index * kTimerSize;
  if ((instance->Flags & kInstanceHasTimers) == 0) instance->Flags |= kInstanceHasTimers;
  return context_.Timers->Add(context_.CorrelatorId, instance, LoadU16(spec + kTimerId), LoadU32(spec + kTimerDelay),
                              LoadU64(spec + kTimerKey), instance->Key);
}

}  // namespace Correlators

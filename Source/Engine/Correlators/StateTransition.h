#pragma once
// One step of a correlator instance: look up the transition cell for (state, input), move to its next
// state, then run the cell's action list. Actions change accumulators and state, capture event data,
// start and cancel timers, and build events from rollups.

#include "NtCompat/Status.h"
#include "Source/Engine/Correlators/Instance.h"
#include "Source/Engine/Correlators/LocalContext.h"

#include <cstdint>

namespace Correlators {

// Informational results of a guard that skips one action; the list goes on.
constexpr NTSTATUS kStatusGuardBelow = QvStatus(0x600A000D);
constexpr NTSTATUS kStatusGuardAbove = QvStatus(0x600A000E);

class StateTransition {
 public:
  explicit StateTransition(_QV_LOCAL_CONTEXT& context) : context_(context) {}

  // A negative result stops the list and is the step's result; the caller then ends the instance.
  NTSTATUS Activate(_QV_CORRELATOR_INSTANCE* instance);
  // 0, a guard code, or a failure.
  NTSTATUS ProcessAction(const std::uint8_t* action, _QV_CORRELATOR_INSTANCE* instance) {
    return ProcessAction(DecodeAction(action), instance);
  }
  NTSTATUS ProcessAction(const DecodedAction& action, _QV_CORRELATOR_INSTANCE* instance);
  // State 0 whose cell for the current input stays in 0 without actions.
  bool IsThisZeroTransition(std::uint16_t state);

 private:
  // The cell of (state, input); null when the input is beyond the row or the cell beyond the matrix.
  const std::uint8_t* Cell(std::uint16_t state);
  NTSTATUS Capture(std::uint64_t slot, _QV_CORRELATOR_INSTANCE* instance);
  NTSTATUS CopyField(std::uint64_t fieldId, std::uint64_t* accumulator);
  NTSTATUS StartTimer(std::uint64_t index, _QV_CORRELATOR_INSTANCE* instance);

  _QV_LOCAL_CONTEXT& context_;
};

}  // namespace Correlators

#pragma once
// Builds one event from a rollup template: dimensions of the instance's key or captured tuples,
// fields of the current event, accumulators and the state, and constant parameters (tag sets for
// tag-collection fields). The finished event joins the call's event list.

#include "NtCompat/Status.h"
#include "Source/Engine/Correlators/Instance.h"
#include "Source/Engine/Correlators/LocalContext.h"

#include <cstdint>

namespace Correlators {

class Rollup {
 public:
  explicit Rollup(_QV_LOCAL_CONTEXT& context) : context_(context) {}

  NTSTATUS ProcessRollup(const std::uint8_t* rollup, _QV_CORRELATOR_INSTANCE* instance);

 private:
  NTSTATUS Dimensions(IPopulateEvent* populator, const std::uint8_t* rollup, _QV_CORRELATOR_INSTANCE* instance);
  NTSTATUS Fields(IPopulateEvent* populator, const std::uint8_t* rollup);
  NTSTATUS Accumulators(IPopulateEvent* populator, const std::uint8_t* rollup, _QV_CORRELATOR_INSTANCE* instance);
  NTSTATUS Parameters(IPopulateEvent* populator, const std::uint8_t* rollup);
  NTSTATUS TagParameter(IPopulateEvent* populator, std::uint16_t field, std::uint16_t count, const std::uint8_t* arrays);

  _QV_LOCAL_CONTEXT& context_;
};

}  // namespace Correlators

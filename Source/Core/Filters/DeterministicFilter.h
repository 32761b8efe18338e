#pragma once
// Filter::DeterministicFilter (class 0x020003E9): answers 1 for every event, so a dispatch step that
// names it always takes its first list.

#include "Source/Core/Component/QVComponent.h"

namespace Filter {

class DeterministicFilter final : public QVComponent<IFilter> {
 public:
  explicit DeterministicFilter(void* context) : QVComponent(context) {}
  // A new instance each time.
  static NTSTATUS CreateInstance(void* context, IComponent** out);
  bool EvaluateFilter(_EVENTBUS_CONTEXT*, IEvent*) override { return true; }
};

}  // namespace Filter

#include "Source/Core/Component/ClassTable.h"

namespace Com {

NTSTATUS ClassNotBuilt(void*, IComponent** out) {
  if (out != nullptr) *out = nullptr;
  return STATUS_NOT_IMPLEMENTED;
}

}  // namespace Com

#include "Source/Core/Error/ErrorEvent.h"

#include <new>

namespace Error {

NTSTATUS ErrorEvent::Create(void* context, const ErrorReport& report, IEvent** event) {
  if (event == nullptr) return STATUS_INVALID_PARAMETER;
  auto* created = new (std::nothrow) ErrorEvent(context, report);
  *event = created;
  return created == nullptr ? STATUS_NO_MEMORY : STATUS_SUCCESS;
}

void* ErrorEvent::GetOwnFieldPointer(std::uint16_t fieldId) {
  switch (fieldId) {
    case kErrorStatusField:
      return &report_.status;
    case kFacilityField:
      return &report_.facility;
    case kFileField:
      return &report_.file;
    case kLineField:
      return &report_.line;
    case kParameter1Field:
      return &report_.parameter1;
    case kParameter2Field:
      return &report_.parameter2;
    case kParameter3Field:
      return &report_.parameter3;
    default:
      return nullptr;
  }
}

}  // namespace Error

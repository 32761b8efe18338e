#pragma once
// The error event that the error manager throws for a report: its seven values as fields of its own;
// fields added later go to the field list. It borrows nothing, so marshalling has nothing to copy.

#include <cstdint>

#include "Source/Core/Events/Event.h"

namespace Error {

// The values of one error report.
struct ErrorReport {
  std::uint32_t facility;
  NTSTATUS status;
  std::uint32_t file;
  std::uint32_t line;
  std::uint64_t parameter1;
  std::uint64_t parameter2;
  std::uint64_t parameter3;
};

class ErrorEvent final : public Events::Event {
 public:
  static constexpr _QV_EVENT_TYPE kEventType = 0x108000EF;
  static constexpr std::uint16_t kErrorStatusField = 140;
  static constexpr std::uint16_t kFacilityField = 141;
  static constexpr std::uint16_t kFileField = 142;
  static constexpr std::uint16_t kLineField = 143;
  static constexpr std::uint16_t kParameter1Field = 144;
  static constexpr std::uint16_t kParameter2Field = 145;
  static constexpr std::uint16_t kParameter3Field = 146;

  // A new event with one reference, as IEvent; STATUS_NO_MEMORY when it cannot be allocated.
  static NTSTATUS Create(void* context, const ErrorReport& report, IEvent** event);

  NTSTATUS Marshal() override { return STATUS_SUCCESS; }
  bool IsSyntheticEvent() override { return false; }

 private:
  ErrorEvent(void* context, const ErrorReport& report) : Event(context, kEventType), report_(report) {}

  void* GetOwnFieldPointer(std::uint16_t fieldId) override;

  ErrorReport report_;
};

}  // namespace Error

#include "Source/Core/Error/ErrorRules.h"

#include <cstring>

namespace Error {

namespace {

std::uint32_t ReadU32(const std::uint8_t* at) {
  std::uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

NTSTATUS ValidateErrorRules(const std::uint8_t* blob, std::uint64_t length) {
  if (blob == nullptr || length < kErrorRulesHeaderSize) return STATUS_INVALID_PARAMETER;
  if (ReadU32(blob) != kErrorRulesVersion) return STATUS_INVALID_PARAMETER;
  const std::uint32_t count = ReadU32(blob + 4);
  if (count > kMaxErrorRules) return STATUS_INVALID_PARAMETER;
  if (length != kErrorRulesHeaderSize + kErrorRuleSize * count) return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

std::uint32_t FindErrorRuleFlags(const std::uint8_t* blob, std::uint64_t length, std::uint32_t facility,
                                 NTSTATUS status) {
  if (!NT_SUCCESS(ValidateErrorRules(blob, length))) return 0;
  const std::uint32_t count = ReadU32(blob + 4);
  const std::uint8_t severity = StatusSeverity(status);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* rule = blob + kErrorRulesHeaderSize + kErrorRuleSize * i;
    const std::uint32_t ruleStatus = ReadU32(rule);
    const std::uint32_t ruleFacility = ReadU32(rule + 4);
    const std::uint8_t minimumSeverity = rule[8];
    if (ruleStatus != 0 && ruleStatus != static_cast<std::uint32_t>(status)) continue;
    if (ruleFacility != 0 && ruleFacility != facility) continue;
    if (minimumSeverity > severity) continue;
    return ReadU32(rule + 12);
  }
  return 0;
}

}  // namespace Error

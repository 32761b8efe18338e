#pragma once
// The error manager's configuration: a version, a rule count n and n rules of 16 bytes, each matching
// a status and a facility (0 = any) at or above a minimum severity and giving flags. The first rule
// that matches a report decides what happens to it.

#include <cstdint>

#include "NtCompat/Status.h"

namespace Error {

inline constexpr std::uint32_t kErrorRulesVersion = 1;
inline constexpr std::uint32_t kMaxErrorRules = 10000;
inline constexpr std::uint64_t kErrorRulesHeaderSize = 8;
inline constexpr std::uint64_t kErrorRuleSize = 16;

// Rule flags.
inline constexpr std::uint32_t kErrorRuleSendEvent = 0x02;
inline constexpr std::uint32_t kErrorRuleDebugBreak = 0x04;
inline constexpr std::uint32_t kErrorRuleWriteLog = 0x10;

// The severity of a status: its top two bits (0 success, 1 informational, 2 warning, 3 error).
constexpr std::uint8_t StatusSeverity(NTSTATUS status) {
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(status) >> 30);
}

// STATUS_SUCCESS for a well-formed blob: version 1, at most 10000 rules and exactly 8 + 16n bytes;
// STATUS_INVALID_PARAMETER otherwise (also for a null blob).
NTSTATUS ValidateErrorRules(const std::uint8_t* blob, std::uint64_t length);

// The flags of the first rule that matches the report, 0 when none does. The blob must have passed
// ValidateErrorRules.
std::uint32_t FindErrorRuleFlags(const std::uint8_t* blob, std::uint64_t length, std::uint32_t facility,
                                 NTSTATUS status);

}  // namespace Error

#pragma once
// Conversions between the product's rule record and the packet filter's, and the mask helpers.
// A value outside the tables is logged and converted to 255.

#include <cstdint>

#include "Platform/PfDevice/PfRecords.h"
#include "Source/Actors/Firewall/Pf/NpmRule.h"

namespace Pf {

std::uint8_t NpmToPfAction(std::uint8_t action);        // 1 -> 0 pass, 2 -> 1 drop
std::uint8_t PfToNpmAction(std::uint8_t action);        // 0 -> 1, 1 -> 2
std::uint8_t NpmToPfDirection(std::uint8_t direction);  // 1 -> 1 in, 2 -> 2 out, 3 -> 0 in and out
std::uint8_t PfToNpmDirection(std::uint8_t direction);  // 1 -> 1, 2 -> 2, 0 -> 3

// The first `prefix` bits set, most significant bit of each byte first; prefixes past 32 (IPv4) or
// 128 (IPv6) count as 32 or 128.
void CidrToMaskV4(std::uint8_t prefix, std::uint8_t mask[16]);
void CidrToMaskV6(std::uint8_t prefix, std::uint8_t mask[16]);
// The count of leading one bits of a 16-byte mask, stopping at the first zero bit.
std::uint8_t MaskToCidr(const std::uint8_t mask[16]);

// Fills the rule of a zeroed request from the product's rule (anchor and tickets are the caller's).
void NpmToPfRule(const _NPM_RULE* npm, Platform::PfDevice::pfioc_rule* request);
// The product's form of a filter rule, in a 104-byte record.
void PfToNpmRule(const Platform::PfDevice::pf_rule* rule, _NPM_RULE* npm);

// Logs the rule at debug level.
void DebugPrintRule(const _NPM_RULE* rule);

}  // namespace Pf

#pragma once
// Digest and hexadecimal text of byte values of the object layer.

#include <cstdint>
#include <string>
#include <vector>

namespace DataExtensions {

// The 32-byte SHA-256 digest of the bytes.
std::vector<std::uint8_t> sha256(const std::vector<std::uint8_t>& data);
// Lower-case hexadecimal, two digits a byte, no separators; empty for no bytes.
std::string hexadecimalString(const std::vector<std::uint8_t>& data);

}  // namespace DataExtensions

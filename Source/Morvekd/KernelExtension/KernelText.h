#pragma once
// Text of the kernel's fixed-length byte fields, decoded whole: zero bytes or units become NUL
// characters of the text; bytes that are not valid in the encoding give no text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace KernelText {

// Valid UTF-8 as is (the text keeps every byte), or nothing.
std::optional<std::string> FromUTF8(std::span<const std::uint8_t> bytes);
// UTF-16 little-endian (an even number of bytes) to UTF-8, or nothing for a lone surrogate or odd length.
std::optional<std::string> FromUTF16LE(std::span<const std::uint8_t> bytes);

}  // namespace KernelText

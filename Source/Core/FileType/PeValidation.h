#pragma once
// Validation of PE image headers held in memory. `data` is the start of the file (or of its head);
// the NT headers handed back point into it. Every field is read little-endian and bounds-checked.

#include <cstdint>

#include "NtCompat/Status.h"

// DOS header, NT signature and optional header. On success *ntHeaders points at the "PE\0\0"
// signature inside `data`; on failure it is null.
NTSTATUS ValidateNtHeaders(const void* data, std::uint32_t length, const std::uint8_t** ntHeaders);

// Section table checks against `available` bytes of header and a file of `fileLength` bytes.
NTSTATUS ValidatePartialFileSectionHeaders(const void* data, std::uint32_t available, std::uint32_t fileLength,
                                           const std::uint8_t* ntHeaders);

NTSTATUS ValidateSectionHeaders(const void* data, std::uint32_t length, const std::uint8_t* ntHeaders);

// ValidateNtHeaders, then the section checks over `length` bytes. *ntHeaders is null on any failure.
NTSTATUS ValidateImageHeaders(const void* data, std::uint32_t length, const std::uint8_t** ntHeaders);

// `value` rounded up to the power-of-two `alignment`; STATUS_INTEGER_OVERFLOW and 0 when the sum passes
// 32 bits.
NTSTATUS SafeAlignUp(std::uint32_t value, std::uint32_t alignment, std::uint32_t* result);

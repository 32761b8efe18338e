#pragma once
// Status codes of the correlator engine that the shared status header does not name.

#include "NtCompat/Status.h"

namespace Correlators {

constexpr NTSTATUS kStatusConfigTooSmall = QvStatus(0xE0000002);
constexpr NTSTATUS kStatusConfigBadVersion = QvStatus(0xE0000003);
// The configuration's counts or indexes point outside the blob or outside their own arrays.
constexpr NTSTATUS kStatusConfigInconsistent = QvStatus(0xE0000004);
// An action or rollup item cannot use a field: no metadata, a size it cannot read, or a tag too long.
constexpr NTSTATUS kStatusFieldUnusable = QvStatus(0xE0000003);
constexpr NTSTATUS kStatusUnknownParameterField = QvStatus(0xE0000010);
constexpr NTSTATUS kStatusFieldTypeHasNoSize = QvStatus(0xE0000009);
constexpr NTSTATUS kStatusMandatoryFieldMissing = QvStatus(0xE0100031);
constexpr NTSTATUS kStatusEmptyDimension = QvStatus(0xE005001C);

}  // namespace Correlators

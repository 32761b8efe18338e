#include "Source/Core/Events/FieldTypes.h"

#include <array>

namespace {

// Scalar sizes by type number; numbers absent from every row store nothing.
constexpr std::array<std::uint8_t, 53> kScalarSizes = [] {
  std::array<std::uint8_t, 53> sizes{};
  for (int n : {12, 21}) sizes[n] = 1;
  for (int n : {11, 29, 46}) sizes[n] = 2;
  for (int n : {3, 4, 7, 8, 16, 25, 28, 44, 48}) sizes[n] = 4;
  for (int n : {1, 2, 5, 10, 13, 14, 18, 22, 30, 39, 40, 52}) sizes[n] = 8;
  return sizes;
}();

}  // namespace

std::uint32_t GetDataTypeSize(std::uint16_t type) {
  if ((type & (Events::kFieldTypeString | Events::kFieldTypeSizedBuffer)) != 0) return 16;
  if ((type & (Events::kFieldTypeReference | Events::kFieldTypeReference2)) != 0) return 8;
  if (type < kScalarSizes.size()) return kScalarSizes[type];
  return 0;
}

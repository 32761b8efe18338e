#pragma once
// One field type of every kind of value the bus holds, for tests that configure a component with a
// field of each and check that it takes only the fields whose values it can write.

#include <cstdint>

namespace EventsTest {

struct ValueTypeCase {
  std::uint16_t Type;
  const char* Name;
};

inline constexpr std::uint16_t kOneByteNumber = 12, kTwoByteNumber = 11, kFourByteNumber = 4, kEightByteNumber = 2,
                               kCountedString = 0xA006, kSizedBuffer = 0xD01A, kTagCollection = 0x8817,
                               kReference = 0x0401, kOtherReference = 0x0802, kSizelessType = 60;

inline constexpr ValueTypeCase kEveryValueType[] = {
    {kOneByteNumber, "1-byte number"},      {kTwoByteNumber, "2-byte number"},  {kFourByteNumber, "4-byte number"},
    {kEightByteNumber, "8-byte number"},    {kCountedString, "counted string"}, {kSizedBuffer, "sized buffer"},
    {kTagCollection, "tag collection"},     {kReference, "reference"},          {kOtherReference, "other reference"},
    {kSizelessType, "type without a size"},
};

inline constexpr bool IsNumber(std::uint16_t type) {
  return type == kOneByteNumber || type == kTwoByteNumber || type == kFourByteNumber || type == kEightByteNumber;
}

}  // namespace EventsTest

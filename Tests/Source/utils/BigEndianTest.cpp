#include "Source/utils/BigEndian.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

TEST(BigEndian, StoresMostSignificantByteFirstAndLoadsItBack) {
  // Written at an odd offset: the helpers need no alignment.
  std::array<std::uint8_t, 16> buffer{};
  Data::StoreBe16(buffer.data() + 1, 0x8F01);
  EXPECT_EQ(buffer[1], 0x8F);
  EXPECT_EQ(buffer[2], 0x01);
  EXPECT_EQ(Data::LoadBe16(buffer.data() + 1), 0x8F01);

  Data::StoreBe32(buffer.data() + 1, 0x01020304u);
  EXPECT_EQ((std::array<std::uint8_t, 4>{buffer[1], buffer[2], buffer[3], buffer[4]}),
            (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(Data::LoadBe32(buffer.data() + 1), 0x01020304u);

  for (std::uint64_t value :
       {std::uint64_t{0}, std::uint64_t{0x0102030405060708}, ~std::uint64_t{0}, std::uint64_t{0x8000000000000001}}) {
    Data::StoreBe64(buffer.data() + 3, value);
    EXPECT_EQ(buffer[3], static_cast<std::uint8_t>(value >> 56)) << std::hex << value;
    EXPECT_EQ(buffer[10], static_cast<std::uint8_t>(value)) << std::hex << value;
    EXPECT_EQ(Data::LoadBe64(buffer.data() + 3), value) << std::hex << value;
  }
}

}  // namespace

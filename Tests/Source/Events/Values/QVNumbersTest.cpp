#include "Source/Events/Values/QVNumbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

TEST(QVNumbersTest, HashWidensBySignedness) {
  struct Case {
    const char* name;
    std::shared_ptr<QVNumberObject> number;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {"Int8 -1", QVInt8Number::numberWithValue(-1), 0xFFFFFFFFFFFFFFFFull},
      {"UInt8 255", QVUInt8Number::numberWithValue(255), 255},
      {"Int8 -128", QVInt8Number::numberWithValue(-128), 0xFFFFFFFFFFFFFF80ull},
      {"Int16 -2", QVInt16Number::numberWithValue(-2), 0xFFFFFFFFFFFFFFFEull},
      {"UInt16 0xFFFF", QVUInt16Number::numberWithValue(0xFFFF), 0xFFFF},
      {"Int32 min", QVInt32Number::numberWithValue(std::numeric_limits<std::int32_t>::min()), 0xFFFFFFFF80000000ull},
      {"UInt32 max", QVUInt32Number::numberWithValue(0xFFFFFFFFu), 0xFFFFFFFFull},
      {"Int64 -1", QVInt64Number::numberWithValue(-1), 0xFFFFFFFFFFFFFFFFull},
      {"UInt64 top bit", QVUInt64Number::numberWithValue(0x8000000000000000ull), 0x8000000000000000ull},
      {"Int32 7", QVInt32Number::numberWithValue(7), 7},
  };
  for (const Case& c : cases) EXPECT_EQ(c.number->hash(), c.hash) << c.name;
}

TEST(QVNumbersTest, SixtyFourBitValuesKeepEveryBit) {
  EXPECT_EQ(QVUInt64Number::numberWithValue(0x8000000000000000ull)->value(), 0x8000000000000000ull);
  EXPECT_EQ(QVInt64Number::numberWithValue(std::numeric_limits<std::int64_t>::min())->value(),
            std::numeric_limits<std::int64_t>::min());
}

TEST(QVNumbersTest, EqualityIsClassSensitive) {
  auto seven = QVUInt32Number::numberWithValue(7);
  struct Case {
    const char* name;
    const QVNumberObject* other;
    bool equal;
  };
  const auto otherSeven = QVUInt32Number::numberWithValue(7);
  const auto eight = QVUInt32Number::numberWithValue(8);
  const auto wideSeven = QVUInt64Number::numberWithValue(7);
  const auto signedSeven = QVInt32Number::numberWithValue(7);
  const Case cases[] = {
      {"itself", seven.get(), true},         {"another UInt32 7", otherSeven.get(), true},
      {"UInt32 8", eight.get(), false},      {"UInt64 7", wideSeven.get(), false},
      {"Int32 7", signedSeven.get(), false}, {"nil", nullptr, false},
  };
  for (const Case& c : cases) EXPECT_EQ(seven->isEqual(c.other), c.equal) << c.name;
  EXPECT_TRUE(seven->isEqualToNumber(otherSeven.get()));
  EXPECT_FALSE(seven->isEqualToNumber(nullptr));
}

TEST(QVNumbersTest, SetValueReplacesTheValue) {
  auto number = QVInt16Number::numberWithValue(-5);
  number->setValue(300);
  EXPECT_EQ(number->value(), 300);
  EXPECT_EQ(number->hash(), 300u);
}

}  // namespace

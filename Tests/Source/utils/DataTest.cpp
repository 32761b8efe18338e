#include "Source/utils/Data.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <numeric>
#include <vector>

namespace {

#pragma pack(push, 1)
struct CommonHeader {  // the 8-byte header layout of the cloud messages
  static constexpr std::string_view kRecordTypeName = "_cloudproto_common";
  std::uint16_t magic;
  std::uint16_t version;
  std::uint32_t size;
};
#pragma pack(pop)

TEST(DataValue, ShortBuffersAreRefusedWithNameAndLength) {
  std::vector<std::uint8_t> bytes = {0x12, 0x34, 0x00, 0x02, 0x00, 0x00, 0x01, 0x00, 0xEE};
  struct Case {
    std::size_t length;
    bool ok;
  };
  for (const Case c : {Case{0, false}, Case{7, false}, Case{8, true}, Case{9, true}}) {
    auto header = Data::value<CommonHeader>(std::span(bytes).first(c.length));
    ASSERT_EQ(header.has_value(), c.ok) << c.length;
    if (!c.ok) {
      EXPECT_EQ(header.error(), (Data::Error{Data::Error::Case::valueTypeLargerThanBuffer, "_cloudproto_common",
                                             static_cast<std::int64_t>(c.length)}));
      EXPECT_EQ(header.error().code(), 0);
    } else {
      // Copied as it stands: the big-endian magic reads swapped on this little-endian host.
      EXPECT_EQ(header->magic, 0x3412);
      EXPECT_EQ(header->size, 0x00010000u);
    }
  }
  // A slice starting at byte 1 reads from there.
  auto shifted = Data::value<CommonHeader>(std::span(bytes).subspan(1));
  ASSERT_TRUE(shifted);
  EXPECT_EQ(shifted->magic, 0x0034);
  EXPECT_EQ(shifted->size, 0xEE000100u);
  EXPECT_NE(Data::Error({Data::Error::Case::valueTypeLargerThanBuffer, "a", 1}),
            Data::Error({Data::Error::Case::valueTypeLargerThanBuffer, "a", 2}));
  auto digest = Data::value<std::array<std::uint8_t, 32>>(std::span(bytes));
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().length, 9);
}

TEST(DataCrc32, ChainedEqualsWhole) {
  std::vector<std::uint8_t> bytes(100000);
  std::iota(bytes.begin(), bytes.end(), 0);
  const std::uint32_t whole = Data::crc32(bytes, 0);
  EXPECT_EQ(whole, ::crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
  EXPECT_EQ(Data::crc32(std::span<const std::uint8_t>(), 0xDEADBEEF), 0xDEADBEEFu);
  const std::uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(Data::crc32(check, 0), 0xCBF43926u);  // the standard CRC-32 check value
  for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, bytes.size() - 1, bytes.size()}) {
    const std::uint32_t first = Data::crc32(std::span(bytes).first(split), 0);
    EXPECT_EQ(Data::crc32(std::span(bytes).subspan(split), first), whole) << split;
  }
  // The chunked feed behind large buffers gives the same result for any chunk size.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
    EXPECT_EQ(Data::detail::Crc32InChunks(bytes, 0, chunk), whole) << chunk;
  }
}

TEST(DataHexString, UpperCaseWithoutSeparators) {
  const std::uint8_t bytes[] = {0x00, 0xAB, 0x0F};
  EXPECT_EQ(Data::hexString(bytes), "00AB0F");
  EXPECT_EQ(Data::hexString(std::span<const std::uint8_t>()), "");
}

}  // namespace

#include "Source/Core/Configuration/RelocationChain.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

struct Link {
  std::uint32_t at;
  std::uint32_t target;
  std::int32_t distance;
};

std::vector<std::uint8_t> BlobWith(std::size_t size, std::initializer_list<Link> links) {
  std::vector<std::uint8_t> blob(size, 0xAB);
  for (const Link& l : links) {
    std::memcpy(blob.data() + l.at, &l.target, 4);
    std::memcpy(blob.data() + l.at + 4, &l.distance, 4);
  }
  return blob;
}

const std::uint8_t* AddressAt(const std::vector<std::uint8_t>& blob, std::uint32_t at) {
  const std::uint8_t* p = nullptr;
  std::memcpy(&p, blob.data() + at, sizeof p);
  return p;
}

TEST(RelocationChainTest, RefusesBrokenChains) {
  struct Case {
    const char* what;
    std::size_t size;
    std::initializer_list<Link> links;
  };
  const Case cases[] = {
      {"target at the size", 64, {{8, 64, 0}}},
      {"last link points past the end", 64, {{8, 16, 8}, {16, 16, 48}}},
      {"next link overlaps the end", 64, {{8, 16, 52}}},
      {"negative distance", 64, {{8, 16, 8}, {16, 16, -8}}},
      {"distance below a link", 64, {{8, 16, 4}}},
      {"distance at size - 8", 64, {{0, 16, 56}}},
      {"never reaches a last link", 32, {{0, 4, 8}, {8, 4, 8}, {16, 4, 8}, {24, 4, 8}}},
  };
  for (const Case& c : cases) {
    auto blob = BlobWith(c.size, c.links);
    EXPECT_EQ(Relocation::RelocateChain(blob.data(), blob.size(), c.links.begin()->at), STATUS_UNSUCCESSFUL) << c.what;
  }
}

TEST(RelocationChainTest, RewritesLinksIntoAddressesAndNullForTargetZero) {
  auto blob = BlobWith(64, {{8, 40, 16}, {24, 0, 8}, {32, 63, 0}});
  std::vector<std::uint32_t> offsets;
  ASSERT_EQ(Relocation::RelocateChain(blob.data(), blob.size(), 8, &offsets), STATUS_SUCCESS);
  EXPECT_EQ(AddressAt(blob, 8), blob.data() + 40);
  EXPECT_EQ(AddressAt(blob, 24), nullptr);  // the chain goes on behind a null link
  EXPECT_EQ(AddressAt(blob, 32), blob.data() + 63);
  EXPECT_EQ(offsets, (std::vector<std::uint32_t>{8, 24, 32}));
  EXPECT_EQ(blob[16], 0xAB);  // bytes between links stay untouched

  std::uint64_t target = 0;
  EXPECT_TRUE(Relocation::RelocatedTarget(blob.data(), blob.size(), 8, &target));
  EXPECT_EQ(target, 40u);
  EXPECT_FALSE(Relocation::RelocatedTarget(blob.data(), blob.size(), 24, &target));
}

TEST(RelocationChainTest, WalksFromAnyFirstLink) {
  // Channel files start their chain behind a 20-byte header.
  auto blob = BlobWith(44, {{20, 36, 8}, {28, 0, 0}});
  ASSERT_EQ(Relocation::RelocateChain(blob.data(), blob.size(), 20), STATUS_SUCCESS);
  EXPECT_EQ(AddressAt(blob, 20), blob.data() + 36);
  EXPECT_EQ(AddressAt(blob, 28), nullptr);
}

TEST(RelocationChainTest, RefusesAFirstLinkOutsideTheBlob) {
  auto blob = BlobWith(16, {});
  EXPECT_EQ(Relocation::RelocateChain(blob.data(), blob.size(), 9), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Relocation::RelocateChain(blob.data(), 4, 0), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Relocation::RelocateChain(nullptr, 16, 0), STATUS_UNSUCCESSFUL);
}

}  // namespace

#include "Source/Core/Error/ErrorRules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

struct Rule {
  std::uint32_t status;
  std::uint32_t facility;
  std::uint8_t minimumSeverity;
  std::uint32_t flags;
};

std::vector<std::uint8_t> Blob(std::uint32_t version, std::uint32_t count, const std::vector<Rule>& rules) {
  std::vector<std::uint8_t> blob(8 + 16 * rules.size(), 0);
  std::memcpy(blob.data(), &version, 4);
  std::memcpy(blob.data() + 4, &count, 4);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    std::uint8_t* at = blob.data() + 8 + 16 * i;
    std::memcpy(at, &rules[i].status, 4);
    std::memcpy(at + 4, &rules[i].facility, 4);
    at[8] = rules[i].minimumSeverity;
    at[9] = at[10] = at[11] = 0xEE;  // padding is not read
    std::memcpy(at + 12, &rules[i].flags, 4);
  }
  return blob;
}

std::vector<std::uint8_t> Blob(const std::vector<Rule>& rules) {
  return Blob(1, static_cast<std::uint32_t>(rules.size()), rules);
}

TEST(ErrorRulesTest, Validation) {
  const std::vector<Rule> three(3, Rule{0, 0, 0, 2});
  const std::vector<Rule> most(10000, Rule{0, 0, 0, 2});
  const std::vector<Rule> tooMany(10001, Rule{0, 0, 0, 2});
  auto blob = Blob(three);
  auto longer = blob;
  longer.push_back(0);
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::uint64_t length;  // of bytes, unless overridden
    NTSTATUS expected;
  } cases[] = {
      {"no rules", Blob({}), 8, STATUS_SUCCESS},
      {"three rules", blob, blob.size(), STATUS_SUCCESS},
      {"10000 rules", Blob(most), 8 + 16 * 10000, STATUS_SUCCESS},
      {"10001 rules", Blob(tooMany), 8 + 16 * 10001, STATUS_INVALID_PARAMETER},
      {"one byte short", blob, blob.size() - 1, STATUS_INVALID_PARAMETER},
      {"one byte long", longer, longer.size(), STATUS_INVALID_PARAMETER},
      {"count beyond the bytes", Blob(1, 4, three), blob.size(), STATUS_INVALID_PARAMETER},
      {"version 0", Blob(0, 3, three), blob.size(), STATUS_INVALID_PARAMETER},
      {"version 2", Blob(2, 3, three), blob.size(), STATUS_INVALID_PARAMETER},
      {"shorter than the header", blob, 7, STATUS_INVALID_PARAMETER},
      {"huge count", Blob(1, 0x10000000, {}), 8, STATUS_INVALID_PARAMETER},
  };
  for (const auto& c : cases) EXPECT_EQ(Error::ValidateErrorRules(c.bytes.data(), c.length), c.expected) << c.what;
  EXPECT_EQ(Error::ValidateErrorRules(nullptr, 8), STATUS_INVALID_PARAMETER);
}

TEST(ErrorRulesTest, FirstMatchingRuleGivesTheFlags) {
  const auto blob = Blob({
      {0x60120001, 0, 0, 0x02},  // one status at any severity
      {0, 7, 2, 0x10},           // facility 7 from warnings up
      {0, 0, 3, 0x04},           // any error
  });
  const struct {
    std::uint32_t facility;
    std::uint32_t status;
    std::uint32_t flags;
  } cases[] = {
      {0, 0x60120001, 0x02},  // exact status, informational severity
      {7, 0x60120001, 0x02},  // the first rule wins over the second
      {7, 0x80000005, 0x10},  // warning of facility 7
      {8, 0x80000005, 0},     // warning of another facility: nothing
      {7, 0x40000000, 0},     // informational of facility 7: below the minimum
      {7, 0xC0000001, 0x10},  // error of facility 7: the second rule comes first
      {8, 0xC0000001, 0x04},  // error elsewhere
      {0, 0x00000000, 0},     // success
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Error::FindErrorRuleFlags(blob.data(), blob.size(), c.facility, QvStatus(c.status)), c.flags)
        << std::hex << c.facility << " " << c.status;
  }
}

}  // namespace

#include "Source/Engine/Correlators/ConfigValidator.h"

#include "Source/Engine/Correlators/ConfigLayout.h"
#include "Source/Engine/Correlators/CorrelatorStatus.h"
#include "Tests/Source/Engine/Correlators/ConfigBuilder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace Correlators;
using namespace Correlators::Layout;
using CorrelatorsTest::BuiltConfig;
using CorrelatorsTest::ConfigBuilder;
using CorrelatorsTest::ConfigModel;
using CorrelatorsTest::SampleSpec;

NTSTATUS ValidateOffsets(const std::vector<std::uint8_t>& bytes) {
  return ValidateCorrelatorConfig(ConfigImage(bytes.data(), bytes.size(), ConfigImage::References::Offsets));
}

NTSTATUS ValidateAddresses(const BuiltConfig& built) {
  const std::vector<std::uint8_t> live = built.Relocated();
  return ValidateCorrelatorConfig(ConfigImage(live.data(), live.size()));
}

BuiltConfig Sample() { return ConfigBuilder::Build(ConfigModel{7, {SampleSpec(1), SampleSpec(2)}}); }

TEST(CorrelatorConfigValidator, AcceptsValidBlobsInBothReferenceForms) {
  const BuiltConfig built = Sample();
  EXPECT_EQ(ValidateOffsets(built.Bytes), STATUS_SUCCESS);
  EXPECT_EQ(ValidateAddresses(built), STATUS_SUCCESS);
  // Validation reads only: the blob is the same afterwards.
  const std::vector<std::uint8_t> before = built.Bytes;
  ASSERT_EQ(ValidateOffsets(built.Bytes), STATUS_SUCCESS);
  EXPECT_EQ(before, built.Bytes);
}

TEST(CorrelatorConfigValidator, ZeroSpecificationsAndEmptyKeysAreValid) {
  EXPECT_EQ(ValidateOffsets(ConfigBuilder::Build(ConfigModel{}).Bytes), STATUS_SUCCESS);
  CorrelatorsTest::SpecModel spec;
  spec.Lookups = {CorrelatorsTest::LookupModel{}};
  spec.Cells = {0, 0xFFFF};
  EXPECT_EQ(ValidateOffsets(ConfigBuilder::Build(ConfigModel{7, {spec}}).Bytes), STATUS_SUCCESS);
}

TEST(CorrelatorConfigValidator, HeaderChecks) {
  std::vector<std::uint8_t> blob = ConfigBuilder::Build(ConfigModel{}).Bytes;
  EXPECT_EQ(CheckConfigHeader(blob.data(), 13), kStatusConfigTooSmall);
  EXPECT_EQ(CheckConfigHeader(nullptr, 14), kStatusConfigTooSmall);
  EXPECT_EQ(CheckConfigHeader(blob.data(), 14), STATUS_SUCCESS);
  blob[0] = 6;
  EXPECT_EQ(CheckConfigHeader(blob.data(), blob.size()), kStatusConfigBadVersion);
  EXPECT_EQ(ValidateOffsets(blob), kStatusConfigBadVersion);
  std::vector<std::uint8_t> shortBlob(blob.begin(), blob.begin() + 13);
  EXPECT_EQ(ValidateOffsets(shortBlob), kStatusConfigTooSmall);
}

struct Mutation {
  std::string Name;
  std::function<void(BuiltConfig&)> Apply;
};

std::size_t Lookup(const BuiltConfig& b, std::size_t index) { return b.LookupOffsets[0][index]; }

TEST(CorrelatorConfigValidator, RefusesEveryBadCountOrIndex) {
  const std::vector<Mutation> mutations = {
      {"specification count beyond the blob", [](BuiltConfig& b) { b.PutU16(kConfigSpecCount, 1000); }},
      {"specification array outside the blob", [](BuiltConfig& b) { b.PutU64(kConfigSpecs, b.Bytes.size()); }},
      {"lookup count beyond the blob", [](BuiltConfig& b) { b.PutU16(b.SpecOffsets[0] + kSpecLookupCount, 60000); }},
      {"lookup reference wraps", [](BuiltConfig& b) { b.PutU64(b.SpecOffsets[0] + kSpecLookups, ~0ull - 10); }},
      {"parent beyond the lookups", [](BuiltConfig& b) { b.PutU16(Lookup(b, 0) + kLookupParent, 2); }},
      {"parent chain loops", [](BuiltConfig& b) { b.PutU16(Lookup(b, 1) + kLookupParent, 0); }},
      {"lookup is its own parent", [](BuiltConfig& b) { b.PutU16(Lookup(b, 1) + kLookupParent, 1); }},
      {"projection index beyond the key", [](BuiltConfig& b) { b.PutU16(Lookup(b, 0) + kLookupKeyFieldCount, 0); }},
      {"key field count beyond the blob", [](BuiltConfig& b) { b.PutU16(Lookup(b, 0) + kLookupKeyFieldCount, 0xFFFF); }},
      {"instance table beyond the count", [](BuiltConfig& b) { b.PutU16(Lookup(b, 0) + kLookupInstanceTable, 2); }},
      {"wildcard table beyond the count", [](BuiltConfig& b) { b.PutU16(Lookup(b, 1) + kLookupWildcardTable, 1); }},
      {"enlistment table beyond the count", [](BuiltConfig& b) { b.PutU16(b.SpecOffsets[0] + kSpecWildcardTableCount, 0); }},
      {"capture slot beyond the slots", [](BuiltConfig& b) { b.PutU16(Lookup(b, 0) + kLookupCaptureSlotCount, 0); }},
      {"cell action list beyond the lists", [](BuiltConfig& b) { b.PutU16(b.MatrixOffsets[0] + 2, 1); }},
      {"next state without a row", [](BuiltConfig& b) { b.PutU16(b.MatrixOffsets[0] + 4, 3); }},
      {"set-state operand without a row", [](BuiltConfig& b) { b.PutU64(b.FirstActionOffsets[0] + kActionSize + kActionOperand, 3); }},
      {"cell index wraps at 16 bits", [](BuiltConfig& b) { b.PutU16(b.SpecOffsets[0] + kSpecInputsPerState, 0x8000); }},
      {"cell count beyond the blob", [](BuiltConfig& b) { b.PutU16(b.SpecOffsets[0] + kSpecCellCount, 0xFFFF); }},
      {"rollup index beyond the rollups", [](BuiltConfig& b) { b.PutU64(b.FirstActionOffsets[0] + 2 * kActionSize + kActionOperand, 1); }},
      {"timer index beyond the timers", [](BuiltConfig& b) { b.PutU64(b.FirstActionOffsets[0] + 4 * kActionSize + kActionOperand, 1); }},
      {"unknown action kind", [](BuiltConfig& b) { b.PutU16(b.FirstActionOffsets[0], 9); }},
      {"duplicate correlator id", [](BuiltConfig& b) { b.PutU64(b.SpecOffsets[1] + kSpecId, 1); }},
  };
  for (const Mutation& m : mutations) {
    BuiltConfig built = Sample();
    m.Apply(built);
    EXPECT_EQ(ValidateOffsets(built.Bytes), kStatusConfigInconsistent) << m.Name;
    EXPECT_EQ(ValidateAddresses(built), kStatusConfigInconsistent) << m.Name;
  }
}

// Every prefix of a valid blob is read without touching a byte past its end (the sanitizer checks);
// those that lose referenced data are refused.
TEST(CorrelatorConfigValidator, TruncatedBlobsAreReadInBounds) {
  const BuiltConfig built = Sample();
  std::size_t accepted = 0;
  for (std::size_t n = 0; n < built.Bytes.size(); ++n) {
    const std::vector<std::uint8_t> prefix(built.Bytes.begin(), built.Bytes.begin() + n);
    if (ValidateOffsets(prefix) == STATUS_SUCCESS) ++accepted;
  }
  EXPECT_EQ(accepted, 0u);
}

}  // namespace

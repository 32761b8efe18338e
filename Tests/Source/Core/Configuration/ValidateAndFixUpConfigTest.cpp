// Validation of configuration blobs: the header and chain rules, the checks of every record against
// single-field changes of the generated blob, and hostile blobs (truncations, mutations) that must be
// refused or read safely, never crash.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "Source/Core/Configuration/ConfigurationManager.h"
#include "Tests/Source/Core/Configuration/ReadEveryRecord.h"
#include "Tests/Source/Core/Configuration/ZeroSupport.h"

namespace {

using namespace ConfigurationManager;
using ZeroSupport::Get;
using ZeroSupport::Put;
using ZeroSupport::ReadEveryRecord;

NTSTATUS Validate(std::vector<std::uint8_t>& blob) { return ValidateAndFixUpConfig(blob.data(), blob.size()); }

TEST(ValidateAndFixUpConfigTest, TheGeneratedBlobValidates) {
  auto blob = ZeroSupport::FreshZero();
  EXPECT_EQ(Validate(blob), STATUS_SUCCESS);
}

TEST(ValidateAndFixUpConfigTest, RefusesA33ByteBlobWithoutReadingPastIt) {
  // Exactly 33 bytes on the heap: AddressSanitizer reports any read beyond them.
  auto bytes = ZeroSupport::FreshZero();
  auto small = std::make_unique<std::uint8_t[]>(33);
  std::memcpy(small.get(), bytes.data(), 33);
  EXPECT_EQ(ValidateAndFixUpConfig(small.get(), 33), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ValidateAndFixUpConfig(nullptr, 100), STATUS_UNSUCCESSFUL);
}

TEST(ValidateAndFixUpConfigTest, RefusesBadHeaders) {
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> change;
  };
  const Case cases[] = {
      {"magic", [](auto& b) { b[3] = 0xEE; }},
      {"format version 9", [](auto& b) { Put<std::uint32_t>(b, kHeaderVersion, 9); }},
      {"size above the length", [](auto& b) { Put<std::uint32_t>(b, kHeaderSize, b.size() + 1); }},
      {"size below the header", [](auto& b) { Put<std::uint32_t>(b, kHeaderSize, 33); }},
      {"two configurations", [](auto& b) { Put<std::uint16_t>(b, kHeaderConfigurationCount, 2); }},
      {"no configuration", [](auto& b) { Put<std::uint16_t>(b, kHeaderConfigurationCount, 0); }},
      {"root link null", [](auto& b) { Put<std::uint32_t>(b, kConfigRootLinkOffset, 0); }},
      {"root link ends the chain", [](auto& b) { Put<std::int32_t>(b, kConfigRootLinkOffset + 4, 0); }},
      {"root link distance negative", [](auto& b) { Put<std::int32_t>(b, kConfigRootLinkOffset + 4, -8); }},
  };
  for (const Case& c : cases) {
    auto blob = ZeroSupport::FreshZero();
    c.change(blob);
    EXPECT_EQ(Validate(blob), STATUS_UNSUCCESSFUL) << c.what;
  }
}

TEST(ValidateAndFixUpConfigTest, AcceptsABlobLongerThanItsSize) {
  auto blob = ZeroSupport::FreshZero();
  blob.resize(blob.size() + 100, 0xCC);
  EXPECT_EQ(Validate(blob), STATUS_SUCCESS);
}

// Single-field changes of the generated blob, each breaking one rule of the records.
TEST(ValidateAndFixUpConfigTest, RefusesRecordsThatBreakTheRules) {
  ZeroSupport::Layout layout;
  ASSERT_TRUE(layout.loaded.Loaded());
  const auto& root = layout.root;
  const ConfigReader reader = layout.loaded.Reader();
  const std::uint32_t r = layout.Offset(root.record);
  const std::uint32_t programs = layout.Offset(root.programs);
  const std::uint32_t routes = layout.Offset(root.routes);
  const std::uint32_t types = layout.Offset(root.routedTypes);
  const std::uint32_t events = layout.Offset(root.eventEntries);
  const std::uint32_t slots = layout.Offset(root.slots);
  const std::uint32_t sources = layout.Offset(root.sources);
  DispatchProgram p0;
  ASSERT_EQ(reader.ReadProgram(root, 0, &p0), STATUS_SUCCESS);
  const std::uint32_t p0List = layout.Offset(p0.whenTrue.instructions);
  // The disk arbitration source, the one that names bus services.
  ClassEntry disk;
  std::uint32_t diskIndex = 0;
  for (; diskIndex < root.sourceCount; ++diskIndex) {
    ASSERT_EQ(reader.ReadSource(root, diskIndex, &disk), STATUS_SUCCESS);
    if (disk.serviceReferenceCount != 0) break;
  }
  ASSERT_LT(diskIndex, root.sourceCount);
  const std::uint32_t diskRefs = layout.Offset(disk.serviceReferences);
  // A route that runs a program, to break its program list.
  std::uint32_t routed = 0;
  EventRoute route;
  for (; routed < root.routedTypeCount; ++routed) {
    ASSERT_EQ(reader.ReadRoute(root, routed, &route), STATUS_SUCCESS);
    if (route.programCount != 0) break;
  }
  ASSERT_LT(routed, root.routedTypeCount);
  const std::uint32_t routeAt = routes + routed * kRouteSize;
  const std::uint32_t routePrograms = layout.Offset(route.programs);
  // A program whose second (empty, null) list becomes a run-program instruction is handled below;
  // here each program's first instruction is rewritten.
  auto instruction = [](std::uint16_t op, std::uint16_t operand) { return op | (std::uint32_t{operand} << 16); };

  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> change;
  };
  const Case cases[] = {
      {"class count differs from the modules", [&](auto& b) { Put<std::uint16_t>(b, r + kRootTotalClassCount, 32); }},
      {"no modules", [&](auto& b) { Put<std::uint16_t>(b, r + kRootModuleCount, 0); }},
      {"module array past the end", [&](auto& b) { Put<std::uint16_t>(b, r + kRootModuleCount, 0xFFFF); }},
      {"no receiver slots", [&](auto& b) { Put<std::uint16_t>(b, r + kRootSlotCount, 0); }},
      {"slot names a missing receiver", [&](auto& b) { Put<std::uint16_t>(b, slots + 3 * kSlotEntrySize, 14); }},
      {"route names a missing program", [&](auto& b) { Put<std::uint16_t>(b, routePrograms, 14); }},
      {"route list size differs from its count", [&](auto& b) { Put<std::uint16_t>(b, routeAt + 4, 4); }},
      {"route with programs marked as without", [&](auto& b) { Put<std::uint16_t>(b, routeAt, 0); }},
      {"routed types not ascending", [&](auto& b) { Put<std::uint32_t>(b, types + 4, Get<std::uint32_t>(b, types)); }},
      {"event entries not ascending",
       [&](auto& b) { Put<std::uint32_t>(b, events + kEventEntrySize, Get<std::uint32_t>(b, events)); }},
      {"event entries past the end", [&](auto& b) { Put<std::uint16_t>(b, r + kRootEventEntryCount, 0xFFFF); }},
      {"routes past the end", [&](auto& b) { Put<std::uint16_t>(b, r + kRootRoutedTypeCount, 0xFFFF); }},
      {"field table not whole entries", [&](auto& b) { Put<std::uint16_t>(b, r + kRootFieldTableWords, 3 * 100 + 1); }},
      {"instruction to a missing slot", [&](auto& b) { Put<std::uint32_t>(b, p0List, instruction(2, 14)); }},
      {"unknown instruction", [&](auto& b) { Put<std::uint32_t>(b, p0List, instruction(4, 0)); }},
      {"program runs itself", [&](auto& b) { Put<std::uint32_t>(b, p0List, instruction(3, 0)); }},
      {"program runs a missing program", [&](auto& b) { Put<std::uint32_t>(b, p0List, instruction(3, 14)); }},
      {"instruction list size differs", [&](auto& b) { Put<std::uint16_t>(b, programs + 4, 8); }},
      {"instruction list past the end", [&](auto& b) { Put<std::uint16_t>(b, programs + 2, 0xFFFF); }},
      {"service reference out of range", [&](auto& b) { Put<std::uint16_t>(b, diskRefs, 1); }},
      {"service reference size differs",
       [&](auto& b) { Put<std::uint16_t>(b, sources + diskIndex * kClassEntrySize + 6, 4); }},
      // A link field taken out of the chain: the previous link skips over it, so it keeps its raw
      // offset instead of an address and must not be used.
      {"link outside the chain",
       [&](auto& b) {
         // The link before the modules link is the root link in the header.
         Put<std::int32_t>(b, kConfigRootLinkOffset + 4,
                           static_cast<std::int32_t>(r + kRootSecondList - kConfigRootLinkOffset));
       }},
  };
  for (const Case& c : cases) {
    auto blob = ZeroSupport::FreshZero();
    c.change(blob);
    EXPECT_EQ(Validate(blob), STATUS_UNSUCCESSFUL) << c.what;
  }
}

// Programs that run each other in a loop are refused, however the loop is entered.
TEST(ValidateAndFixUpConfigTest, RefusesProgramsThatRunEachOtherInALoop) {
  ZeroSupport::Layout layout;
  ASSERT_TRUE(layout.loaded.Loaded());
  const ConfigReader reader = layout.loaded.Reader();
  std::vector<std::uint32_t> firstInstruction;
  for (std::uint32_t k = 0; k < layout.root.programCount; ++k) {
    DispatchProgram p;
    ASSERT_EQ(reader.ReadProgram(layout.root, k, &p), STATUS_SUCCESS);
    firstInstruction.push_back(layout.Offset(p.whenTrue.instructions));
  }
  // Program k runs program k + 1 for k < 4, and program 4 runs program 1.
  auto blob = ZeroSupport::FreshZero();
  for (std::uint32_t k = 0; k < 4; ++k) Put<std::uint32_t>(blob, firstInstruction[k], 3u | ((k + 1) << 16));
  Put<std::uint32_t>(blob, firstInstruction[4], 3u | (1u << 16));
  EXPECT_EQ(Validate(blob), STATUS_UNSUCCESSFUL);
}

// The generated blob with its program table replaced by `count` programs appended at its end, where
// program k runs program k + 1 for k + 1 < depth and every other program queues slot 0.
std::vector<std::uint8_t> WithProgramChain(std::uint32_t count, std::uint32_t depth) {
  ZeroSupport::Layout layout;
  auto blob = ZeroSupport::FreshZero();
  const std::uint32_t root = layout.Offset(layout.root.record);
  std::uint32_t last = kConfigRootLinkOffset;  // the chain's last link
  for (std::int32_t distance; (distance = Get<std::int32_t>(blob, last + 4)) != 0;) last += distance;

  const auto table = static_cast<std::uint32_t>((blob.size() + 7) / 8 * 8);
  const std::uint32_t instructions = table + count * kProgramEntrySize;
  blob.resize(instructions + count * kInstructionSize, 0);
  std::uint32_t previous = last;
  auto chain = [&](std::uint32_t link, std::uint32_t target) {
    Put<std::uint32_t>(blob, link, target);
    Put<std::int32_t>(blob, previous + 4, static_cast<std::int32_t>(link - previous));
    previous = link;
  };
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::uint32_t at = table + k * kProgramEntrySize;
    Put<std::uint16_t>(blob, at + 2, 1);
    Put<std::uint16_t>(blob, at + 4, kInstructionSize);
    chain(at + 6, instructions + k * kInstructionSize);
    chain(at + 18, 0);
    Put<std::uint32_t>(blob, instructions + k * kInstructionSize, k + 1 < depth ? 3u | ((k + 1) << 16) : 2u);
  }
  Put<std::int32_t>(blob, previous + 4, 0);
  Put<std::uint16_t>(blob, root + kRootProgramCount, static_cast<std::uint16_t>(count));
  Put<std::uint32_t>(blob, root + kRootPrograms, table);
  Put<std::uint32_t>(blob, kHeaderSize, static_cast<std::uint32_t>(blob.size()));
  return blob;
}

TEST(ValidateAndFixUpConfigTest, RefusesProgramsNestedBeyondTheBound) {
  auto atBound = WithProgramChain(kMaxProgramNesting + 4, kMaxProgramNesting);
  ASSERT_EQ(Validate(atBound), STATUS_SUCCESS);
  ConfigReader reader(atBound.data(), atBound.size());
  RootRecord root;
  ASSERT_EQ(reader.ReadRoot(&root), STATUS_SUCCESS);
  std::uint32_t index = 0;
  ASSERT_EQ(reader.FindRoute(root, 0x108000AD, &index), STATUS_SUCCESS);  // runs program 0
  EXPECT_EQ(RouteNestingDepth(reader, root, index), kMaxProgramNesting);

  auto beyond = WithProgramChain(kMaxProgramNesting + 4, kMaxProgramNesting + 1);
  EXPECT_EQ(Validate(beyond), STATUS_UNSUCCESSFUL);
}

TEST(ValidateAndFixUpConfigTest, TruncatedBlobsAreRefused) {
  const auto pristine = ZeroSupport::FreshZero();
  // Cut at every length near the start and at a spread of lengths after it; once with the header's
  // size left alone (larger than the length) and once with it matching the cut (the chain runs out).
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n < 300 && n < pristine.size(); ++n) lengths.push_back(n);
  for (std::size_t n = 300; n < pristine.size(); n += 97) lengths.push_back(n);
  lengths.push_back(pristine.size() - 1);
  for (std::size_t n : lengths) {
    for (bool fixSize : {false, true}) {
      auto blob = std::make_unique<std::uint8_t[]>(n == 0 ? 1 : n);
      std::memcpy(blob.get(), pristine.data(), n);
      if (fixSize && n >= kConfigMinimumLength) {
        const auto size = static_cast<std::uint32_t>(n);
        std::memcpy(blob.get() + kHeaderSize, &size, 4);
      }
      EXPECT_EQ(ValidateAndFixUpConfig(blob.get(), n), STATUS_UNSUCCESSFUL) << n << (fixSize ? " sized" : "");
      ReadEveryRecord(ConfigReader(blob.get(), n));
    }
  }
}

TEST(ValidateAndFixUpConfigTest, MutatedBlobsNeverCrash) {
  const auto pristine = ZeroSupport::FreshZero();
  std::mt19937 random(20261212);
  std::uniform_int_distribution<std::size_t> where(0, pristine.size() - 1);
  // Mutations aimed at the structure land in the first few kilobytes, where the records and links are.
  std::uniform_int_distribution<std::size_t> early(0, std::min<std::size_t>(pristine.size(), 4096) - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uint32_t accepted = 0;
  for (int round = 0; round < 1500; ++round) {
    auto blob = pristine;
    const int changes = 1 + round % 4;
    for (int c = 0; c < changes; ++c) {
      blob[round % 2 == 0 ? early(random) : where(random)] = static_cast<std::uint8_t>(byte(random));
    }
    if (Validate(blob) == STATUS_SUCCESS) ++accepted;
    ReadEveryRecord(ConfigReader(blob.data(), blob.size()));
  }
  // Most single-byte changes of field values or unused bytes keep a blob valid; the check here is
  // that nothing crashes, and that validation does not refuse everything.
  EXPECT_GT(accepted, 0u);
}

}  // namespace

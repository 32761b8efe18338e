// Channel blob checks, relocation, the table loaders and DFA header validation.

#include "Source/Engine/Dfa/DfaBlob.h"

#include <gtest/gtest.h>

#include <cstring>

#include "Source/Engine/Dfa/DfaFormat.h"
#include "Source/Engine/Dfa/DfaStatus.h"
#include "Tests/Support/Dfa/DfaAssembler.h"

namespace {

using namespace Dfa;
using DfaTest::Bytes;

template <typename T>
void Poke(Bytes& b, std::size_t at, T value) {
  std::memcpy(b.data() + at, &value, sizeof value);
}

const std::uint8_t* PointerAt(const Bytes& b, std::size_t at) { return LoadReference(b.data() + at); }

// A small valid DFA: accepts when the input contains "a".
Bytes SmallDfa(std::uint16_t version = 3, std::uint8_t captures = 0, std::uint8_t rows = 0, std::uint16_t flags = 0) {
  DfaTest::RawDfa raw;
  raw.version = version;
  raw.flags = flags;
  raw.captureCount = captures;
  raw.captureRows = rows;
  raw.transitions = {DfaTest::Last(DfaTest::Default(0))};
  return raw.Serialize();
}

NTSTATUS Validate(const Bytes& dfa, std::uint8_t min = 0, std::uint8_t max = 9) {
  return DfaValidateConfig(DfaImage{dfa.data(), dfa.data() + dfa.size()}, min, max);
}

TEST(DfaRelocation, WalksTheChainAndRefusesBadLinks) {
  struct Case {
    const char* name;
    std::uint32_t target;
    std::uint32_t next;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"next 0 ends after one entry", 16, 0, STATUS_SUCCESS},
      {"next 1", 16, 1, kStatusMalformedBlob},
      {"next 7", 16, 7, kStatusMalformedBlob},
      {"next 8 to a good entry", 16, 8, STATUS_SUCCESS},
      {"target at the length", 48, 0, kStatusMalformedBlob},
      {"next past the end", 16, 40, kStatusMalformedBlob},
  };
  for (const Case& c : cases) {
    Bytes b(48, 0);
    Poke<std::uint32_t>(b, 8, c.target);
    Poke<std::uint32_t>(b, 12, c.next);
    Poke<std::uint32_t>(b, 16, 0);  // the entry at 16: target 0 (null), end
    Poke<std::uint32_t>(b, 20, 0);
    EXPECT_EQ(FixUpSerializedBuffer(b.data(), b.size(), 8), c.status) << c.name;
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(PointerAt(b, 8), b.data() + c.target) << c.name;
      if (c.next == 8) EXPECT_EQ(PointerAt(b, 16), nullptr) << "target 0 becomes null and the walk goes on";
    }
  }
  Bytes tiny(7, 0);
  EXPECT_EQ(FixUpSerializedBuffer(tiny.data(), tiny.size(), 0), kStatusMalformedBlob);
  Bytes b(16, 0);
  EXPECT_EQ(FixUpSerializedBuffer(b.data(), b.size(), 9), kStatusMalformedBlob) << "first entry must fit";
}

TEST(DfaBlobHeader, ChecksLengthMagicVersionAndType) {
  const Bytes good = DfaTest::StringDfaTable({{1, SmallDfa()}});
  struct Case {
    const char* name;
    std::size_t at;
    std::uint8_t value;
  };
  const Case cases[] = {{"magic", 0, 0xAB}, {"version", 4, 2}, {"type", 10, 4}};
  for (const Case& c : cases) {
    Bytes b = good;
    b[c.at] = c.value;
    EXPECT_EQ(FixupBlob(b.size(), b.data(), kBlobTypeStringDfaTable), kStatusMalformedBlob) << c.name;
  }
  Bytes b = good;
  EXPECT_EQ(FixupBlob(27, b.data(), kBlobTypeStringDfaTable), kStatusMalformedBlob);
  EXPECT_EQ(FixupBlob(b.size(), b.data(), kBlobTypeStringDfaTable), STATUS_SUCCESS);
}

TEST(DfaStringTable, PicksByPreferredVersionAndSkipsInvalidOnes) {
  Bytes badV5 = SmallDfa(5);
  badV5[6] = 10;  // ten captures
  Bytes blob = DfaTest::StringDfaTable({{7, badV5}, {8, SmallDfa(4)}, {9, SmallDfa(3)}});
  const std::uint16_t order[] = {5, 4, 3};
  StringDfaEntry chosen;
  ASSERT_TRUE(FixupAndValidateStringDfaBlob(blob.size(), blob.data(), 3, order, 5, &chosen));
  EXPECT_EQ(chosen.tag, 8u);
  EXPECT_EQ(Load<std::uint16_t>(chosen.dfa.header), 4);
  EXPECT_EQ(chosen.dfa.end, blob.data() + blob.size());
}

TEST(DfaStringTable, ZeroTagEndsTheWalkAndEmptyPreferencesFindNothing) {
  Bytes blob = DfaTest::StringDfaTable({{0, SmallDfa(4)}, {5, SmallDfa(5)}});
  const std::uint16_t order[] = {5};
  StringDfaEntry chosen;
  EXPECT_FALSE(FixupAndValidateStringDfaBlob(blob.size(), blob.data(), 1, order, 5, &chosen));
  Bytes again = DfaTest::StringDfaTable({{5, SmallDfa(5)}});
  EXPECT_FALSE(FixupAndValidateStringDfaBlob(again.size(), again.data(), 0, order, 5, &chosen));
}

TEST(DfaStringTable, AnEntryArrayPastTheBlobEndsTheWalk) {
  Bytes blob = DfaTest::StringDfaTable({{5, SmallDfa(3)}});
  Poke<std::uint32_t>(blob, 28, 0x10000);  // announces 65536 entries
  const std::uint16_t order[] = {4};
  EXPECT_FALSE(FixupAndValidateStringDfaBlob(blob.size(), blob.data(), 1, order, 5, nullptr));
}

TEST(DfaValidation, HeaderRulesOfTheFormat) {
  struct Case {
    const char* name;
    Bytes dfa;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"9 captures 7 rows", SmallDfa(3, 9, 7), STATUS_SUCCESS},
      {"9 captures 8 rows", SmallDfa(3, 9, 8), kStatusBadHeader},
      {"version 3 with flag 0x100", SmallDfa(3, 0, 0, 0x100), STATUS_SUCCESS},
      {"version 4 with flag 0x100", SmallDfa(4, 0, 0, 0x100), kStatusUnsupported},
      {"version 1", SmallDfa(1), kStatusBadHeader},
      {"version 6", SmallDfa(6), kStatusBadHeader},
      {"gated container without members", DfaTest::Container(4, 0, {}, 0), STATUS_SUCCESS},
      {"container without members", DfaTest::Container(4, 0, {}), kStatusUnsupported},
      {"container of version 2", DfaTest::Container(2, 0, {SmallDfa()}), kStatusUnsupported},
      {"container with an invalid member", DfaTest::Container(3, 0, {SmallDfa(), SmallDfa(3, 10, 1)}),
       kStatusBadHeader},
      {"nested container", DfaTest::Container(3, 0, {DfaTest::Container(3, 0, {SmallDfa()})}), kStatusBadHeader},
  };
  for (const Case& c : cases) EXPECT_EQ(Validate(c.dfa), c.status) << c.name;
  EXPECT_EQ(Validate(SmallDfa(3, 2, 1), 3, 3), kStatusBadHeader) << "fewer captures than asked";
}

TEST(DfaValidation, EveryTableIsBoundedByTheBlob) {
  Bytes dfa = SmallDfa();
  Bytes mapPast = dfa;
  Poke<std::uint16_t>(mapPast, kHeaderMapCount, 100);  // 600 bytes of map that are not there
  EXPECT_EQ(Validate(mapPast), kStatusMalformedBlob);
  Bytes transitionsPast = dfa;
  Poke<std::uint32_t>(transitionsPast, kHeaderTransitions, static_cast<std::uint32_t>(dfa.size()));
  EXPECT_EQ(Validate(transitionsPast), kStatusMalformedBlob);
  Bytes programsPast = dfa;
  Poke<std::uint32_t>(programsPast, kHeaderPrograms, 0x7FFFFFFF);
  EXPECT_EQ(Validate(programsPast), kStatusMalformedBlob);
  Bytes truncated(dfa.begin(), dfa.begin() + 20);
  EXPECT_EQ(Validate(truncated), kStatusBadHeader);
}

TEST(DfaMultimatch, LoadsEntriesAndBoundsTheirResultTables) {
  Bytes blob = DfaTest::MultimatchTable({{{{1, 2, 3, 4}, {5, 6, 7, 8}}, SmallDfa()}, {{}, SmallDfa(5)}});
  MultimatchTable table;
  ASSERT_EQ(FixupAndValidateMultimatchDfaBlob(blob.size(), blob.data(), &table), STATUS_SUCCESS);
  ASSERT_EQ(table.count, 2u);
  EXPECT_EQ(table.ResultCount(0), 2u);
  const MatchResultValues second = FetchValuesFromBlobTable(table.ResultTable(0), 1);
  EXPECT_EQ(second.first, 5u);
  EXPECT_EQ(second.second, 6);
  EXPECT_EQ(second.third, 7u);
  EXPECT_EQ(second.fourth, 8);
  EXPECT_EQ(Load<std::uint16_t>(table.DfaAt(1).header), 5);

  Bytes overCounted = DfaTest::MultimatchTable({{{{1, 2, 3, 4}}, SmallDfa()}});
  Poke<std::uint32_t>(overCounted, 32, 1000);  // 1000 records announced, one present
  EXPECT_EQ(FixupAndValidateMultimatchDfaBlob(overCounted.size(), overCounted.data()), kStatusMalformedBlob);

  Bytes empty = DfaTest::MultimatchTable({});
  empty.resize(empty.size() + 24, 0);  // the root needs 28 bytes before the end
  ASSERT_EQ(FixupAndValidateMultimatchDfaBlob(empty.size(), empty.data(), &table), STATUS_SUCCESS);
  EXPECT_EQ(table.count, 0u);

  Bytes badDfa = DfaTest::MultimatchTable({{{}, SmallDfa(3, 10, 1)}});
  EXPECT_EQ(FixupAndValidateMultimatchDfaBlob(badDfa.size(), badDfa.data()), kStatusBadHeader);
}

TEST(DfaSubstitution, TheDfaMustHaveExactlyTheEntrysCaptures) {
  const Bytes replacement(10, 'r');
  Bytes good = DfaTest::SubstitutionTable({{SmallDfa(3, 2, 1), 2, replacement}});
  EXPECT_EQ(FixupAndValidateStringSubstitutionDfaBlob(good.size(), good.data()), STATUS_SUCCESS);
  Bytes wrong = DfaTest::SubstitutionTable({{SmallDfa(3, 2, 1), 3, replacement}});
  EXPECT_EQ(FixupAndValidateStringSubstitutionDfaBlob(wrong.size(), wrong.data()), kStatusBadHeader);
  Bytes shortReplacement = DfaTest::SubstitutionTable({{SmallDfa(3, 2, 1), 2, Bytes(9, 'r')}});
  EXPECT_EQ(FixupAndValidateStringSubstitutionDfaBlob(shortReplacement.size(), shortReplacement.data()),
            kStatusMalformedBlob);
}

TEST(DfaPatternTable, RootMustLeaveTwelveBytes) {
  Bytes blob = DfaTest::PatternTable({{1, {0x10001}}});
  PatternTable table;
  ASSERT_EQ(FixupAndValidateDynPattBlob(blob.size(), blob.data(), &table), STATUS_SUCCESS);
  EXPECT_EQ(table.root, blob.data() + 28);
  Bytes tight = DfaTest::PatternTable({});
  Poke<std::uint32_t>(tight, 20, static_cast<std::uint32_t>(tight.size() - 11));
  Poke<std::uint32_t>(tight, 24, 0);
  EXPECT_EQ(FixupAndValidateDynPattBlob(tight.size(), tight.data()), kStatusMalformedBlob);
}

}  // namespace

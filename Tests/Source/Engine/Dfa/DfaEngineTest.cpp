// The run loop over every input source: reading order, delimiters, fast paths, captures, containers
// and the argument checks of the matching calls.

#include "Source/Engine/Dfa/DfaEngine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Source/Engine/Dfa/DfaStatus.h"
#include "Tests/Support/Dfa/DfaAssembler.h"

namespace {

using namespace Dfa;
using DfaTest::Accept;
using DfaTest::Bytes;
using DfaTest::Default;
using DfaTest::Last;
using DfaTest::On;

DfaImage Image(const Bytes& b) { return DfaImage{b.data(), b.data() + b.size()}; }

struct Outcome {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  bool matched = false;
  std::uint64_t result = 0;
};

Outcome RunUtf16List(const Bytes& dfa, const std::vector<std::u16string>& texts) {
  std::vector<UNICODE_STRING> strings;
  for (const auto& t : texts) {
    const auto bytes = static_cast<std::uint16_t>(t.size() * 2);
    strings.push_back(UNICODE_STRING{bytes, bytes, const_cast<char16_t*>(t.data())});
  }
  std::vector<const UNICODE_STRING*> list;
  for (const auto& s : strings) list.push_back(&s);
  Outcome o;
  o.status = DfaFindMatchMultipleStrings(list.data(), static_cast<std::uint32_t>(list.size()), Image(dfa), &o.matched,
                                         &o.result);
  return o;
}

Outcome RunUtf16(const Bytes& dfa, const std::u16string& text, _DFA_CAPTURE* captures = nullptr, std::uint32_t n = 0) {
  Outcome o;
  o.status = DfaFindMatchLargeString(static_cast<std::uint32_t>(text.size() * 2), text.data(), Image(dfa), &o.matched,
                                     &o.result, captures, n);
  return o;
}

Outcome RunUtf8(const Bytes& dfa, const std::string& text) {
  Outcome o;
  o.status = DfaFindMatchUtf8(static_cast<std::uint32_t>(text.size()), text.data(), Image(dfa), &o.matched, &o.result);
  return o;
}

Outcome RunBinary(const Bytes& dfa, const std::vector<std::string>& parts) {
  std::vector<_SIZED_BUFFER> buffers;
  for (const auto& p : parts) {
    buffers.push_back(_SIZED_BUFFER{static_cast<std::uint32_t>(p.size()),
                                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(p.data()))});
  }
  std::vector<const _SIZED_BUFFER*> list;
  for (const auto& b : buffers) list.push_back(&b);
  Outcome o;
  o.status = DfaFindMatchLargeStringsBinary(list.data(), static_cast<std::uint32_t>(list.size()), Image(dfa),
                                            &o.matched, &o.result);
  return o;
}

Bytes Search(std::vector<DfaTest::Pattern> patterns, std::uint16_t flags = 0, std::vector<std::uint16_t> results = {}) {
  DfaTest::SearchOptions options;
  options.flags = flags;
  options.results = std::move(results);
  Bytes dfa = DfaTest::SearchDfa(patterns, options);
  EXPECT_FALSE(dfa.empty());
  return dfa;
}

TEST(DfaEngine, SearchesEveryInputSource) {
  const Bytes units = Search({DfaTest::Literal(U"needle"), DfaTest::Literal(U"\u00E9t\u00E9")}, 0, {11, 22});
  EXPECT_EQ(RunUtf16(units, u"hay needle hay").result, 11u);
  EXPECT_EQ(RunUtf16(units, u"summer: \u00E9t\u00E9").result, 22u);
  EXPECT_FALSE(RunUtf16(units, u"needl e").matched);
  EXPECT_EQ(RunUtf16(units, u"needl e").result, kDeadState) << "ended in a state that does not accept";
  EXPECT_EQ(RunUtf8(units, "x \xC3\xA9t\xC3\xA9").result, 22u) << "UTF-8 read as UTF-16 units";

  const Bytes points = Search({DfaTest::Literal(U"\U0001F600!")}, kFlagCodePoints, {5});
  EXPECT_EQ(RunUtf8(points, "ok \xF0\x9F\x98\x80!").result, 5u);
  EXPECT_EQ(RunUtf16(points, u"ok \U0001F600!").result, 5u);
  EXPECT_FALSE(RunUtf16(points, u"ok \U0001F601!").matched);

  const Bytes bytes = Search({DfaTest::LiteralBytes(std::string("\x00\xFF", 2))}, kFlagBytes, {3});
  EXPECT_EQ(RunBinary(bytes, {std::string("ab\x00\xFF", 4)}).result, 3u);
  EXPECT_FALSE(RunBinary(bytes, {std::string("ab\xFF\x00", 4)}).matched);
}

TEST(DfaEngine, InputKindMustBeTheHeadersOwn) {
  const Bytes bytes = Search({DfaTest::LiteralBytes("a")}, kFlagBytes);
  const Bytes units = Search({DfaTest::Literal(U"a")});
  Bytes both = units;
  both[2] |= 0xC0;
  EXPECT_EQ(RunUtf16(bytes, u"a").status, kStatusUnsupported);
  EXPECT_EQ(RunUtf8(bytes, "a").status, kStatusUnsupported);
  EXPECT_EQ(RunBinary(units, {"a"}).status, kStatusUnsupported);
  EXPECT_EQ(RunUtf16(both, u"a").status, kStatusUnsupported);
  EXPECT_EQ(RunUtf8(both, "a").status, kStatusUnsupported);
  EXPECT_EQ(RunBinary(both, {"a"}).status, kStatusUnsupported);
  EXPECT_EQ(RunUtf16List(both, {u"a"}).status, kStatusUnsupported);
}

TEST(DfaEngine, EmptyInputRunsTheAcceptTestOnStateZero) {
  DfaTest::RawDfa accepting;
  accepting.transitions = {Accept(7), Last(Default(0))};
  const Outcome o = RunUtf16(accepting.Serialize(), u"");
  EXPECT_TRUE(o.matched);
  EXPECT_EQ(o.result, 7u);
  DfaTest::RawDfa searching;
  searching.transitions = {On('a', 1), Last(Default(0)), Accept(1), Last(Default(1))};
  searching.flags = kFlagStateIndex;
  searching.stateIndex = {0, 2};
  EXPECT_FALSE(RunUtf16(searching.Serialize(), u"").matched);
  EXPECT_EQ(RunUtf16(searching.Serialize(), u"").result, kDeadState);
}

TEST(DfaEngine, DeadStateEndsTheRunWithResultZero) {
  DfaTest::RawDfa exact;  // "ab" exactly: every other symbol dies
  exact.flags = kFlagStateIndex;
  exact.transitions = {Last(On('a', 1)), Last(On('b', 2)), Accept(4)};
  exact.transitions.back() |= 0x01;
  exact.stateIndex = {0, 1, 2};
  const Bytes dfa = exact.Serialize();
  EXPECT_EQ(RunUtf16(dfa, u"ab").result, 4u);
  const Outcome dead = RunUtf16(dfa, u"ac");
  EXPECT_EQ(dead.status, STATUS_SUCCESS);
  EXPECT_FALSE(dead.matched);
  EXPECT_EQ(dead.result, 0u);
  EXPECT_EQ(RunUtf16(dfa, u"abc").result, 0u) << "the accepting state has no transition";
}

TEST(DfaEngine, SurrogatesPairOnlyWhenBothHalvesArePresent) {
  const Bytes high = Search({DfaTest::Literal(U"x\xD83D")}, kFlagCodePoints);
  EXPECT_TRUE(RunUtf16(high, std::u16string(u"x") + char16_t(0xD83D)).matched) << "a high surrogate at the end";
  EXPECT_FALSE(RunUtf16(high, u"x\U0001F600").matched) << "a pair is one symbol";
  const Bytes low = Search({DfaTest::Literal(U"x\xDE00")}, kFlagCodePoints | kFlagReverse);  // reading order
  EXPECT_TRUE(RunUtf16(low, std::u16string(1, char16_t(0xDE00)) + u"x").matched) << "a low surrogate at index 0";
  EXPECT_FALSE(RunUtf16(low, u"\U0001F600x").matched);
}

TEST(DfaEngine, ListsReadWithDelimitersInOrderOrReversed) {
  // "c", delimiter, "b" appears only when ["ab", "cd"] is read backwards: "dc" | "ba".
  const std::u32string pattern{U'c', U'\0', U'b'};
  const Bytes forward = Search({DfaTest::Literal(pattern)});
  const Bytes reverse = Search({DfaTest::Literal(pattern)}, kFlagReverse);
  EXPECT_FALSE(RunUtf16List(forward, {u"ab", u"cd"}).matched);
  EXPECT_TRUE(RunUtf16List(reverse, {u"ab", u"cd"}).matched);
  const Bytes across = Search({DfaTest::Literal(std::u32string{U'b', U'\0', U'c', U'\0', U'd'})});
  EXPECT_TRUE(RunUtf16List(across, {u"ab", u"c", u"de"}).matched)
      << "string 0, delimiter, string 1, delimiter, string 2";
  EXPECT_FALSE(RunUtf16List(across, {u"ab", u"cde"}).matched);
  EXPECT_TRUE(RunBinary(Search({DfaTest::LiteralBytes(std::string("a\0b", 3))}, kFlagBytes), {"xa", "by"}).matched)
      << "byte lists are joined by the byte 0";
}

TEST(DfaEngine, ClassOneJumpSkipsTheStringAndTheNextDelimiter) {
  DfaTest::RawDfa dfa;  // state 0 leaves only on class 1; state 1 accepts
  dfa.flags = kFlagStateIndex | kFlagDelimiterIsClass1;
  dfa.transitions = {On(1, 1), Last(Default(0)), Accept(9), Last(Default(1))};
  dfa.stateIndex = {0, 2};
  const Bytes b = dfa.Serialize();
  EXPECT_EQ(RunUtf16(b, u"").result, 9u) << "the jump happens before reading";
  EXPECT_EQ(RunUtf16List(b, {u"abc", u"def"}).result, 9u);
}

TEST(DfaEngine, CapturesFromStartTransitionAndAcceptPrograms) {
  DfaTest::RawDfa dfa;
  dfa.flags = kFlagStateIndex | kFlagStartProgram;
  dfa.captureCount = 2;
  dfa.captureRows = 1;
  // Program 0 (start): capture 1 starts. Program 2: capture 2 starts, next state 1. Program 4 (accept):
  // both captures end, result 0x00050000_0000_0042.
  dfa.programs = {1, 0, 1, 3, 0, 0,  //
                  1, 0, 2, 3, 1, 0,  //
                  2, 0, 1, 2, 0, 2, 5, 5, 0, 3, 0x42, 0};
  dfa.transitions = {DfaTest::Program(On('=', 0), 2), Last(Default(0)),  // state 0
                     DfaTest::Program(Accept(0), 4), Last(Default(1))};  // state 1
  dfa.stateIndex = {0, 2};
  const Bytes b = dfa.Serialize();
  _DFA_CAPTURE captures[3];
  const Outcome o = RunUtf16(b, u"key=value", captures, 3);
  ASSERT_TRUE(o.matched);
  EXPECT_EQ(o.result, 0x0000000500000042ull);
  EXPECT_EQ(captures[0].Start, 0u);
  EXPECT_EQ(captures[0].End, 10u) << "closed by the accept program: length + 1";
  EXPECT_EQ(captures[1].Start, 4u) << "position after the '='";
  EXPECT_EQ(captures[1].End, 10u);
  EXPECT_EQ(captures[2].Start, kUnsetPosition) << "records beyond the capture count are cleared";

  std::vector<_SIZED_BUFFER> parts{{4, (std::uint8_t*)u"ab"}, {6, (std::uint8_t*)u"k=v"}};
  const _SIZED_BUFFER* list[] = {&parts[0], &parts[1]};
  bool matched = false;
  ASSERT_EQ(DfaFindMatchMultipleLargeStrings(list, 2, Image(b), &matched, nullptr, captures, 2), STATUS_SUCCESS);
  ASSERT_TRUE(matched);
  EXPECT_EQ(captures[1].StartString, 1);
  EXPECT_EQ(captures[1].Start, 2u);
  EXPECT_EQ(captures[1].EndString, 1);
  EXPECT_EQ(captures[1].End, 4u) << "the last string's length + 1";
}

TEST(DfaEngine, ContainersTakeTheFirstMatchOrTheOrOfAll) {
  const Bytes a = Search({DfaTest::Literal(U"a")}, 0, {1});
  const Bytes b = Search({DfaTest::Literal(U"b")}, 0, {2});
  const Bytes c = Search({DfaTest::Literal(U"c")}, 0, {4});
  const Bytes first = DfaTest::Container(3, 0, {a, b, c});
  const Bytes ored = DfaTest::Container(3, kFlagOrResults, {a, b, c});
  EXPECT_EQ(RunUtf16(first, u"cab").result, 1u);
  EXPECT_EQ(RunUtf16(ored, u"cab").result, 7u);
  EXPECT_EQ(RunUtf16(ored, u"xb").result, 2u);
  EXPECT_FALSE(RunUtf16(ored, u"xyz").matched);
  EXPECT_EQ(RunUtf16(ored, u"xyz").result, 0u);

  const Bytes gate = Search({DfaTest::Literal(U"z")});
  const Bytes gated = DfaTest::Container(4, 0, {gate, a, b}, 1);
  EXPECT_FALSE(RunUtf16(gated, u"ab").matched) << "no gate opened";
  EXPECT_EQ(RunUtf16(gated, u"zb").result, 2u);
  EXPECT_EQ(RunUtf16(DfaTest::Container(3, 0, {gate, a}, 1), u"za").status, kStatusUnsupported)
      << "gates need version 4";
  EXPECT_EQ(RunUtf16(DfaTest::Container(4, 0, {}, 0), u"a").status, STATUS_SUCCESS);
}

TEST(DfaEngine, MatchingCallsCheckArgumentsAndLeaveMatchedOnFailure) {
  const Bytes dfa = Search({DfaTest::Literal(U"a")});
  bool matched = true;
  std::uint64_t result = 0;
  EXPECT_EQ(DfaFindMatchMultipleStrings(nullptr, 1, Image(dfa), &matched, &result), kStatusInvalidParameter);
  const UNICODE_STRING* none[1] = {nullptr};
  EXPECT_EQ(DfaFindMatchMultipleStrings(none, 0, Image(dfa), &matched, &result), kStatusInvalidParameter);
  EXPECT_EQ(DfaFindMatchLargeString(2, nullptr, Image(dfa), &matched, &result), kStatusInvalidParameter);
  EXPECT_EQ(DfaFindMatchUtf8(2, nullptr, Image(dfa), &matched, &result), kStatusInvalidParameter);
  const _SIZED_BUFFER broken{4, nullptr};
  const _SIZED_BUFFER* list[] = {&broken};
  EXPECT_EQ(DfaFindMatchMultipleLargeStrings(list, 1, Image(dfa), &matched, &result), kStatusInvalidParameter);
  EXPECT_TRUE(matched) << "untouched by failures";
  EXPECT_EQ(DfaFindMatchMultipleStrings(none, 1, Image(dfa), &matched, &result), STATUS_SUCCESS)
      << "a null string is empty";
  EXPECT_FALSE(matched);
  Bytes v6 = dfa;
  v6[0] = 6;
  EXPECT_EQ(RunUtf16(v6, u"a").status, kStatusBadHeader);
}

TEST(DfaEngine, MalformedTablesNeverReadPastTheBlob) {
  // Offsets and state numbers that point outside: the run sees a dead state instead of reading.
  DfaTest::RawDfa dfa;
  dfa.flags = kFlagStateIndex;
  dfa.transitions = {On('a', 7), Last(Default(0))};  // state 7 does not exist
  dfa.stateIndex = {0};
  EXPECT_FALSE(RunUtf16(dfa.Serialize(), u"xa").matched);
  DfaTest::RawDfa noLast;  // the state's entries run off the end of the table
  noLast.transitions = {On('a', 0)};
  EXPECT_FALSE(RunUtf16(noLast.Serialize(), u"b").matched);
  DfaTest::RawDfa badProgram;
  badProgram.transitions = {DfaTest::Program(On('a', 0), 100), Last(Default(0))};
  badProgram.programs = {3, 0, 0};
  EXPECT_FALSE(RunUtf16(badProgram.Serialize(), u"a").matched);
  DfaTest::RawDfa badCapture;  // capture 3 of a DFA that keeps 1
  badCapture.captureCount = 1;
  badCapture.captureRows = 1;
  badCapture.transitions = {DfaTest::Program(On('a', 0), 0), Last(Default(0))};
  badCapture.programs = {1, 0, 3, 3, 0, 0};
  EXPECT_FALSE(RunUtf16(badCapture.Serialize(), u"a").matched);
}

}  // namespace

namespace {

// The step table gives what the entries give, including the stop signal and the class-1 jump, and is
// refused for automata whose steps run capture programs.
TEST(DfaAccel, TablesAgreeWithTheEntriesOnEverySource) {
  const std::vector<Bytes> dfas = {
      Search({DfaTest::Literal(U"ab"), DfaTest::Literal(U"\u00E9\u20AC")}, 0, {3, 4}),
      Search({DfaTest::Literal(U"x\U0001F600")}, kFlagCodePoints | kFlagReverse, {5}),
      Search({DfaTest::LiteralBytes(std::string("\x00\xFF", 2))}, kFlagBytes, {6}),
  };
  const std::vector<std::u16string> texts = {u"", u"zzab", u"\u00E9\u20ACq", u"x\U0001F600", u"ab\U0001F600x", u"a b"};
  for (const Bytes& dfa : dfas) {
    const auto accel = BuildDfaAccel(Image(dfa));
    ASSERT_NE(accel, nullptr);
    const DfaImage tabled{dfa.data(), dfa.data() + dfa.size(), accel.get()};
    for (const auto& text : texts) {
      Outcome a, b;
      a.status = DfaFindMatchLargeString(static_cast<std::uint32_t>(text.size() * 2), text.data(), Image(dfa),
                                         &a.matched, &a.result);
      b.status = DfaFindMatchLargeString(static_cast<std::uint32_t>(text.size() * 2), text.data(), tabled, &b.matched,
                                         &b.result);
      EXPECT_EQ(a.status, b.status);
      EXPECT_EQ(a.matched, b.matched);
      EXPECT_EQ(a.result, b.result);
      const std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * 2);
      const Outcome c = RunBinary(dfa, {bytes, "x"});
      std::vector<_SIZED_BUFFER> parts{{static_cast<std::uint32_t>(bytes.size()), (std::uint8_t*)bytes.data()},
                                       {1, (std::uint8_t*)"x"}};
      const _SIZED_BUFFER* list[] = {&parts[0], &parts[1]};
      Outcome d;
      d.status = DfaFindMatchLargeStringsBinary(list, 2, tabled, &d.matched, &d.result);
      EXPECT_EQ(c.status, d.status);
      EXPECT_EQ(c.matched, d.matched);
      EXPECT_EQ(c.result, d.result);
    }
  }
  DfaTest::RawDfa jump;  // the class-1 jump and its accepting target
  jump.flags = kFlagStateIndex | kFlagDelimiterIsClass1;
  jump.transitions = {On(1, 1), Last(Default(0)), Accept(9), Last(Default(1))};
  jump.stateIndex = {0, 2};
  const Bytes j = jump.Serialize();
  const auto accel = BuildDfaAccel(Image(j));
  ASSERT_NE(accel, nullptr);
  Outcome o;
  const std::u16string one = u"\u0001";
  o.status = DfaFindMatchLargeString(2, one.data(), DfaImage{j.data(), j.data() + j.size(), accel.get()}, &o.matched,
                                     &o.result);
  EXPECT_EQ(o.result, 9u);

  DfaTest::RawDfa programs;
  programs.transitions = {DfaTest::Program(On('a', 0), 0), Last(Default(0))};
  programs.programs = {3, 0, 0};
  EXPECT_EQ(BuildDfaAccel(Image(programs.Serialize())), nullptr);
  EXPECT_EQ(BuildDfaAccel(Image(Search({DfaTest::Literal(U"a")})), 1), nullptr) << "over the cell limit";
}

}  // namespace

// The engine against RE2 on generated literal and class sets: for every input, the DFA matches exactly
// when RE2::Set finds one of the patterns, and the result it reports names a pattern RE2 found.

#include <re2/re2.h>
#include <re2/set.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Source/Engine/Dfa/DfaEngine.h"
#include "Tests/Support/Dfa/DfaAssembler.h"

namespace {

using DfaTest::Bytes;

const std::u32string kAlphabet = U"abcde\u00E9\u20AC\U0001F600";

std::string Utf8(std::u32string_view text) {
  std::string out;
  for (const char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string Utf16(std::u32string_view text) {
  std::u16string out;
  for (const char32_t c : text) {
    if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  return out;
}

struct Generated {
  std::vector<DfaTest::Pattern> patterns;
  std::vector<std::string> regexes;
};

Generated Generate(std::mt19937& rng, std::size_t alphabet, std::size_t count) {
  Generated g;
  std::uniform_int_distribution<std::size_t> length(1, 4), pick(0, alphabet - 1), coin(0, 3);
  for (std::size_t p = 0; p < count; ++p) {
    DfaTest::Pattern pattern;
    std::string regex;
    for (std::size_t n = length(rng); n > 0; --n) {
      const char32_t c = kAlphabet[pick(rng)];
      if (coin(rng) == 0 && c < U'e') {
        // A class: c up to the next letter.
        pattern.push_back(DfaTest::SymbolSet{{{c, c + 1}}});
        regex += "[" + Utf8(std::u32string(1, c)) + "-" + Utf8(std::u32string(1, c + 1)) + "]";
      } else {
        pattern.push_back(DfaTest::SymbolSet{{{c, c}}});
        regex += Utf8(std::u32string(1, c));
      }
    }
    g.patterns.push_back(pattern);
    g.regexes.push_back(regex);
  }
  return g;
}

void Compare(std::size_t alphabet, std::uint16_t flags, bool utf16Input) {
  std::mt19937 rng(20261212u + flags);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet - 1), inputLength(0, 24), patterns(1, 12);
  for (int round = 0; round < 150; ++round) {
    const Generated g = Generate(rng, alphabet, patterns(rng));
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingUTF8);
    RE2::Set set(options, RE2::UNANCHORED);
    for (const std::string& r : g.regexes) ASSERT_GE(set.Add(r, nullptr), 0) << r;
    ASSERT_TRUE(set.Compile());
    DfaTest::SearchOptions searchOptions;
    searchOptions.flags = flags;
    const Bytes dfa = DfaTest::SearchDfa(g.patterns, searchOptions);
    ASSERT_FALSE(dfa.empty());
    const Dfa::DfaImage plain{dfa.data(), dfa.data() + dfa.size()};
    const std::unique_ptr<Dfa::DfaAccel> accel = Dfa::BuildDfaAccel(plain);
    ASSERT_NE(accel, nullptr);
    const Dfa::DfaImage tabled{plain.header, plain.end, accel.get()};
    for (int i = 0; i < 40; ++i) {
      // Every input runs through the entries and through the step table; both must agree with RE2.
      const Dfa::DfaImage& image = i % 2 == 0 ? plain : tabled;
      std::u32string input;
      for (std::size_t n = inputLength(rng); n > 0; --n) input += kAlphabet[pick(rng)];
      std::vector<int> found;
      const std::string utf8 = Utf8(input);
      const bool expected = set.Match(utf8, &found);
      bool matched = false;
      std::uint64_t result = 0;
      NTSTATUS status;
      if (utf16Input) {
        const std::u16string text = Utf16(input);
        status = Dfa::DfaFindMatchLargeString(static_cast<std::uint32_t>(text.size() * 2), text.data(), image, &matched,
                                              &result);
      } else {
        status = Dfa::DfaFindMatchUtf8(static_cast<std::uint32_t>(utf8.size()), utf8.data(), image, &matched, &result);
      }
      ASSERT_EQ(status, STATUS_SUCCESS);
      ASSERT_EQ(matched, expected) << "input " << utf8 << " round " << round;
      if (matched) {
        EXPECT_NE(std::find(found.begin(), found.end(), static_cast<int>(result - 1)), found.end())
            << "result " << result << " names no pattern RE2 found in " << utf8;
      }
    }
  }
}

TEST(DfaDifferential, CodePointsOverUtf8AgreeWithRe2) { Compare(kAlphabet.size(), Dfa::kFlagCodePoints, false); }
TEST(DfaDifferential, CodePointsOverUtf16AgreeWithRe2) { Compare(kAlphabet.size(), Dfa::kFlagCodePoints, true); }
TEST(DfaDifferential, Utf16UnitsAgreeWithRe2OnTheBasicPlane) { Compare(kAlphabet.size() - 1, 0, true); }
TEST(DfaDifferential, Utf16UnitsOverUtf8AgreeWithRe2OnTheBasicPlane) { Compare(kAlphabet.size() - 1, 0, false); }

}  // namespace

// Decoding pipe reads as UTF-8 across read boundaries, and counting user-perceived characters.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Source/Actors/RemoteResponse/CharacterCount.h"
#include "Source/Actors/RemoteResponse/Utf8Stream.h"

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

struct SplitCase {
  const char* name;
  std::vector<std::string> reads;  // one pipe read each
  std::string text;                // all reads decoded together
  std::size_t carriedAtEnd;        // bytes still waiting after the last read
};

TEST(Utf8StreamTest, ReadsSplitInsideACharacterDecodeItWholeOnce) {
  const SplitCase cases[] = {
      {"two-byte split",
       {"a\xC3",
        "\xA9"
        "b"},
       "a\xC3\xA9"
       "b",
       0},
      {"three-byte split after one", {"\xE2", "\x82\xAC"}, "\xE2\x82\xAC", 0},
      {"three-byte split after two", {"x\xE2\x82", "\xAC"}, "x\xE2\x82\xAC", 0},
      {"four-byte in single bytes", {"\xF0", "\x9F", "\x98", "\x80"}, "\xF0\x9F\x98\x80", 0},
      {"still cut at the end", {"ok\xF0\x9F"}, "ok", 2},
      {"invalid byte replaced, rest kept",
       {"a\xFF"
        "b"},
       "a" + kReplacement + "b",
       0},
      {"overlong form replaced",
       {"\xC0\xAF"
        "z"},
       kReplacement + kReplacement + "z",
       0},
      {"encoded surrogate replaced", {"\xED\xA0\x80"}, kReplacement + kReplacement + kReplacement, 0},
      {"above U+10FFFF replaced", {"\xF4\x90\x80\x80"}, kReplacement + kReplacement + kReplacement + kReplacement, 0},
      {"broken start, next read fine", {"\xE2\x28", "ok"}, kReplacement + "(ok", 0},
      {"NUL replaced", {std::string("a\0b", 3)}, "a" + kReplacement + "b", 0},
  };
  for (const SplitCase& c : cases) {
    Utf8Stream stream;
    std::string text;
    for (const std::string& read : c.reads) text += stream.Decode(read);
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(stream.Carried(), c.carriedAtEnd) << c.name;
  }
}

TEST(Utf8StreamTest, ACharacterCutShortByTheEndOfTheStreamBecomesOneReplacement) {
  Utf8Stream stream;
  EXPECT_EQ(stream.Decode("end\xE2\x82"), "end");
  EXPECT_EQ(stream.Decode("", true), kReplacement);
  EXPECT_EQ(stream.Carried(), 0u);
}

TEST(Utf8StreamTest, WhereverTheReadsAreCutTheTextIsTheSameAsReadInOne) {
  // Valid and broken sequences mixed, cut at every place into two reads, and into single bytes.
  const std::string pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF", "\xC0\xAF", "\xED\xA0\x80",
                                "\xE2\x28", "\xF0\x9F\x98", "\xE0\x80", "\x80", std::string(1, '\0'), "\xF4\x90\x80"};
  std::mt19937 random(7);
  for (int sample = 0; sample < 40; ++sample) {
    std::string bytes;
    for (int i = 0; i < 24; ++i) bytes += pieces[random() % std::size(pieces)];
    Utf8Stream whole;
    const std::string expected = whole.Decode(bytes, true);
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
      Utf8Stream stream;
      std::string text = stream.Decode(bytes.substr(0, cut));
      text += stream.Decode(bytes.substr(cut), true);
      ASSERT_EQ(text, expected) << "sample " << sample << " cut at " << cut;
    }
    Utf8Stream bytewise;
    std::string text;
    for (const char byte : bytes) text += bytewise.Decode(std::string(1, byte));
    text += bytewise.Decode("", true);
    ASSERT_EQ(text, expected) << "sample " << sample << " byte by byte";
    EXPECT_EQ(bytewise.Carried(), 0u);
  }
}

TEST(CharacterCountTest, CountsExtendedGraphemeClusters) {
  const struct {
    const char* text;
    std::int64_t count;
  } cases[] = {
      {"", 0},
      {"hello", 5},
      {"a\r\nb", 3},                                        // CR LF is one
      {"a\rb\n", 4},                                        // a lone CR is not joined
      {"\xE2\x82\xAC", 1},                                  // euro sign, three bytes
      {"e\xCC\x81", 1},                                     // e + combining acute
      {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 1},              // a flag: two regional indicators
      {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", 1},  // woman, ZWJ, laptop
      {"\xE1\x84\x80\xE1\x85\xA1", 1},                      // Hangul L + V jamo
      {"x\xF0\x9F\x98\x80y", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(CountCharacters(c.text), c.count) << '"' << c.text << '"';
}

}  // namespace
